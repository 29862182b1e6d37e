import type { Id, Project, Task, TimeEntry } from '../api'

export function entryTitle(entry: Pick<TimeEntry, 'description' | 'project'>): string {
  if (entry.description) return entry.description
  if (entry.project) return entry.project.name
  return 'No description'
}

export function latestStopped(entries: readonly TimeEntry[]): TimeEntry | undefined {
  return entries.find((entry) => entry.running !== true)
}

export function entryKey(entry: Pick<TimeEntry, 'description' | 'projectId' | 'taskId'>): string {
  return `${(entry.description ?? '').toLowerCase()}|${entry.projectId ?? ''}|${entry.taskId ?? ''}`
}

export function sameEntry(
  a: Pick<TimeEntry, 'description' | 'projectId' | 'taskId'>,
  b: Pick<TimeEntry, 'description' | 'projectId' | 'taskId'>,
): boolean {
  return entryKey(a) === entryKey(b)
}

/** True for an empty query, or when any present text contains it once lower-cased. */
export function matchesQuery(query: string, ...texts: Array<string | null | undefined>): boolean {
  if (query === '') return true
  return texts.some((text) => text != null && text.toLowerCase().includes(query))
}

/**
 * Continue list: stopped entries worth continuing, one per description/project/task, newest
 * first. Entries whose project or task is unknown stay; archived ones go.
 */
export function continueEntries(
  entries: readonly TimeEntry[],
  projects: readonly Project[],
  tasks: readonly Task[],
  limit = 5,
): TimeEntry[] {
  const projectsById = new Map<Id, Project>(projects.map((project) => [project.id, project]))
  const tasksById = new Map<Id, Task>(tasks.map((task) => [task.id, task]))
  const seen = new Set<string>()
  const kept: TimeEntry[] = []
  for (const entry of entries) {
    if (kept.length >= limit) break
    if (entry.running === true) continue
    if (!entry.description && !entry.projectId) continue
    if (entry.projectId && projectsById.get(entry.projectId)?.archivedAt) continue
    if (entry.taskId && tasksById.get(entry.taskId)?.archivedAt) continue
    const key = entryKey(entry)
    if (seen.has(key)) continue
    seen.add(key)
    kept.push(entry)
  }
  return kept
}
