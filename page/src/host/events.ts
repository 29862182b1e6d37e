import { listen } from './shell'

export interface PanelEventHandlers {
  toggle(): void
  shown(): void
  closing(): void
  hidden(): void
  signOut(): void
}

/** Subscribes to the five native events at once; resolves with one function removing them all. */
export async function subscribePanelEvents(handlers: PanelEventHandlers): Promise<() => Promise<void>> {
  const routes: Array<[string, () => void]> = [
    ['toggle-timer', () => handlers.toggle()],
    ['panel-shown', () => handlers.shown()],
    ['panel-closing', () => handlers.closing()],
    ['panel-hidden', () => handlers.hidden()],
    ['sign-out', () => handlers.signOut()],
  ]
  const settled = await Promise.allSettled(routes.map(([event, run]) => listen(event, () => run())))
  const unlisteners = settled.flatMap((outcome) => (outcome.status === 'fulfilled' ? [outcome.value] : []))
  const removeAll = async () => {
    await Promise.allSettled(unlisteners.map((unlisten) => unlisten()))
  }
  const refused = settled.find((outcome) => outcome.status === 'rejected')
  if (refused) {
    // Leave no half set of subscriptions behind.
    await removeAll()
    throw refused.reason
  }
  return removeAll
}
