import { flushPromises } from '@vue/test-utils'
import { type Mock, afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import type { TimeEntry } from '@/api'
import { type Companion, type CompanionOptions, startDescription, useCompanion } from '@/companion/useCompanion'
import { createDesktopPlatform } from '@/host'
import { createFakeHost } from './support'
import { type Deferred, type FakeApi, apiError, createFakeApi, deferred, entry, project, task } from './companionFixture'

type Reported = [TimeEntry | null, TimeEntry | null]

function setup(data: Parameters<typeof createFakeApi>[0] = {}, extra: Partial<CompanionOptions> = {}) {
  const { api, state } = createFakeApi(data)
  const reports: Reported[] = []
  const opened: string[] = []
  const platform = {
    timerChanged: (running: TimeEntry | null, next: TimeEntry | null) => void reports.push([running, next]),
    openUrl: async (url: string) => void opened.push(url),
  }
  const scope = effectScope()
  const companion = scope.run(() =>
    useCompanion({ api, platform, origin: 'https://quorvel.test', clock: () => Date.now(), ...extra }),
  )!
  disposers.push(() => scope.stop())
  return { api, state, companion, reports, opened }
}

const disposers: Array<() => void> = []

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  for (const dispose of disposers.splice(0)) dispose()
  vi.useRealTimers()
})

const running = (fields: Partial<TimeEntry> = {}) =>
  entry({ id: 'run', description: 'Writing', running: true, elapsedSec: 59, ...fields })

describe('loading', () => {
  it('loads everything for a signed-in user and reports the running entry', async () => {
    const stopped = entry({ id: 's1', description: 'Review', project: { name: 'Site', color: null, clientName: null } })
    const { companion, api, reports } = setup({
      timer: running(),
      recent: [running(), stopped],
      today: [running()],
      todayTotal: 3600,
    })
    await companion.load()
    expect(companion.phase).toBe('ready')
    expect(api.day).toHaveBeenCalledWith(expect.stringMatching(/^\d{4}-\d{2}-\d{2}$/))
    expect(companion.elapsed).toBe(59)
    expect(companion.todaySec).toBe(3600 + 59)
    expect(reports.at(-1)?.[0]).toMatchObject({ id: 'run', elapsedSec: 59 })
    expect(reports.at(-1)?.[1]).toMatchObject({ id: 's1' })
  })

  it('counts elapsed time in whole seconds, rounding down', async () => {
    const { companion, reports } = setup({ timer: running() })
    await companion.load()
    expect(reports.at(-1)?.[0]?.elapsedSec).toBe(59)
    await vi.advanceTimersByTimeAsync(999)
    expect(companion.elapsed).toBe(59)
    await vi.advanceTimersByTimeAsync(1000)
    expect(companion.elapsed).toBe(60)
    const count = reports.length
    await vi.advanceTimersByTimeAsync(5000)
    expect(reports.length).toBe(count) // the tick reports nothing
  })

  it('rests the clock while the document is hidden and shows the right elapsed time as soon as it shows', async () => {
    let visibility: DocumentVisibilityState = 'hidden'
    const visibilitySpy = vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
    disposers.push(() => visibilitySpy.mockRestore())
    const becomes = (state: DocumentVisibilityState) => {
      visibility = state
      document.dispatchEvent(new Event('visibilitychange'))
    }
    const clock = vi.fn(() => Date.now())
    // Loaded while the panel is still hidden, as at start.
    const { companion } = setup({ timer: running() }, { clock })
    await companion.load()
    expect(companion.elapsed).toBe(59)
    for (const [hiddenMs, shown] of [
      [20_000, 79],
      [35_500, 115], // under the 60-second poll, which reads the clock itself

    ] as const) {
      clock.mockClear()
      await vi.advanceTimersByTimeAsync(hiddenMs)
      expect(clock).not.toHaveBeenCalled()
      becomes('visible')
      expect(companion.elapsed).toBe(shown)
      await vi.advanceTimersByTimeAsync(1000)
      expect(companion.elapsed).toBe(shown + 1)
      becomes('hidden')
    }
  })

  it('keeps only the latest of two overlapping loads, even when the first answers last', async () => {
    const { companion, api } = setup()
    const firstStatus = deferred<{ user: { id: string } | null }>()
    api.status.mockImplementationOnce(() => firstStatus.promise)
    api.projects.mockResolvedValueOnce([project({ id: 'p2', name: 'Second' })])
    const first = companion.load()
    const second = companion.load()
    await second
    expect(companion.projects.map((p) => p.name)).toEqual(['Second'])
    firstStatus.resolve({ user: null })
    await first
    expect(companion.phase).toBe('ready')
    expect(companion.projects.map((p) => p.name)).toEqual(['Second'])
  })

  it.each([
    ['the projects answer', 'projects', (late: Deferred<unknown>) => late.resolve([project({ id: 'p1', name: 'First' })])],
    ['the projects fail', 'projects', (late: Deferred<unknown>) => late.reject(apiError(503, 'SERVICE_UNAVAILABLE'))],
    ['today’s entries fail', 'day', (late: Deferred<unknown>) => late.reject(apiError(503, 'SERVICE_UNAVAILABLE'))],
  ] as const)('drops a load overtaken after its status when %s last', async (_name, call, answerLate) => {
    const { companion, api, reports } = setup({ timer: running() })
    const late = deferred<unknown>()
    ;(api[call] as Mock).mockImplementationOnce(() => late.promise)
    api.timer.mockResolvedValueOnce({ timer: running({ id: 'first' }) })
    const first = companion.load()
    await flushPromises()
    expect(api[call]).toHaveBeenCalledTimes(1) // the first load is past its status, waiting

    api.projects.mockResolvedValueOnce([project({ id: 'p2', name: 'Second' })])
    await companion.load()
    const reported = reports.length
    answerLate(late)
    await first
    expect(companion.phase).toBe('ready')
    expect(companion.notice).toBeNull()
    expect(companion.projects.map((p) => p.name)).toEqual(['Second'])
    expect(companion.running?.id).toBe('run')
    expect(reports.length).toBe(reported)
  })

  it('shows the unreachable view for a failed foreground load, only a notice in the background', async () => {
    const { companion, api } = setup({ signedIn: false })
    await companion.load()
    expect(companion.phase).toBe('signed-out')

    api.status.mockRejectedValue(apiError(0, 'NETWORK_ERROR'))
    await companion.refresh() // background from "signed-out"
    expect(companion.phase).toBe('signed-out')
    expect(companion.notice?.title).toBe("Can't reach Quorvel")

    await companion.load()
    expect(companion.phase).toBe('unreachable')
    expect(companion.notice?.title).toBe("Can't reach Quorvel")
  })

  it('signs out on a 401 "SESSION_EXPIRED" in the 60-second poll', async () => {
    const { companion, api, reports } = setup({ timer: running() })
    await companion.load()
    api.timer.mockRejectedValue(apiError(401, 'SESSION_EXPIRED'))
    await vi.advanceTimersByTimeAsync(60_000)
    expect(companion.phase).toBe('signed-out')
    expect(companion.running).toBeNull()
    expect(companion.notice).toBeNull()
    expect(reports.at(-1)).toEqual([null, null])
  })

  it('ignores other failures of the poll', async () => {
    const { companion, api } = setup({ timer: running() })
    await companion.load()
    api.timer.mockRejectedValue(apiError(503, 'SERVICE_UNAVAILABLE'))
    await vi.advanceTimersByTimeAsync(60_000)
    expect(api.timer).toHaveBeenCalledTimes(2)
    expect(companion.phase).toBe('ready')
    expect(companion.running?.id).toBe('run')
    expect(companion.notice).toBeNull()
  })
})

describe('actions', () => {
  it('drops a second action while one runs and frees busy after success and failure', async () => {
    const { companion, api } = setup()
    await companion.load()
    const reply = deferred<TimeEntry>()
    api.start.mockImplementationOnce(() => reply.promise)
    const starting = companion.start({ description: 'A', target: { projectId: null, taskId: null }, withPage: false })
    expect(companion.busy).toBe('start')
    await companion.toggle()
    expect(api.timer).toHaveBeenCalledTimes(1) // the toggle never ran
    reply.resolve(running({ id: 'a' }))
    await starting
    expect(companion.busy).toBeNull()

    api.stop.mockRejectedValueOnce(apiError(429, 'RATE_LIMITED'))
    await companion.stop()
    expect(companion.busy).toBeNull()
    expect(companion.notice?.title).toBe('Too many requests')
  })

  it('sends the trimmed description, cut to 2000 units, null when blank', async () => {
    const { companion, api } = setup()
    await companion.load()
    await companion.start({ description: 'x'.repeat(2500), target: { projectId: 'p1', taskId: 't1' }, withPage: false })
    expect(api.start).toHaveBeenLastCalledWith({
      description: 'x'.repeat(2000),
      projectId: 'p1',
      taskId: 't1',
      stopRunning: true,
    })
    await companion.stop()
    await companion.start({ description: '   ', target: { projectId: null, taskId: null }, withPage: false })
    expect(api.start.mock.lastCall?.[0].description).toBeNull()
  })

  it.each([
    ['a pair split at the limit loses the whole character', 'a'.repeat(1999) + '😀' + 'b', 'a'.repeat(1999)],
    ['a pair that fits stays', 'a'.repeat(1998) + '😀' + 'b', 'a'.repeat(1998) + '😀'],
    ['text at the limit stays whole', '  ' + 'a'.repeat(2000) + '  ', 'a'.repeat(2000)],
  ])('cuts without splitting a surrogate pair: %s', (_name, typed, sent) => {
    expect(startDescription(typed)).toBe(sent)
  })

  const stoppedElsewhere = {
    stop: (_api: FakeApi): void => undefined,
    // The toggle read a running entry; it was stopped elsewhere before the toggle's stop.
    toggle: (api: FakeApi): void => void api.timer.mockResolvedValueOnce({ timer: running() }),
  }
  it.each([
    ['stop', stoppedElsewhere.stop, (c: Companion): Promise<void> => c.stop()],
    ['toggle', stoppedElsewhere.toggle, (c: Companion): Promise<void> => c.toggle()],
  ] as const)('treats "NO_ACTIVE_TIMER" on %s as no failure and fetches the timer again', async (_name, race, act) => {
    const { companion, api, state } = setup({ timer: running() })
    await companion.load()
    state.timer = null
    race(api)
    await act(companion)
    expect(api.stop).toHaveBeenCalledTimes(1)
    await expect(api.stop.mock.results[0]!.value).rejects.toMatchObject({ code: 'NO_ACTIVE_TIMER' })
    const stoppedAt = api.stop.mock.invocationCallOrder[0]!
    expect(Math.max(...api.timer.mock.invocationCallOrder)).toBeGreaterThan(stoppedAt)
    expect(Math.max(...api.recent.mock.invocationCallOrder)).toBeGreaterThan(stoppedAt)
    expect(companion.notice).toBeNull()
    expect(companion.running).toBeNull()
    expect(companion.busy).toBeNull()
  })

  it('fetches the timer and lists again after "ACTIVE_TIMER_EXISTS", then shows the notice', async () => {
    const { companion, api, state } = setup()
    await companion.load()
    state.timer = running({ id: 'elsewhere' })
    api.start.mockRejectedValueOnce(apiError(409, 'ACTIVE_TIMER_EXISTS'))
    await companion.start({ description: 'A', target: { projectId: null, taskId: null }, withPage: false })
    expect(companion.running?.id).toBe('elsewhere')
    expect(api.recent).toHaveBeenCalledTimes(2)
    expect(api.day).toHaveBeenCalledTimes(2)
    expect(companion.notice?.title).toBe('A timer is already running')
    expect(companion.phase).toBe('ready')
  })

  it.each([
    ['start', (c: ReturnType<typeof setup>['companion']) =>
      c.start({ description: 'A', target: { projectId: null, taskId: null }, withPage: false })],
    ['resume', (c: ReturnType<typeof setup>['companion']) => c.resume('s1')],
  ] as const)('asks for the timer when %s answers 2xx without a body', async (name, act) => {
    const { companion, api, state, reports } = setup()
    await companion.load()
    api[name].mockImplementationOnce(async () => {
      state.timer = running({ id: 'fresh' })
      return undefined
    })
    const before = reports.length
    await act(companion)
    expect(companion.running?.id).toBe('fresh')
    // Never told the status item that nothing runs.
    expect(reports.slice(before).map(([reported]) => reported?.id)).not.toContain(undefined)
    expect(reports.at(-1)?.[0]?.id).toBe('fresh')
  })

  it('renames only a changed description and sends null for an empty one', async () => {
    const { companion, api } = setup({ timer: running() })
    await companion.load()
    await companion.rename('  Writing  ')
    expect(api.update).not.toHaveBeenCalled()
    expect(companion.busy).toBeNull()
    await companion.rename('   ')
    expect(api.update).toHaveBeenLastCalledWith('run', { description: null })
    expect(companion.running?.description).toBeNull()
  })

  it('keeps the running entry when a rename answers 2xx without a body', async () => {
    const { companion, api, reports } = setup({ timer: running() })
    await companion.load()
    api.update.mockResolvedValueOnce(undefined)
    await companion.rename('Editing')
    expect(companion.running?.id).toBe('run')
    expect(reports.every(([reported]) => reported !== null)).toBe(true)
  })

  it('runs a Stop that arrives while the rename of the same edit is under way', async () => {
    const { companion, api } = setup({ timer: running() })
    await companion.load()
    const renamed = deferred<TimeEntry>()
    api.update.mockImplementationOnce(() => renamed.promise)
    const renaming = companion.rename('Edited')
    const stopping = companion.stop()
    renamed.resolve(running({ description: 'Edited' }))
    await Promise.all([renaming, stopping])
    expect(api.stop).toHaveBeenCalledTimes(1)
    expect(companion.running).toBeNull()
  })

  it('signs out even when the service cannot be reached', async () => {
    const { companion, api, reports } = setup({ timer: running() })
    await companion.load()
    api.signOut.mockRejectedValueOnce(apiError(0, 'NETWORK_ERROR'))
    await companion.signOut()
    expect(companion.phase).toBe('signed-out')
    expect(companion.busy).toBeNull()
    expect(reports.at(-1)).toEqual([null, null])
  })

  it('opens the web app under an origin with a trailing slash', async () => {
    const { companion, opened } = setup({}, { origin: 'https://quorvel.test/' })
    await companion.open()
    await companion.open('/app?date=2025-03-09')
    expect(opened).toEqual(['https://quorvel.test/app', 'https://quorvel.test/app?date=2025-03-09'])
  })
})

describe('toggle', () => {
  const stopped = entry({ id: 's1', description: 'Review' })

  it.each([
    {
      name: 'stops a running entry',
      data: { timer: running(), recent: [running(), stopped] },
      expectCalls: { stop: 1, resume: 0, start: 0 },
      running: null,
    },
    {
      name: 'starts a blank timer when nothing was stopped before',
      data: { recent: [] },
      expectCalls: { stop: 0, resume: 0, start: 1 },
      running: 'started',
    },
    {
      name: 'resumes the latest stopped entry',
      data: { recent: [stopped] },
      expectCalls: { stop: 0, resume: 1, start: 0 },
      running: 'resumed-s1',
    },
  ])('$name', async ({ data, expectCalls, running: expected }) => {
    const { companion, api } = setup(data)
    await companion.load()
    await companion.toggle()
    expect(api.stop).toHaveBeenCalledTimes(expectCalls.stop)
    expect(api.resume).toHaveBeenCalledTimes(expectCalls.resume)
    expect(api.start).toHaveBeenCalledTimes(expectCalls.start)
    if (expectCalls.start) expect(api.start).toHaveBeenLastCalledWith({ stopRunning: true })
    expect(companion.running?.id ?? null).toBe(expected)
    expect(companion.notice).toBeNull()
  })

  it.each(['PROJECT_ARCHIVED', 'TASK_ARCHIVED', 'TIME_ENTRY_NOT_FOUND'])(
    'starts a blank timer when the resume fails with %s',
    async (code) => {
      const { companion, api } = setup({ recent: [stopped] })
      await companion.load()
      api.resume.mockRejectedValueOnce(apiError(409, code))
      await companion.toggle()
      expect(api.start).toHaveBeenLastCalledWith({ stopRunning: true })
      expect(companion.running?.id).toBe('started')
    },
  )

  it('shows the notice and starts nothing when the resume fails otherwise', async () => {
    const { companion, api } = setup({ recent: [stopped] })
    await companion.load()
    api.resume.mockRejectedValueOnce(apiError(429, 'RATE_LIMITED'))
    await companion.toggle()
    expect(api.start).not.toHaveBeenCalled()
    expect(companion.notice?.title).toBe('Too many requests')
    expect(companion.running).toBeNull()
  })
})

describe('derived lists', () => {
  it('leaves the running entry out of the continue list and keeps five', async () => {
    const projects = [project({ id: 'p1', name: 'Site' }), project({ id: 'p2', name: 'Old', archivedAt: '2024-01-01' })]
    const tasks = [task({ id: 't1', name: 'Design', projectId: 'p1' })]
    const recent = [
      entry({ id: 'r0', description: 'Writing', running: true }),
      entry({ id: 'r1', description: 'writing' }),
      ...Array.from({ length: 6 }, (_, i) => entry({ id: `e${i}`, description: `Task ${i}` })),
      entry({ id: 'arch', description: 'Archived', projectId: 'p2' }),
    ]
    const { companion } = setup({ projects, tasks, recent, timer: recent[0]! })
    await companion.load()
    expect(companion.continueList.map((e) => e.id)).toEqual(['e0', 'e1', 'e2', 'e3', 'e4'])
  })

  it('formats durations with the settings, clock style by default', async () => {
    const { companion } = setup({ settings: { timezone: 'UTC', durationFormat: 'DECIMAL', decimalSeparator: ',' } })
    expect(companion.duration(5400)).toBe('1:30')
    await companion.load()
    expect(companion.duration(5400)).toBe('1,50')
  })
})

describe('desktop report', () => {
  it('reports the running time from the clock while the panel is hidden, also without a fresh timer', async () => {
    const visibilitySpy = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden')
    disposers.push(() => visibilitySpy.mockRestore())
    const { companion, api, reports } = setup({ timer: running({ elapsedSec: 100 }) })
    await companion.load()
    expect(reports.at(-1)?.[0]?.elapsedSec).toBe(100)
    await vi.advanceTimersByTimeAsync(50_000)
    // The hot key's toggle finds no timer, and its blank start is refused because one runs after
    // all; the recent entries come back, the timer's refresh does not.
    api.timer.mockResolvedValueOnce({ timer: null }).mockRejectedValueOnce(apiError(503, 'SERVICE_UNAVAILABLE'))
    api.start.mockRejectedValueOnce(apiError(409, 'ACTIVE_TIMER_EXISTS'))
    await companion.toggle()
    expect(companion.notice?.title).toBe('A timer is already running')
    expect(reports.at(-1)?.[0]).toMatchObject({ id: 'run', elapsedSec: 150 })
  })

  it('sends the timer_changed records through the host', async () => {
    const host = createFakeHost({ timer_changed: () => null })
    disposers.push(host.install())
    const { api } = createFakeApi({
      timer: running({ description: null, project: { name: 'Site', color: null, clientName: null } }),
      recent: [entry({ id: 's1', description: 'Review', project: { name: 'Site', color: null, clientName: null } })],
    })
    const scope = effectScope()
    disposers.push(() => scope.stop())
    const companion = scope.run(() =>
      useCompanion({ api, platform: createDesktopPlatform(), origin: 'https://quorvel.test', clock: () => Date.now() }),
    )!
    await companion.load()
    await flushPromises()
    expect(host.callsOf('timer_changed').at(-1)?.args).toEqual({
      running: { title: 'Site', elapsedSec: 59 },
      next: { title: 'Review', project: 'Site' },
    })
  })
})
