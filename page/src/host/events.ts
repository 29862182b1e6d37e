import { listen } from './shell'

/** The edge of the screen whose status item the panel stands against. */
export type PanelEdge = 'top' | 'bottom' | 'left' | 'right'

const EDGES: readonly unknown[] = ['top', 'bottom', 'left', 'right'] satisfies PanelEdge[]

/** The edge that "panel-shown" names; anything else reads as the top. */
export function shownEdge(payload: unknown): PanelEdge {
  const edge = typeof payload === 'object' && payload !== null ? (payload as { edge?: unknown }).edge : undefined
  return EDGES.includes(edge) ? (edge as PanelEdge) : 'top'
}

export interface PanelEventHandlers {
  toggle(): void
  shown(edge: PanelEdge): void
  closing(): void
  hidden(): void
  signOut(): void
}

/** Subscribes to the five native events at once; resolves with one function removing them all. */
export async function subscribePanelEvents(handlers: PanelEventHandlers): Promise<() => Promise<void>> {
  const routes: Array<[string, (payload: unknown) => void]> = [
    ['toggle-timer', () => handlers.toggle()],
    ['panel-shown', (payload) => handlers.shown(shownEdge(payload))],
    ['panel-closing', () => handlers.closing()],
    ['panel-hidden', () => handlers.hidden()],
    ['sign-out', () => handlers.signOut()],
  ]
  const settled = await Promise.allSettled(routes.map(([event, run]) => listen(event, (payload) => run(payload))))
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
