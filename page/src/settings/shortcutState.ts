import type { Preferences, ShortcutKind } from '@/host'

/** The field of the preferences that holds each kind's keys. */
export const SHORTCUT_FIELDS = { open: 'openShortcut', toggle: 'toggleShortcut' } as const satisfies Record<
  ShortcutKind,
  keyof Preferences
>

/** Whether the kind's keys really fire: it has keys, and the session, other apps and the desktop let them. */
export function shortcutFires(preferences: Preferences, kind: ShortcutKind): boolean {
  return (
    preferences[SHORTCUT_FIELDS[kind]] !== null &&
    !preferences.shortcutsUnavailable &&
    !preferences.conflicts.includes(kind) &&
    !preferences.unbound?.includes(kind)
  )
}
