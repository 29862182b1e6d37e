import type { Id, Project, Task, TimeEntry } from '../api'
import { matchesQuery } from './entries'

export interface Target {
  projectId: Id | null
  taskId: Id | null
}

export type PickerOptionKind = 'none' | 'pair' | 'project' | 'task' | 'template'

export interface PickerOption {
  value: string
  kind: PickerOptionKind
  target: Target
  label: string
  detail?: string
  aside?: string
  color: string | null
  inset?: boolean
}

export interface PickerSection {
  key: string
  label?: string
  options: PickerOption[]
}

export interface TargetSummary {
  color: string | null
  project: string | null
  task: string | null
  client: string | null
}

export function targetValue(target: Target): string {
  if (target.projectId && target.taskId) return `t:${target.projectId}:${target.taskId}`
  if (target.projectId) return `p:${target.projectId}`
  if (target.taskId) return `x:${target.taskId}`
  return 'none'
}

export function targetSummary(target: Target, projects: readonly Project[], tasks: readonly Task[]): TargetSummary {
  const project = target.projectId ? projects.find((p) => p.id === target.projectId) : undefined
  const task = target.taskId ? tasks.find((t) => t.id === target.taskId) : undefined
  return {
    color: project?.color ?? null,
    project: project?.name ?? null,
    task: task?.name ?? null,
    client: project?.client?.name ?? null,
  }
}

const byName = (a: { name: string }, b: { name: string }) => a.name.localeCompare(b.name)

const isActive = (record: { archivedAt: string | null }) => !record.archivedAt

/** Recent project/task pairs, newest first, each pair once; only active projects and tasks. */
export function collectRecentTargets(
  entries: readonly TimeEntry[],
  projects: readonly Project[],
  tasks: readonly Task[],
  limit = 5,
): Target[] {
  const projectsById = new Map<Id, Project>(projects.map((project) => [project.id, project]))
  const tasksById = new Map<Id, Task>(tasks.map((task) => [task.id, task]))
  const seen = new Set<string>()
  const pairs: Target[] = []
  for (const entry of entries) {
    if (pairs.length >= limit) break
    if (!entry.projectId) continue
    const project = projectsById.get(entry.projectId)
    if (!project || !isActive(project)) continue
    if (entry.taskId) {
      const task = tasksById.get(entry.taskId)
      if (!task || !isActive(task)) continue
    }
    const key = `${entry.projectId}:${entry.taskId ?? ''}`
    if (seen.has(key)) continue
    seen.add(key)
    pairs.push({ projectId: entry.projectId, taskId: entry.taskId ?? null })
  }
  return pairs
}

/** The picker's sections: no project, recent pairs, one per client, templates. */
export function buildPickerSections(
  projects: readonly Project[],
  tasks: readonly Task[],
  recent: readonly Target[],
  query: string,
  current: Target,
): PickerSection[] {
  const q = query.trim().toLowerCase()
  const activeProjects = projects.filter(isActive)
  const activeTasks = tasks.filter(isActive)
  const sections: PickerSection[] = []

  if (matchesQuery(q, 'no project')) {
    sections.push({
      key: 'none',
      options: [
        {
          value: 'none',
          kind: 'none',
          target: { projectId: null, taskId: null },
          label: 'No project',
          color: null,
        },
      ],
    })
  }

  if (q === '') {
    const options: PickerOption[] = []
    for (const pair of recent) {
      if (options.length >= 5) break
      const project = activeProjects.find((p) => p.id === pair.projectId)
      if (!project) continue
      const task = pair.taskId ? tasks.find((t) => t.id === pair.taskId) : undefined
      const option: PickerOption = {
        value: 'r:' + targetValue(pair),
        kind: 'pair',
        target: { projectId: pair.projectId, taskId: pair.taskId },
        label: project.name,
        aside: project.client?.name,
        color: project.color,
      }
      if (task) option.detail = task.name
      options.push(option)
    }
    if (options.length > 0) sections.push({ key: 'recent', label: 'Recent', options })
  }

  const clients = new Map<Id, { id: Id; name: string; code: string | null; projects: Project[] }>()
  for (const project of activeProjects) {
    const clientId = project.client?.id ?? project.clientId
    let client = clients.get(clientId)
    if (!client) {
      client = { id: clientId, name: project.client?.name ?? '', code: project.client?.code ?? null, projects: [] }
      clients.set(clientId, client)
    }
    client.projects.push(project)
  }
  for (const client of [...clients.values()].sort(byName)) {
    const options: PickerOption[] = []
    for (const project of [...client.projects].sort(byName)) {
      const matches = matchesQuery(q, client.name, client.code, project.name, project.code)
      const projectTasks = activeTasks
        .filter((task) => task.projectId === project.id && (matches || matchesQuery(q, task.name)))
        .sort(byName)
      if (!matches && projectTasks.length === 0) continue
      options.push({
        value: targetValue({ projectId: project.id, taskId: null }),
        kind: 'project',
        target: { projectId: project.id, taskId: null },
        label: project.name,
        color: project.color,
      })
      for (const task of projectTasks) {
        const target = { projectId: project.id, taskId: task.id }
        options.push({
          value: targetValue(target),
          kind: 'task',
          target,
          label: task.name,
          color: project.color,
          inset: true,
        })
      }
    }
    if (options.length > 0) sections.push({ key: 'c:' + client.id, label: client.name, options })
  }

  const templates = activeTasks
    .filter((task) => task.projectId === null && matchesQuery(q, task.name, 'template'))
    .sort(byName)
    .map<PickerOption>((task) => ({
      value: 'x:' + task.id,
      kind: 'template',
      target: { projectId: current.projectId, taskId: task.id },
      label: task.name,
      color: null,
    }))
  if (templates.length > 0) sections.push({ key: 'templates', label: 'Templates', options: templates })

  return sections
}
