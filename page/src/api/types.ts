/** Service records as the panel reads them (names as on the wire). */

export type Id = string

export type User = Record<string, unknown>

export interface StatusReply {
  user: User | null
}

export interface ProvidersReply {
  oauth: string[]
}

export interface Settings {
  timezone: string
  /** "HHMM" for clock-style durations; anything else means decimal hours. */
  durationFormat: string
  decimalSeparator?: string
}

export interface ClientRef {
  id: Id
  name: string
  code: string | null
}

export interface Project {
  id: Id
  name: string
  code: string | null
  color: string | null
  clientId: Id
  client: ClientRef
  archivedAt: string | null
}

export interface Task {
  id: Id
  name: string
  /** null for a template task that goes with any project. */
  projectId: Id | null
  archivedAt: string | null
}

/** A link of a time entry to an issue or card elsewhere. */
export interface EntryLink {
  url: string
  provider: string
  key: string | null
  title: string | null
}

export interface TimeEntry {
  id: Id
  description: string | null
  projectId: Id | null
  taskId: Id | null
  project: { name: string; color: string | null; clientName: string | null } | null
  task: { name: string } | null
  startAt: string
  /** Seconds run so far, as of the reply (read for the running entry). */
  elapsedSec?: number
  /** Length in seconds (read for finished entries). */
  durationSec?: number | null
  running?: boolean
  externalLinks?: EntryLink[]
}

export interface TimerReply {
  timer: TimeEntry | null
}

export interface EntryList {
  items: TimeEntry[]
  totals?: { durationSec: number }
}

export interface DayEntryList extends EntryList {
  totals: { durationSec: number }
}

export interface StartBody {
  description?: string | null
  projectId?: Id | null
  taskId?: Id | null
  stopRunning: true
}

export interface EntryChanges {
  description?: string | null
}
