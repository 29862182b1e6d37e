import type { ApiClient } from './client'
import type {
  DayEntryList,
  EntryChanges,
  EntryList,
  Id,
  Project,
  ProvidersReply,
  Settings,
  StartBody,
  StatusReply,
  Task,
  TimeEntry,
  TimerReply,
} from './types'

export type CompanionApi = ReturnType<typeof createCompanionApi>

/** The service calls the panel makes, one operation each. */
export function createCompanionApi(client: ApiClient) {
  return {
    status: () => client.get<StatusReply>('/api/auth/status'),
    providers: () => client.get<ProvidersReply>('/api/auth/providers'),
    requestCode: (email: string) => client.post('/api/auth/otp/request', { email }),
    verifyCode: (email: string, code: string, clientName: string) =>
      client.post('/api/auth/otp/verify', { email, code, client: clientName }),
    signOut: () => client.post('/api/auth/logout'),
    settings: () => client.get<Settings>('/api/settings'),
    projects: () => client.get<Project[]>('/api/projects'),
    tasks: () => client.get<Task[]>('/api/tasks'),
    timer: () => client.get<TimerReply>('/api/time-entries/timer'),
    recent: () => client.get<EntryList>('/api/time-entries', { pageSize: 50 }),
    day: (date: string) => client.get<DayEntryList>('/api/time-entries', { date, pageSize: 200 }),
    start: (body: StartBody) => client.post<TimeEntry>('/api/time-entries/timer/start', body),
    stop: () => client.post<TimeEntry>('/api/time-entries/timer/stop'),
    resume: (id: Id) => client.post<TimeEntry>('/api/time-entries/' + id + '/resume', { stopRunning: true }),
    update: (id: Id, changes: EntryChanges) => client.patch<TimeEntry>('/api/time-entries/' + id, changes),
  }
}
