/**
 * The native shell's page-side bridge. The shell injects it as `window.__shell` before any
 * page script runs; this module is the only place that knows that name.
 */
export interface ShellBridge {
  /** Resolves with the command's JSON reply; rejects with the error text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  /** Subscribes for any target; resolves with the function that removes the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>
}

declare global {
  interface Window {
    __shell?: ShellBridge
  }
}

const MISSING_SHELL = 'The Quorvel shell is not available'

function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__shell
}

/** Calls one native command. Rejects with a text, like the shell itself. */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const shell = bridge()
  if (!shell) return Promise.reject(MISSING_SHELL)
  try {
    return shell.invoke(cmd, args) as Promise<T>
  } catch (error) {
    return Promise.reject(error)
  }
}

/** Subscribes to one native event for any target. */
export function listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>> {
  const shell = bridge()
  if (!shell) return Promise.reject(MISSING_SHELL)
  try {
    return shell.listen(event, handler)
  } catch (error) {
    return Promise.reject(error)
  }
}

/**
 * Tests only, and so not part of the module's index: puts a bridge in the shell's place (an
 * in-memory one). Returns the function that puts the previous bridge back.
 */
export function setHost(shell: ShellBridge | undefined): () => void {
  const previous = window.__shell
  window.__shell = shell
  return () => {
    window.__shell = previous
  }
}
