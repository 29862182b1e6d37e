/** Held modifiers in the order of their names in an accelerator. */
export const MODIFIER_KEYS = [
  { flag: 'ctrlKey', name: 'Control' },
  { flag: 'altKey', name: 'Alt' },
  { flag: 'shiftKey', name: 'Shift' },
  { flag: 'metaKey', name: 'Command' },
] as const

/** The modifiers as the desktop writes them, in its order (GTK's accelerator labels). */
export const MODIFIER_LABELS = [
  { name: 'Shift', label: 'Shift' },
  { name: 'Control', label: 'Ctrl' },
  { name: 'Alt', label: 'Alt' },
  { name: 'Command', label: 'Super' },
] as const

const KEY_LABELS: Readonly<Record<string, string>> = { '\\': 'Backslash' }

/**
 * The Super key's own codes. WebKitGTK sets no meta flag on the key events of a held Super key,
 * so the capture follows the key itself; its versions name it either way.
 */
export const SUPER_KEY_CODES: ReadonlySet<string> = new Set(['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight'])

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

/**
 * The accelerator text of a key press, or null when the press cannot be a global hot key.
 * `superHeld` stands for the meta flag where the event lacks it.
 */
export function acceleratorFromEvent(event: ModifierFlags, superHeld = false): string | null {
  const key = keyFromCode(event.code)
  if (key === null) return null
  // The flags are getters of the event's prototype: read one by one, not spread.
  const held = (flag: (typeof MODIFIER_KEYS)[number]['flag']) => event[flag] || (flag === 'metaKey' && superHeld)
  // Shift alone would take over ordinary typing in every app.
  if (!held('ctrlKey') && !held('altKey') && !held('metaKey')) return null
  const names = MODIFIER_KEYS.filter((modifier) => held(modifier.flag)).map((modifier) => modifier.name)
  return [...names, key].join('+')
}

/** An accelerator as the desktop shows keys, such as Ctrl+Alt+K or Shift+Super+Space. */
export function formatAccelerator(text: string): string {
  if (text === '') return ''
  const pieces = text.split('+')
  const key = pieces[pieces.length - 1]!
  const labels = MODIFIER_LABELS.filter((modifier) => pieces.includes(modifier.name)).map((modifier) => modifier.label)
  return [...labels, Object.hasOwn(KEY_LABELS, key) ? KEY_LABELS[key]! : key].join('+')
}
