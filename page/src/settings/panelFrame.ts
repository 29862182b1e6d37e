import type { DrawnArea, PanelSize } from '@/host'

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

/** Floating content (the picker's list, tooltips) is drawn outside the card; the kit marks it. */
export const FLOATING_CONTENT = '[data-floating]'

function radiusOf(element: Element): number {
  return Number.parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0
}

/** Where the element is laid out on the page, before any transform (the card's fade scales it). */
function layoutArea(element: HTMLElement): DrawnArea {
  let x = 0
  let y = 0
  for (let at: HTMLElement | null = element; at; at = at.offsetParent as HTMLElement | null) {
    x += at.offsetLeft
    y += at.offsetTop
  }
  return { x, y, width: element.offsetWidth, height: element.offsetHeight, radius: radiusOf(element) }
}

/**
 * What the page draws, told from the window edge that the card sits at: at the bottom edge the
 * native side places the areas against the window's real height, which may differ from the
 * asked one (clamped, or refused by the window manager).
 */
export function drawnReport(
  frame: HTMLElement,
  from: 'top' | 'bottom',
  viewportHeight: number,
  root: ParentNode = document,
): Required<Pick<PanelSize, 'drawn' | 'drawnFrom'>> {
  const shift = from === 'bottom' ? -viewportHeight : 0
  const drawn = drawnAreas(frame, root).map((area) => ({ ...area, y: area.y + shift }))
  return { drawn, drawnFrom: from }
}

/** The shown children of the card's frame, and every open floating list, as they are drawn. */
export function drawnAreas(frame: HTMLElement, root: ParentNode = document): DrawnArea[] {
  const areas: DrawnArea[] = []
  for (const child of frame.children) {
    if (child instanceof HTMLElement && child.getClientRects().length > 0) areas.push(layoutArea(child))
  }
  for (const surface of root.querySelectorAll<HTMLElement>(FLOATING_CONTENT)) {
    const box = surface.getBoundingClientRect()
    areas.push({ x: box.x, y: box.y, width: box.width, height: box.height, radius: radiusOf(surface) })
  }
  return areas
}
