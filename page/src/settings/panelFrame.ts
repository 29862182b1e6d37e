import type { PanelSize } from '@/host'

/** The card's 480 points plus the 32-point transparent margin on each side. */
export const PANEL_WIDTH = 544
/** Room below the start form for the picker's list, which overflows the card. */
export const PICKER_ROOM = 240

export type PanelView = 'timer' | 'settings'

export function panelSize(height: number, extra: number): PanelSize {
  return { width: PANEL_WIDTH, height: Math.ceil(Math.max(0, height)) + extra }
}

export function pickerRoom(view: PanelView, phase: string, running: unknown): number {
  return view === 'timer' && phase === 'ready' && !running ? PICKER_ROOM : 0
}
