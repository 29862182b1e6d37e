/** Held modifiers in accelerator order; the order is also the order of the display symbols. */
export const MODIFIER_KEYS = [
  { flag: 'ctrlKey', name: 'Control', symbol: '⌃' },
  { flag: 'altKey', name: 'Alt', symbol: '⌥' },
  { flag: 'shiftKey', name: 'Shift', symbol: '⇧' },
  { flag: 'metaKey', name: 'Command', symbol: '⌘' },
] as const

const PUNCTUATION: Readonly<Record<string, string>> = {
  Space: 'Space',
  Minus: '-',
  Equal: '=',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Semicolon: ';',
  Quote: "'",
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Backquote: '`',
}

/**
 * The key name for a physical key position. The code names the position on a US keyboard, so
 * the same key gives the same name under every layout.
 */
export function keyFromCode(code: string): string | null {
  let match = /^Key([A-Z])$/.exec(code)
  if (match) return match[1]!
  match = /^Digit([0-9])$/.exec(code)
  if (match) return match[1]!
  match = /^F([1-9][0-9]?)$/.exec(code)
  if (match && Number(match[1]) <= 20) return code
  return Object.hasOwn(PUNCTUATION, code) ? PUNCTUATION[code]! : null
}

type ModifierFlags = Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>

/** The accelerator text of a key press, or null when the press cannot be a global hot key. */
export function acceleratorFromEvent(event: ModifierFlags): string | null {
  const key = keyFromCode(event.code)
  if (key === null) return null
  // Shift alone would take over ordinary typing in every app.
  if (!event.ctrlKey && !event.altKey && !event.metaKey) return null
  const names = MODIFIER_KEYS.filter((modifier) => event[modifier.flag]).map((modifier) => modifier.name)
  return [...names, key].join('+')
}

/** The symbol form of an accelerator, such as ⌃⌥K. */
export function formatAccelerator(text: string): string {
  const pieces = text.split('+')
  const key = pieces[pieces.length - 1] ?? ''
  const symbols = MODIFIER_KEYS.filter((modifier) => pieces.includes(modifier.name))
    .map((modifier) => modifier.symbol)
    .join('')
  return symbols + (key === 'Space' ? ' Space' : key)
}
