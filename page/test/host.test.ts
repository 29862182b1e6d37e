import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createDesktopPlatform,
  createShellFetch,
  loadConfig,
  resizePanel,
  subscribePanelEvents,
  timerChanged,
} from '@/host'
import type { TimeEntry } from '@/api'
import { setHost } from '@/host/shell'
import { createFakeHost, type FakeHost } from './support'

let host: FakeHost
let uninstall: () => void

beforeEach(() => {
  host = createFakeHost()
  uninstall = host.install()
})
afterEach(() => uninstall())

const BASE = 'https://app.quorvel.test'

function entry(fields: Partial<TimeEntry>): TimeEntry {
  return {
    id: 'e1',
    description: null,
    projectId: null,
    taskId: null,
    project: null,
    task: null,
    startAt: '2025-01-01T10:00:00Z',
    ...fields,
  }
}

describe('shell fetch', () => {
  it.each([
    ['another origin', 'https://evil.test/api/settings'],
    ['another port', 'https://app.quorvel.test:8443/api/settings'],
    ['another scheme', 'http://app.quorvel.test/api/settings'],
    ['outside /api/', 'https://app.quorvel.test/app/settings'],
    ['/api without its slash', 'https://app.quorvel.test/api'],
  ])('refuses %s without invoking anything', async (_name, url) => {
    const fetch = createShellFetch(BASE)
    const refusal = fetch(url, { method: 'GET' })
    await expect(refusal).rejects.toThrow(TypeError)
    await expect(refusal).rejects.toThrow('Not a Quorvel API call: ' + url)
    expect(host.calls).toEqual([])
  })

  it('passes method, path with query and a text body, and nothing else', async () => {
    host.handle('api_request', () => ({ status: 200, body: '{"ok":true}' }))
    const fetch = createShellFetch(BASE + '/')
    const response = await fetch(BASE + '/api/time-entries?date=2025-01-02&pageSize=200', {
      method: 'PATCH',
      body: '{"description":"x"}',
      headers: { authorization: 'Bearer nope' },
    })
    expect(host.callsOf('api_request')[0]?.args).toEqual({
      method: 'PATCH',
      path: '/api/time-entries?date=2025-01-02&pageSize=200',
      body: '{"description":"x"}',
    })
    expect(response.status).toBe(200)
    expect(response.headers.get('content-type')).toBe('application/json')
    expect(await response.json()).toEqual({ ok: true })
  })

  it('defaults to GET with a null body and reads the URL of a request object', async () => {
    host.handle('api_request', () => ({ status: 200, body: '[]' }))
    await createShellFetch(BASE)(new Request(BASE + '/api/projects'))
    expect(host.callsOf('api_request')[0]?.args).toEqual({ method: 'GET', path: '/api/projects', body: null })
  })

  it.each([
    [204, ''],
    [204, '{"ignored":true}'],
    [200, ''],
    [500, ''],
  ])('status %i with body %j gives a response without a body', async (status, body) => {
    host.handle('api_request', () => ({ status, body }))
    const response = await createShellFetch(BASE)(BASE + '/api/time-entries/timer/stop', { method: 'POST' })
    expect(response.status).toBe(status)
    expect(response.body).toBeNull()
    expect(await response.text()).toBe('')
  })

  it('rejects with the native error text', async () => {
    host.handle('api_request', () => {
      throw 'Native sign-in commands only'
    })
    await expect(createShellFetch(BASE)(BASE + '/api/auth/status')).rejects.toBe('Native sign-in commands only')
  })
})

describe('command wrappers', () => {
  it('loadConfig answers with the config record', async () => {
    host.handle('config', () => ({ origin: BASE, version: '1.0.0' }))
    await expect(loadConfig()).resolves.toEqual({ origin: BASE, version: '1.0.0' })
  })

  it('fire-and-forget commands swallow their rejection', async () => {
    await expect(resizePanel({ width: 544, height: 300 })).resolves.toBeUndefined()
    await expect(timerChanged(null, null)).resolves.toBeUndefined()
    expect(host.callsOf('resize_panel')[0]?.args).toEqual({ width: 544, height: 300 })
  })

  it('rejects with a text when no shell is there', async () => {
    const restore = setHost(undefined)
    try {
      await expect(loadConfig()).rejects.toBeTypeOf('string')
    } finally {
      restore()
    }
  })
})

describe('desktop platform', () => {
  it('reports the running entry and the next one by title', () => {
    host.handle('timer_changed', () => null)
    const platform = createDesktopPlatform()
    platform.timerChanged(
      entry({ description: '', project: { name: 'Apollo', color: null, clientName: 'NASA' }, elapsedSec: 75 }),
      entry({ description: 'Write', project: { name: 'Docs', color: '#f00', clientName: null } }),
    )
    platform.timerChanged(null, entry({ description: null }))
    expect(host.callsOf('timer_changed').map((call) => call.args)).toEqual([
      { running: { title: 'Apollo', elapsedSec: 75 }, next: { title: 'Write', project: 'Docs' } },
      { running: null, next: { title: 'No description', project: null } },
    ])
  })

  it('routes url opening and the Google sign-in to their commands', async () => {
    host.handle('open_url', () => null)
    host.handle('start_google_sign_in', () => ({ code: 'AB12' }))
    host.handle('finish_google_sign_in', () => null)
    host.handle('cancel_google_sign_in', () => null)
    const platform = createDesktopPlatform()
    expect(platform.signIn.kind).toBe('code')
    expect(platform.signIn.client).toBe('desktop')
    await platform.openUrl(BASE + '/app')
    await expect(platform.signIn.google.start()).resolves.toEqual({ code: 'AB12' })
    await platform.signIn.google.finish()
    await platform.signIn.google.cancel()
    expect(host.calls.map((call) => [call.cmd, call.args])).toEqual([
      ['open_url', { url: BASE + '/app' }],
      ['start_google_sign_in', undefined],
      ['finish_google_sign_in', undefined],
      ['cancel_google_sign_in', undefined],
    ])
  })

  it('passes a refused url on to the caller', async () => {
    host.handle('open_url', (args) => {
      throw `Not a Quorvel page: ${String(args?.url)}`
    })
    await expect(createDesktopPlatform().openUrl('https://x.test')).rejects.toBe('Not a Quorvel page: https://x.test')
  })
})

describe('panel events', () => {
  const events = ['toggle-timer', 'panel-shown', 'panel-closing', 'panel-hidden', 'sign-out']

  it('maps the five events to their handlers and removes them all at once', async () => {
    const handlers = { toggle: vi.fn(), shown: vi.fn(), closing: vi.fn(), hidden: vi.fn(), signOut: vi.fn() }
    const stop = await subscribePanelEvents(handlers)
    for (const event of events) host.emit(event)
    expect(handlers.toggle).toHaveBeenCalledOnce()
    expect(handlers.shown).toHaveBeenCalledOnce()
    expect(handlers.closing).toHaveBeenCalledOnce()
    expect(handlers.hidden).toHaveBeenCalledOnce()
    expect(handlers.signOut).toHaveBeenCalledOnce()

    await stop()
    for (const event of events) expect(host.listenerCount(event)).toBe(0)
  })

  it.each([
    [{ edge: 'bottom' }, 'bottom'],
    [{ edge: 'left' }, 'left'],
    [{ edge: 'top' }, 'top'],
    [null, 'top'],
    [{ edge: 'middle' }, 'top'],
    [{ edge: ['bottom'] }, 'top'],
    ['bottom', 'top'],
  ])('hands "panel-shown" with %o to its handler as the %s edge', async (payload, edge) => {
    const handlers = { toggle: vi.fn(), shown: vi.fn(), closing: vi.fn(), hidden: vi.fn(), signOut: vi.fn() }
    await subscribePanelEvents(handlers)
    host.emit('panel-shown', payload)
    expect(handlers.shown).toHaveBeenCalledWith(edge)
  })

  it('leaves no subscription behind when the shell refuses one', async () => {
    host.refuseListen('panel-hidden', 'event.listen not allowed')
    const handlers = { toggle: vi.fn(), shown: vi.fn(), closing: vi.fn(), hidden: vi.fn(), signOut: vi.fn() }
    await expect(subscribePanelEvents(handlers)).rejects.toBe('event.listen not allowed')
    for (const event of events) expect(host.listenerCount(event)).toBe(0)
    host.emit('toggle-timer')
    expect(handlers.toggle).not.toHaveBeenCalled()
  })
})
