import { type CompanionApi, type TimeEntry, toApiError } from '@/api'
import { latestStopped } from '@/format'

/** Resume refusals after which the toggle starts a blank timer instead. */
export const RESUME_FALLBACK_CODES: ReadonlySet<string> = new Set([
  'PROJECT_ARCHIVED',
  'TASK_ARCHIVED',
  'TIME_ENTRY_NOT_FOUND',
])

export interface ToggleOutcome {
  kind: 'stopped' | 'started'
  /** The entry the service returned; absent when its reply had no readable body. */
  entry: TimeEntry | undefined
}

type ToggleApi = Pick<CompanionApi, 'timer' | 'stop' | 'recent' | 'start' | 'resume'>

function startBlank(api: ToggleApi) {
  return api.start({ stopRunning: true })
}

/** Stop, else resume the latest stopped entry, else start a blank timer; all on fresh replies. */
export async function toggleTimer(api: ToggleApi): Promise<ToggleOutcome> {
  const timer = await api.timer()
  if (timer?.timer) return { kind: 'stopped', entry: await api.stop() }

  const recent = await api.recent()
  const latest = latestStopped(recent?.items ?? [])
  if (!latest) return { kind: 'started', entry: await startBlank(api) }

  try {
    return { kind: 'started', entry: await api.resume(latest.id) }
  } catch (error) {
    if (!RESUME_FALLBACK_CODES.has(toApiError(error).code)) throw error
    return { kind: 'started', entry: await startBlank(api) }
  }
}
