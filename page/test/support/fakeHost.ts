import type { ShellBridge } from '@/host'
import { setHost } from '@/host/shell'

export interface RecordedCall {
  cmd: string
  args: Record<string, unknown> | undefined
}

export type CommandHandler = (args: Record<string, unknown> | undefined) => unknown

/**
 * An in-memory stand-in for the shell's bridge: commands answer from handlers (a handler that
 * throws rejects the call with the thrown text), every call is recorded, and tests emit events.
 */
export interface FakeHost {
  bridge: ShellBridge
  calls: RecordedCall[]
  /** Answers `cmd` with the handler's value (or its promise). */
  handle(cmd: string, handler: CommandHandler): void
  /** Calls of one command, in order. */
  callsOf(cmd: string): RecordedCall[]
  /** Delivers an event to every current listener of that name (payload null by default). */
  emit(event: string, payload?: unknown): void
  listenerCount(event: string): number
  /** Makes every later subscription to `event` fail with `text`, as a shell that refuses it. */
  refuseListen(event: string, text: string): void
  /** Makes the fake the page's bridge; returns the function that removes it again. */
  install(): () => void
}

export function createFakeHost(handlers: Record<string, CommandHandler> = {}): FakeHost {
  const table = new Map<string, CommandHandler>(Object.entries(handlers))
  const listeners = new Map<string, Set<(payload: unknown) => void>>()
  const calls: RecordedCall[] = []
  const refusals = new Map<string, string>()

  const bridge: ShellBridge = {
    invoke(cmd, args) {
      calls.push({ cmd, args })
      const handler = table.get(cmd)
      if (!handler) return Promise.reject(`command ${cmd} not found`)
      try {
        return Promise.resolve(handler(args))
      } catch (error) {
        return Promise.reject(typeof error === 'string' ? error : String((error as Error).message ?? error))
      }
    },
    listen(event, handler) {
      const refusal = refusals.get(event)
      if (refusal !== undefined) return Promise.reject(refusal)
      let set = listeners.get(event)
      if (!set) {
        set = new Set()
        listeners.set(event, set)
      }
      // A wrapper per subscription, so the same handler can subscribe twice.
      const entry = (payload: unknown) => handler(payload)
      set.add(entry)
      return Promise.resolve(async () => {
        set.delete(entry)
      })
    },
  }

  return {
    bridge,
    calls,
    handle: (cmd, handler) => void table.set(cmd, handler),
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
    emit(event, payload = null) {
      for (const listener of [...(listeners.get(event) ?? [])]) listener(payload)
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    refuseListen: (event, text) => void refusals.set(event, text),
    install: () => setHost(bridge),
  }
}
