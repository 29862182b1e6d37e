import { computed, getCurrentScope, onScopeDispose, reactive, ref, shallowRef } from 'vue'
import {
  type CompanionApi,
  type DayEntryList,
  type ErrorMessage,
  type Id,
  type Project,
  type Settings,
  type Task,
  type TimeEntry,
  type User,
  errorMessage,
  isSignedOutError,
  serviceUrl,
  toApiError,
} from '@/api'
import {
  type Target,
  collectRecentTargets,
  continueEntries,
  dateInZone,
  formatDuration,
  latestStopped,
  sameEntry,
} from '@/format'
import type { DesktopPlatform } from '@/host'
import { toggleTimer } from './toggleTimer'

export type CompanionPhase = 'loading' | 'signed-out' | 'unreachable' | 'ready'

export interface StartRequest {
  description: string
  target: Target
  withPage: boolean
}

export interface CompanionOptions {
  api: CompanionApi
  platform: Pick<DesktopPlatform, 'timerChanged' | 'openUrl'>
  origin: string
  /** Monotonic milliseconds; the page's high-resolution time by default. */
  clock?: () => number
}

export const DESCRIPTION_LIMIT = 2000
export const TICK_MS = 1000
export const POLL_MS = 60_000

/** Codes after which the running entry and the lists are fetched again before the notice shows. */
const RESYNC_CODES = new Set(['ACTIVE_TIMER_EXISTS', 'TIME_ENTRY_NOT_FOUND'])

/**
 * The description as sent: trimmed, at most 2000 UTF-16 units, null when empty. The cut moves
 * one unit back rather than split a surrogate pair, which would send a broken character.
 */
export function startDescription(text: string): string | null {
  const trimmed = text.trim()
  let end = Math.min(trimmed.length, DESCRIPTION_LIMIT)
  if (end < trimmed.length) {
    const last = trimmed.charCodeAt(end - 1)
    const next = trimmed.charCodeAt(end)
    if (last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) end -= 1
  }
  const cut = trimmed.slice(0, end)
  return cut === '' ? null : cut
}

function isEntry(value: unknown): value is TimeEntry {
  return typeof value === 'object' && value !== null && 'id' in value
}

export function useCompanion(options: CompanionOptions) {
  const { api, platform } = options
  const clock = options.clock ?? (() => performance.now())

  const phase = ref<CompanionPhase>('loading')
  const user = shallowRef<User | null>(null)
  const settings = shallowRef<Settings | null>(null)
  const projects = shallowRef<Project[]>([])
  const tasks = shallowRef<Task[]>([])
  const recentEntries = shallowRef<TimeEntry[]>([])
  const today = shallowRef<DayEntryList | null>(null)
  const running = shallowRef<TimeEntry | null>(null)
  const page = shallowRef<null>(null)
  const notice = shallowRef<ErrorMessage | null>(null)
  const busy = ref<string | null>(null)
  const setAt = ref(0)
  const tickAt = ref(clock())
  let loadGeneration = 0
  let currentAction: Promise<void> | null = null

  function elapsedAt(now: number): number {
    const entry = running.value
    if (!entry) return 0
    return Math.floor((entry.elapsedSec ?? 0) + Math.max(0, (now - setAt.value) / 1000))
  }
  // What the panel shows, on the tick's clock (which rests while the document is hidden).
  const elapsed = computed(() => elapsedAt(tickAt.value))

  const todaySec = computed(() => {
    const day = today.value
    const total = day?.totals?.durationSec ?? 0
    const entry = running.value
    return entry && day?.items.some((item) => item.id === entry.id) ? total + elapsed.value : total
  })

  const recentTargets = computed(() => collectRecentTargets(recentEntries.value, projects.value, tasks.value, 5))

  const continueList = computed(() => {
    const entry = running.value
    return continueEntries(recentEntries.value, projects.value, tasks.value, 6)
      .filter((candidate) => !entry || !sameEntry(candidate, entry))
      .slice(0, 5)
  })

  function duration(seconds: number): string {
    return formatDuration(
      seconds,
      settings.value?.durationFormat || 'HHMM',
      settings.value?.decimalSeparator || '.',
    )
  }

  // The report reads the clock itself: the status item counts on from it while the panel is
  // hidden, when the tick rests.
  function reportTimer() {
    const entry = running.value
    try {
      platform.timerChanged(
        entry ? { ...entry, elapsedSec: elapsedAt(clock()) } : null,
        latestStopped(recentEntries.value) ?? null,
      )
    } catch {
      // The report is a courtesy to the status item; the panel works without it.
    }
  }

  function setRunning(entry: TimeEntry | null | undefined) {
    running.value = entry ?? null
    setAt.value = clock()
    tickAt.value = setAt.value
    reportTimer()
  }

  function enterSignedOut() {
    phase.value = 'signed-out'
    user.value = null
    running.value = null
    recentEntries.value = []
    reportTimer()
  }

  function reportError(error: unknown, foreground = false) {
    const apiError = toApiError(error)
    if (isSignedOutError(apiError)) {
      enterSignedOut()
      return
    }
    if (foreground) phase.value = 'unreachable'
    notice.value = errorMessage(apiError.code)
  }

  /** Background refreshes show nothing on failure; only a lost sign-in counts. */
  function ignoreUnlessSignedOut(error: unknown) {
    if (isSignedOutError(toApiError(error))) enterSignedOut()
  }

  async function loadToday(zone: string | null | undefined) {
    const reply = await api.day(dateInZone(zone))
    today.value = reply ?? null
  }

  async function load(background = false) {
    const generation = ++loadGeneration
    if (!background) phase.value = 'loading'
    notice.value = null
    try {
      const status = await api.status()
      if (generation !== loadGeneration) return
      if (!status?.user) {
        enterSignedOut()
        return
      }
      user.value = status.user

      const settingsCall = api.settings()
      const [settingsReply, timerReply, projectsReply, tasksReply, recentReply] = await Promise.all([
        settingsCall,
        api.timer(),
        api.projects(),
        api.tasks(),
        api.recent(),
        settingsCall.then((reply) => loadToday(reply?.timezone)),
      ])
      if (generation !== loadGeneration) return

      settings.value = settingsReply ?? null
      projects.value = projectsReply ?? []
      tasks.value = tasksReply ?? []
      recentEntries.value = recentReply?.items ?? []
      setRunning(timerReply?.timer)
      page.value = null
      phase.value = 'ready'
    } catch (error) {
      if (generation === loadGeneration) reportError(error, !background)
    }
  }

  async function refreshTimer() {
    try {
      const reply = await api.timer()
      setRunning(reply?.timer)
    } catch (error) {
      ignoreUnlessSignedOut(error)
    }
  }

  async function refreshRecent() {
    try {
      const zone = settings.value?.timezone
      const [recent] = await Promise.all([api.recent(), zone ? loadToday(zone) : undefined])
      recentEntries.value = recent?.items ?? []
      reportTimer()
    } catch (error) {
      ignoreUnlessSignedOut(error)
    }
  }

  /**
   * Takes the entry a start, resume or rename returned. A 2xx reply without a readable body
   * says nothing about the timer, which the service has just changed: ask for it instead of
   * reporting that nothing runs.
   */
  async function adoptRunning(reply: unknown) {
    if (isEntry(reply)) setRunning(reply)
    else await refreshTimer()
  }

  function runAction(label: string, body: () => Promise<void>): Promise<void> {
    if (busy.value) return Promise.resolve()
    busy.value = label
    notice.value = null
    const action = (async () => {
      try {
        await body()
      } catch (error) {
        if (RESYNC_CODES.has(toApiError(error).code)) await Promise.all([refreshTimer(), refreshRecent()])
        reportError(error)
      } finally {
        busy.value = null
        currentAction = null
      }
    })()
    currentAction = action
    return action
  }

  function start(request: StartRequest) {
    return runAction('start', async () => {
      const entry = await api.start({
        description: startDescription(request.description),
        projectId: request.target.projectId,
        taskId: request.target.taskId,
        stopRunning: true,
      })
      await adoptRunning(entry)
      await refreshRecent()
    })
  }

  /**
   * Runs work that may stop the timer. "NO_ACTIVE_TIMER" means it was stopped elsewhere in the
   * meantime, which is what the user asked for: fetch the timer again and show nothing.
   */
  async function stopping(work: () => Promise<void>) {
    try {
      await work()
    } catch (error) {
      if (toApiError(error).code !== 'NO_ACTIVE_TIMER') throw error
      await refreshTimer()
    }
    await refreshRecent()
  }

  async function stop() {
    // Leaving the description field for the Stop button starts a rename first; the Stop is
    // the user's next step, not a second action to drop.
    if (busy.value === 'rename' && currentAction) await currentAction
    return runAction('stop', () =>
      stopping(async () => {
        await api.stop()
        setRunning(null)
      }),
    )
  }

  function resume(id: Id) {
    return runAction('resume:' + id, async () => {
      await adoptRunning(await api.resume(id))
      await refreshRecent()
    })
  }

  async function rename(text: string) {
    const entry = running.value
    const description = text.trim()
    if (!entry || description === (entry.description ?? '')) return
    return runAction('rename', async () => {
      await adoptRunning(await api.update(entry.id, { description: description === '' ? null : description }))
    })
  }

  function toggle() {
    return runAction('toggle', () =>
      stopping(async () => {
        const outcome = await toggleTimer(api)
        if (outcome.kind === 'started') await adoptRunning(outcome.entry)
        else setRunning(null)
      }),
    )
  }

  async function signOut() {
    if (busy.value) return
    busy.value = 'sign-out'
    try {
      await api.signOut()
    } catch {
      // Signed out on the page in any case; the native side drops its token on the call.
    }
    busy.value = null
    enterSignedOut()
  }

  function open(path = '/app') {
    return platform.openUrl(serviceUrl(options.origin, path))
  }

  async function refresh() {
    if (phase.value !== 'ready') return load(phase.value === 'signed-out')
    await Promise.all([refreshTimer(), refreshRecent()])
  }

  // The clock rests while the document is hidden (nobody sees it, and a tick costs a layout and
  // a paint) and catches up as soon as it shows.
  let ticker: ReturnType<typeof setInterval> | undefined
  function tick() {
    if (running.value) tickAt.value = clock()
  }
  function followVisibility() {
    clearInterval(ticker)
    ticker = undefined
    if (document.visibilityState === 'hidden') return
    tick()
    ticker = setInterval(tick, TICK_MS)
  }
  followVisibility()
  document.addEventListener('visibilitychange', followVisibility)
  const poller = setInterval(() => {
    if (phase.value === 'ready') void refreshTimer()
  }, POLL_MS)
  function dispose() {
    clearInterval(ticker)
    clearInterval(poller)
    document.removeEventListener('visibilitychange', followVisibility)
  }
  if (getCurrentScope()) onScopeDispose(dispose)

  return reactive({
    phase,
    user,
    settings,
    projects,
    tasks,
    running,
    page,
    notice,
    busy,
    elapsed,
    todaySec,
    recentTargets,
    continueList,
    duration,
    load,
    refresh,
    refreshTimer,
    start,
    stop,
    resume,
    rename,
    toggle,
    signOut,
    open,
    dispose,
  })
}

export type Companion = ReturnType<typeof useCompanion>
