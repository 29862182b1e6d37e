const DARK_QUERY = '(prefers-color-scheme: dark)'

/** Mirrors the system appearance as the "dark" class; returns the function that stops it. */
export function followColorScheme(element: Element = document.documentElement): () => void {
  const query = window.matchMedia(DARK_QUERY)
  const apply = () => element.classList.toggle('dark', query.matches)
  apply()
  query.addEventListener('change', apply)
  return () => query.removeEventListener('change', apply)
}
