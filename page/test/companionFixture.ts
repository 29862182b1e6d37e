import { type Mock, vi } from 'vitest'
import { CompanionApiError, type CompanionApi, type Project, type Settings, type Task, type TimeEntry } from '@/api'

export function entry(fields: Partial<TimeEntry> & { id: string }): TimeEntry {
  return {
    description: null,
    projectId: null,
    taskId: null,
    project: null,
    task: null,
    startAt: '2025-03-10T08:00:00Z',
    running: false,
    durationSec: 600,
    externalLinks: [],
    ...fields,
  }
}

export function project(fields: Partial<Project> & { id: string; name: string }): Project {
  return {
    code: null,
    color: '#2f50ff',
    clientId: 'c1',
    client: { id: 'c1', name: 'Acme', code: null },
    archivedAt: null,
    ...fields,
  }
}

export function task(fields: Partial<Task> & { id: string; name: string }): Task {
  return { projectId: null, archivedAt: null, ...fields }
}

export function apiError(status: number, code: string): CompanionApiError {
  return new CompanionApiError(status, code)
}

export interface Deferred<T> {
  promise: Promise<T>
  resolve(value: T): void
  reject(error: unknown): void
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

/** What the fake service holds; each operation answers from it unless a test overrides it. */
export interface FakeServiceData {
  signedIn: boolean
  settings: Settings
  projects: Project[]
  tasks: Task[]
  timer: TimeEntry | null
  recent: TimeEntry[]
  today: TimeEntry[]
  todayTotal: number
}

export type FakeApi = { [K in keyof CompanionApi]: Mock<CompanionApi[K]> }

/** A reply as it comes off the wire: a fresh copy on every call, never the fake's own object. */
function wire<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T)
}

export function createFakeApi(data: Partial<FakeServiceData> = {}) {
  const state: FakeServiceData = {
    signedIn: true,
    settings: { timezone: 'Europe/Berlin', durationFormat: 'HHMM', decimalSeparator: '.' },
    projects: [],
    tasks: [],
    timer: null,
    recent: [],
    today: [],
    todayTotal: 0,
    ...data,
  }
  const api: FakeApi = {
    status: vi.fn(async () => wire({ user: state.signedIn ? { id: 'u1' } : null })),
    providers: vi.fn(async () => wire({ oauth: ['google'] })),
    requestCode: vi.fn(async () => undefined),
    verifyCode: vi.fn(async () => undefined),
    signOut: vi.fn(async () => undefined),
    settings: vi.fn(async () => wire(state.settings)),
    projects: vi.fn(async () => wire(state.projects)),
    tasks: vi.fn(async () => wire(state.tasks)),
    timer: vi.fn(async () => wire({ timer: state.timer })),
    recent: vi.fn(async () => wire({ items: state.recent })),
    day: vi.fn(async () => wire({ items: state.today, totals: { durationSec: state.todayTotal } })),
    start: vi.fn(async (body) => {
      state.timer = entry({
        id: 'started',
        description: body.description ?? null,
        projectId: body.projectId ?? null,
        taskId: body.taskId ?? null,
        running: true,
        elapsedSec: 0,
      })
      return wire(state.timer)
    }),
    stop: vi.fn(async () => {
      const stopped = state.timer
      state.timer = null
      if (!stopped) throw apiError(409, 'NO_ACTIVE_TIMER')
      return wire({ ...stopped, running: false })
    }),
    resume: vi.fn(async (id) => {
      state.timer = entry({ id: 'resumed-' + id, running: true, elapsedSec: 0 })
      return wire(state.timer)
    }),
    update: vi.fn(async (id, changes) => {
      if (!state.timer || state.timer.id !== id) throw apiError(404, 'TIME_ENTRY_NOT_FOUND')
      state.timer = { ...state.timer, description: changes.description ?? null }
      return wire(state.timer)
    }),
  }
  return { api: api as FakeApi & CompanionApi, state }
}
