/**
 * Tells a key press made in a field from one made before the field was drawn with the focus.
 * WebKit queues key presses while the page is busy and hands them to whatever has the focus
 * once it is free: an Enter pressed after the code's last digit, while the timer view loads,
 * would land in the start form that the view then shows. An event's time stamp is when its key
 * went down; the field counts as shown from the first frame drawn after it took the focus; a key
 * held down since before repeats.
 */
export function useKeysAfterFocus() {
  let shownAt = Number.NEGATIVE_INFINITY
  let frame = 0
  return {
    onFocus() {
      shownAt = Number.POSITIVE_INFINITY
      cancelAnimationFrame(frame)
      frame = requestAnimationFrame((frameTime) => {
        shownAt = frameTime
      })
    },
    pressedSinceFocus(event: KeyboardEvent): boolean {
      return !event.repeat && event.timeStamp >= shownAt
    },
  }
}
