import { afterEach, describe, expect, it, vi } from 'vitest'
import type { Project, Task, TimeEntry } from '@/api'
import {
  buildPickerSections,
  collectRecentTargets,
  continueEntries,
  dateInZone,
  entryKey,
  entryTitle,
  formatClock,
  formatDuration,
  formatStopwatch,
  hoursDecimal,
  latestStopped,
  matchesQuery,
  sameEntry,
  targetSummary,
  targetValue,
  type Target,
} from '@/format'

describe('durations', () => {
  it.each<[number, string]>([
    [0, '0:00'],
    [59, '0:00'],
    [-5, '0:00'],
    [60, '0:01'],
    [3599.5, '1:00'],
    [3599.4, '0:59'],
    [5400, '1:30'],
    [360000, '100:00'],
  ])('formatClock(%d) = %s', (seconds, text) => {
    expect(formatClock(seconds)).toBe(text)
  })

  it.each<[number, string]>([
    [0, '0:00:00'],
    [-1, '0:00:00'],
    [59.9, '0:00:59'],
    [3661.9, '1:01:01'],
    [360000, '100:00:00'],
  ])('formatStopwatch(%d) = %s', (seconds, text) => {
    expect(formatStopwatch(seconds)).toBe(text)
  })

  it.each<[number, number | undefined, number]>([
    [1234, undefined, 0.34],
    [5400, undefined, 1.5],
    [1242, undefined, 0.35],
    [1242, 1, 0.3],
    [0, undefined, 0],
  ])('hoursDecimal(%d, %s) = %d', (seconds, places, hours) => {
    expect(places === undefined ? hoursDecimal(seconds) : hoursDecimal(seconds, places)).toBe(hours)
  })

  it.each<[number, string, string | undefined, string]>([
    [5400, 'HHMM', undefined, '1:30'],
    [5400, 'DECIMAL', ',', '1,50'],
    [5400, 'DECIMAL', undefined, '1.50'],
    [1234, 'DECIMAL', '.', '0.34'],
    [0, 'anything', undefined, '0.00'],
  ])('formatDuration(%d, %s, %s) = %s', (seconds, format, separator, text) => {
    expect(formatDuration(seconds, format, separator)).toBe(text)
  })
})

describe('dateInZone', () => {
  afterEach(() => vi.useRealTimers())

  const moment = new Date('2025-03-09T23:30:00Z')

  it.each([
    ['UTC', '2025-03-09'],
    ['Europe/Berlin', '2025-03-10'],
    ['America/Los_Angeles', '2025-03-09'],
    ['Pacific/Kiritimati', '2025-03-10'],
  ])('%s gives %s', (zone, date) => {
    expect(dateInZone(zone, moment)).toBe(date)
  })

  it.each([undefined, null, '', 'Mars/Olympus_Mons', 'Not a zone'])(
    'zone %j falls back to the computer zone without throwing',
    (zone) => {
      expect(dateInZone(zone, moment)).toBe(dateInZone(undefined, moment))
      expect(dateInZone(zone, moment)).toMatch(/^\d{4}-\d{2}-\d{2}$/)
    },
  )

  it('defaults to now', () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2031-07-04T12:00:00Z'))
    expect(dateInZone('UTC')).toBe('2031-07-04')
  })
})

let nextId = 0
function entry(fields: Partial<TimeEntry> = {}): TimeEntry {
  nextId += 1
  return {
    id: `e${nextId}`,
    description: null,
    projectId: null,
    taskId: null,
    project: null,
    task: null,
    startAt: '2025-01-01T10:00:00Z',
    running: false,
    ...fields,
  }
}

function project(id: string, name: string, client: [string, string, string | null], fields: Partial<Project> = {}): Project {
  return {
    id,
    name,
    code: null,
    color: `#${id}`,
    clientId: client[0],
    client: { id: client[0], name: client[1], code: client[2] },
    archivedAt: null,
    ...fields,
  }
}

function task(id: string, name: string, projectId: string | null, archived = false): Task {
  return { id, name, projectId, archivedAt: archived ? '2024-12-01T00:00:00Z' : null }
}

describe('entries', () => {
  it.each<[Partial<TimeEntry>, string]>([
    [{ description: 'Write docs' }, 'Write docs'],
    [{ description: '', project: { name: 'Apollo', color: null, clientName: null } }, 'Apollo'],
    [{ description: null, project: { name: 'Apollo', color: null, clientName: null } }, 'Apollo'],
    [{ description: '' }, 'No description'],
    [{}, 'No description'],
  ])('entryTitle(%j) = %s', (fields, title) => {
    expect(entryTitle(entry(fields))).toBe(title)
  })

  it('entryKey and sameEntry compare description in lower case, project and task', () => {
    expect(entryKey(entry({ description: 'Write', projectId: 'p1', taskId: 't1' }))).toBe('write|p1|t1')
    expect(entryKey(entry())).toBe('||')
    expect(sameEntry(entry({ description: 'WRITE', projectId: 'p1' }), entry({ description: 'write', projectId: 'p1' }))).toBe(true)
    expect(sameEntry(entry({ description: 'write', projectId: 'p1' }), entry({ description: 'write', projectId: 'p2' }))).toBe(false)
    expect(sameEntry(entry({ description: 'write', taskId: 't1' }), entry({ description: 'write' }))).toBe(false)
  })

  it('latestStopped skips running entries', () => {
    const stopped = entry({ description: 'b' })
    expect(latestStopped([entry({ running: true }), stopped, entry()])).toBe(stopped)
    expect(latestStopped([entry({ running: true })])).toBeUndefined()
    expect(latestStopped([])).toBeUndefined()
  })

  it.each<[string, Array<string | null | undefined>, boolean]>([
    ['', [], true],
    ['apo', ['Apollo'], true],
    ['apo', [null, undefined, 'APOLLO 11'], true],
    ['apo', [null, 'Gemini'], false],
    ['x', [], false],
  ])('matchesQuery(%j, %j) = %s', (query, texts, result) => {
    expect(matchesQuery(query, ...texts)).toBe(result)
  })
})

describe('targets', () => {
  it.each<[Target, string]>([
    [{ projectId: null, taskId: null }, 'none'],
    [{ projectId: 'p1', taskId: null }, 'p:p1'],
    [{ projectId: null, taskId: 't1' }, 'x:t1'],
    [{ projectId: 'p1', taskId: 't1' }, 't:p1:t1'],
  ])('targetValue(%j) = %s', (target, value) => {
    expect(targetValue(target)).toBe(value)
  })

  it('targetSummary looks up archived records too and leaves missing ones null', () => {
    const projects = [project('p1', 'Apollo', ['c1', 'NASA', 'NA'], { archivedAt: '2024-01-01' })]
    const tasks = [task('t1', 'Design', 'p1', true)]
    expect(targetSummary({ projectId: 'p1', taskId: 't1' }, projects, tasks)).toEqual({
      color: '#p1',
      project: 'Apollo',
      task: 'Design',
      client: 'NASA',
    })
    expect(targetSummary({ projectId: 'gone', taskId: null }, projects, tasks)).toEqual({
      color: null,
      project: null,
      task: null,
      client: null,
    })
  })
})

describe('picker sections', () => {
  const nasa: [string, string, string | null] = ['c1', 'NASA', 'NA']
  const acme: [string, string, string | null] = ['c2', 'Acme', null]
  const projects = [
    project('p1', 'Zeta rocket', nasa),
    project('p2', 'Apollo', nasa, { code: 'AP11' }),
    project('p3', 'Website', acme),
    project('p4', 'Old site', acme, { archivedAt: '2024-01-01' }),
  ]
  const tasks = [
    task('t1', 'Testing', 'p2'),
    task('t2', 'Design', 'p2'),
    task('t3', 'Launch', 'p1'),
    task('t4', 'Copywriting', 'p3'),
    task('t5', 'Retired', 'p3', true),
    task('t6', 'Meeting', null),
    task('t7', 'Admin', null),
    task('t8', 'Old template', null, true),
  ]
  const none: Target = { projectId: null, taskId: null }

  const values = (query: string, recent: Target[] = [], current = none) =>
    buildPickerSections(projects, tasks, recent, query, current).map((section) => [
      section.key,
      section.options.map((option) => option.value),
    ])

  it('with an empty query: no project, recent, clients by name, templates', () => {
    const recent: Target[] = [
      { projectId: 'p2', taskId: 't2' },
      { projectId: 'p4', taskId: null },
      { projectId: 'p3', taskId: null },
      { projectId: 'p2', taskId: 't5' },
    ]
    const sections = buildPickerSections(projects, tasks, recent, '', none)
    expect(sections.map((s) => [s.key, s.label])).toEqual([
      ['none', undefined],
      ['recent', 'Recent'],
      ['c:c2', 'Acme'],
      ['c:c1', 'NASA'],
      ['templates', 'Templates'],
    ])
    expect(sections[0]!.options).toEqual([
      { value: 'none', kind: 'none', target: none, label: 'No project', color: null },
    ])
    // The archived project's pair is skipped; a pair's task name comes from all tasks.
    expect(sections[1]!.options).toEqual([
      {
        value: 'r:t:p2:t2',
        kind: 'pair',
        target: { projectId: 'p2', taskId: 't2' },
        label: 'Apollo',
        detail: 'Design',
        aside: 'NASA',
        color: '#p2',
      },
      { value: 'r:p:p3', kind: 'pair', target: { projectId: 'p3', taskId: null }, label: 'Website', aside: 'Acme', color: '#p3' },
      {
        value: 'r:t:p2:t5',
        kind: 'pair',
        target: { projectId: 'p2', taskId: 't5' },
        label: 'Apollo',
        detail: 'Retired',
        aside: 'NASA',
        color: '#p2',
      },
    ])
    expect(values('').slice(1)).toEqual([
      ['c:c2', ['p:p3', 't:p3:t4']],
      ['c:c1', ['p:p2', 't:p2:t2', 't:p2:t1', 'p:p1', 't:p1:t3']],
      ['templates', ['x:t7', 'x:t6']],
    ])
    const apolloTask = sections[3]!.options[1]!
    expect(apolloTask).toEqual({
      value: 't:p2:t2',
      kind: 'task',
      target: { projectId: 'p2', taskId: 't2' },
      label: 'Design',
      color: '#p2',
      inset: true,
    })
  })

  it('shows at most five recent pairs', () => {
    const recent: Target[] = ['t1', 't2', 't3', 't4', 't6', 't7'].map((taskId) => ({ projectId: 'p2', taskId }))
    const sections = buildPickerSections(projects, tasks, recent, '', none)
    expect(sections[1]!.options).toHaveLength(5)
  })

  it.each<[string, string, Array<[string, string[]]>]>([
    ['a query inside "no project" keeps No project', ' PROJ ', [['none', ['none']]]],
    ['a query inside "template" lists every template', 'templ', [['templates', ['x:t7', 'x:t6']]]],
    [
      'a client name lists its active projects with all their active tasks',
      'nasa',
      [['c:c1', ['p:p2', 't:p2:t2', 't:p2:t1', 'p:p1', 't:p1:t3']]],
    ],
    ['a client code matches too', 'na', [['c:c1', ['p:p2', 't:p2:t2', 't:p2:t1', 'p:p1', 't:p1:t3']]]],
    ['a project code matches its project', 'ap11', [['c:c1', ['p:p2', 't:p2:t2', 't:p2:t1']]]],
    ['a task name lists that task under its project', 'copy', [['c:c2', ['p:p3', 't:p3:t4']]]],
    ['a template name lists the template', 'meet', [['templates', ['x:t6']]]],
    ['archived records never appear', 'old', []],
    ['archived tasks never appear', 'retired', []],
    ['nothing matches', 'zzz', []],
  ])('%s', (_name, query, expected) => {
    expect(values(query)).toEqual(expected)
  })

  it('a template keeps the current project', () => {
    const [templates] = buildPickerSections(projects, tasks, [], 'admin', { projectId: 'p3', taskId: 't4' })
    expect(templates!.options).toEqual([
      { value: 'x:t7', kind: 'template', target: { projectId: 'p3', taskId: 't7' }, label: 'Admin', color: null },
    ])
  })

  it('recent pairs are left out while searching', () => {
    expect(values('apollo', [{ projectId: 'p2', taskId: null }]).map(([key]) => key)).toEqual(['c:c1'])
  })
})

describe('recent targets and the continue list', () => {
  const projects = [
    project('p1', 'Apollo', ['c1', 'NASA', null]),
    project('p2', 'Old', ['c1', 'NASA', null], { archivedAt: '2024-01-01' }),
  ]
  const tasks = [task('t1', 'Design', 'p1'), task('t2', 'Retired', 'p1', true)]

  it('collectRecentTargets skips unusable entries and lists each pair once', () => {
    const entries = [
      entry({ description: 'no project' }),
      entry({ projectId: 'p2' }),
      entry({ projectId: 'unknown' }),
      entry({ projectId: 'p1', taskId: 't2' }),
      entry({ projectId: 'p1', taskId: 'gone' }),
      entry({ projectId: 'p1', taskId: 't1' }),
      entry({ projectId: 'p1', taskId: 't1', description: 'again' }),
      entry({ projectId: 'p1' }),
    ]
    expect(collectRecentTargets(entries, projects, tasks)).toEqual([
      { projectId: 'p1', taskId: 't1' },
      { projectId: 'p1', taskId: null },
    ])
  })

  it('collectRecentTargets stops at its limit', () => {
    const many = Array.from({ length: 8 }, (_, i) => project(`q${i}`, `Q${i}`, ['c1', 'NASA', null]))
    const entries = many.map((p) => entry({ projectId: p.id }))
    expect(collectRecentTargets(entries, many, [])).toHaveLength(5)
    expect(collectRecentTargets(entries, many, [], 2)).toEqual([
      { projectId: 'q0', taskId: null },
      { projectId: 'q1', taskId: null },
    ])
  })

  it('continueEntries skips running, blank, archived and repeated entries; unknown ones stay', () => {
    const keep1 = entry({ description: 'Write' })
    const keep2 = entry({ projectId: 'unknown' })
    const keep3 = entry({ description: 'Write', projectId: 'p1', taskId: 't1' })
    const entries = [
      entry({ description: 'Running', running: true }),
      keep1,
      entry({ description: '' }),
      entry({ description: 'Archived project', projectId: 'p2' }),
      entry({ description: 'Archived task', projectId: 'p1', taskId: 't2' }),
      entry({ description: 'WRITE' }),
      keep2,
      keep3,
      entry({ description: 'write', projectId: 'p1', taskId: 't1' }),
    ]
    expect(continueEntries(entries, projects, tasks)).toEqual([keep1, keep2, keep3])
  })

  it('continueEntries stops at its limit', () => {
    const entries = Array.from({ length: 9 }, (_, i) => entry({ description: `Entry ${i}` }))
    expect(continueEntries(entries, projects, tasks)).toHaveLength(5)
    expect(continueEntries(entries, projects, tasks, 6)).toHaveLength(6)
  })
})
