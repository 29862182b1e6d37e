import type { Directive } from 'vue'

// The pulse of the dots and skeletons: the ease-in-out fade from full opacity to 0.3 and back
// over 1.6 s, held in ten steps of 160 ms and driven by one timer for every pulsing element. A CSS
// animation would run WebKit's animation timeline at the display's frame rate even where its
// value only changes with each step, which costs a good part of a core where WebKit paints
// without a GPU; a timer wakes only when the value changes.
// The top step is a shade under full opacity, which draws the same: at exactly 1 WebKit drops the
// element's layer, and dropping it or making it again repaints the whole card with its wide shadow.
export const PULSE_PERIOD_MS = 1600
export const PULSE_STEPS = [0.999, 0.94, 0.77, 0.53, 0.36, 0.3, 0.36, 0.53, 0.77, 0.94] as const
const STEP_MS = PULSE_PERIOD_MS / PULSE_STEPS.length

const pulsing = new Set<HTMLElement>()
let timer: ReturnType<typeof setTimeout> | undefined
let reducedMotion: MediaQueryList | undefined

function stillWanted() {
  return document.visibilityState !== 'hidden' && !reducedMotion?.matches
}

function paint(opacity: string) {
  for (const element of pulsing) element.style.opacity = opacity
}

// The step follows the clock, not the count of wake-ups: every element shows the same step, and
// a late timer skips ahead instead of drifting.
function step() {
  clearTimeout(timer)
  timer = undefined
  if (pulsing.size === 0 || !stillWanted()) return paint('')
  const now = performance.now()
  paint(String(PULSE_STEPS[Math.floor(now / STEP_MS) % PULSE_STEPS.length]))
  timer = setTimeout(step, STEP_MS - (now % STEP_MS))
}

function follow() {
  if (reducedMotion) return
  reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)')
  reducedMotion.addEventListener('change', step)
  document.addEventListener('visibilitychange', step)
}

function leave() {
  reducedMotion?.removeEventListener('change', step)
  document.removeEventListener('visibilitychange', step)
  reducedMotion = undefined
}

function start(element: HTMLElement) {
  pulsing.add(element)
  follow()
  step()
}

// The timer and the listeners go with the last pulsing element.
function stop(element: HTMLElement) {
  pulsing.delete(element)
  element.style.opacity = ''
  if (pulsing.size > 0) return
  leave()
  step()
}

// v-pulse="on" (on by default): the element pulses unless the user asked for reduced motion,
// and rests while the document is hidden.
export const vPulse: Directive<HTMLElement, boolean | undefined> = {
  mounted(element, { value }) {
    if (value !== false) start(element)
  },
  updated(element, { value, oldValue }) {
    if ((value === false) === (oldValue === false)) return
    if (value === false) stop(element)
    else start(element)
  },
  unmounted(element) {
    if (pulsing.has(element)) stop(element)
  },
}
