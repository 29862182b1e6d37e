import { type VueWrapper, flushPromises } from '@vue/test-utils'
import { afterEach, vi } from 'vitest'
import { nextTick } from 'vue'

/**
 * The list that a test file pushes its mounted wrappers to; after each test they are unmounted,
 * the document emptied and real timers restored. Call once at the top of the file.
 */
export function unmountedAfterEach(): VueWrapper[] {
  const mounted: VueWrapper[] = []
  afterEach(() => {
    for (const wrapper of mounted.splice(0)) wrapper.unmount()
    document.body.innerHTML = ''
    vi.useRealTimers()
  })
  return mounted
}

/** Lets pending promises and the next render run. */
export async function settle() {
  await flushPromises()
  await nextTick()
}
