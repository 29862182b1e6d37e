import { type VueWrapper, flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import App from '@/App.vue'
import type { TimeEntry } from '@/api'
import { followColorScheme } from '@/settings/colorScheme'
import { drawnReport, panelSize, pickerRoom } from '@/settings/panelFrame'
import { type FakeHost, createFakeHost } from './support'
import { entry } from './companionFixture'

describe('panelSize and pickerRoom', () => {
  it.each([
    [300.2, 0, { width: 544, height: 301 }],
    [300, 240, { width: 544, height: 540 }],
    [-12, 240, { width: 544, height: 240 }],
  ])('panelSize(%s, %s)', (height, extra, size) => {
    expect(panelSize(height, extra)).toEqual(size)
  })

  it.each([
    ['timer', 'ready', null, 240],
    ['timer', 'ready', entry({ id: 'r', running: true }), 0],
    ['settings', 'ready', null, 0],
    ['timer', 'signed-out', null, 0],
    ['timer', 'loading', null, 0],
  ] as const)('pickerRoom(%s, %s, running: %o) is %s', (view, phase, running, room) => {
    expect(pickerRoom(view, phase, running)).toBe(room)
  })
})

describe('drawnReport', () => {
  // happy-dom lays nothing out: the card's frame child sits at 0, 0; an open list is placed by hand.
  function page() {
    const frame = document.createElement('div')
    const card = document.createElement('div')
    card.getClientRects = () => [new DOMRect(0, 0, 480, 200)] as unknown as DOMRectList
    frame.append(card)
    const list = document.createElement('div')
    list.setAttribute('data-floating', '')
    list.getBoundingClientRect = () => new DOMRect(40, 500, 300, 180)
    const root = document.createElement('div')
    root.append(frame, list)
    return { frame, root }
  }

  it.each([
    ['top', [0, 500]],
    ['bottom', [-720, -220]],
  ] as const)('from the %s edge of a 720-point window', (from, ys) => {
    const { frame, root } = page()
    const report = drawnReport(frame, from, 720, root)
    expect(report.drawnFrom).toBe(from)
    expect(report.drawn.map((area) => area.y)).toEqual(ys)
    expect(report.drawn[1]).toMatchObject({ x: 40, width: 300, height: 180 })
  })

  it('tells an empty list when nothing is shown: nothing drawn', () => {
    const frame = document.createElement('div')
    expect(drawnReport(frame, 'bottom', 720, document.createElement('div'))).toEqual({ drawn: [], drawnFrom: 'bottom' })
  })
})

describe('followColorScheme', () => {
  it('sets "dark" at once and follows every change of the system appearance', () => {
    let dark = true
    const listeners: Array<() => void> = []
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (query) =>
        ({
          media: query,
          get matches() {
            return dark
          },
          addEventListener: (_type: string, listener: () => void) => listeners.push(listener),
          removeEventListener: vi.fn(),
        }) as unknown as MediaQueryList,
    )
    const element = document.createElement('div')
    followColorScheme(element)
    expect(window.matchMedia).toHaveBeenCalledWith('(prefers-color-scheme: dark)')
    expect(element.classList.contains('dark')).toBe(true)
    dark = false
    for (const listener of listeners) listener()
    expect(element.classList.contains('dark')).toBe(false)
  })
})

// ---------------------------------------------------------------------------------------------

interface Service {
  signedIn: boolean
  timer: TimeEntry | null
  recent: TimeEntry[]
  reachable: boolean
}

function reply(status: number, value?: unknown) {
  return { status, body: value === undefined ? '' : JSON.stringify(value) }
}

function serviceHandler(service: Service) {
  return (args: Record<string, unknown> | undefined) => {
    if (!service.reachable) throw 'NETWORK_ERROR'
    const { method, path } = args as { method: string; path: string }
    const url = new URL('https://quorvel.test' + path)
    const route = `${method} ${url.pathname}`
    if (route === 'GET /api/auth/status') return reply(200, { user: service.signedIn ? { id: 'u1' } : null })
    if (route === 'GET /api/auth/providers') return reply(200, { oauth: [] })
    if (route === 'POST /api/auth/logout') {
      service.signedIn = false
      return reply(204)
    }
    if (!service.signedIn) return reply(401, { statusCode: 401, code: 'UNAUTHENTICATED', message: '' })
    if (route === 'GET /api/settings') return reply(200, { timezone: 'UTC', durationFormat: 'HHMM' })
    if (route === 'GET /api/projects' || route === 'GET /api/tasks') return reply(200, [])
    if (route === 'GET /api/time-entries/timer') return reply(200, { timer: service.timer })
    if (route === 'GET /api/time-entries') return reply(200, { items: service.recent, totals: { durationSec: 0 } })
    if (route === 'POST /api/time-entries/timer/stop') {
      const stopped = service.timer
      service.timer = null
      return reply(200, stopped)
    }
    if (route === 'POST /api/time-entries/timer/start') {
      service.timer = entry({ id: 'new', running: true, elapsedSec: 0 })
      return reply(200, service.timer)
    }
    return reply(404, { statusCode: 404, code: 'NOT_FOUND', message: route })
  }
}

const PREFERENCES = {
  openShortcut: 'Control+Alt+K',
  toggleShortcut: 'Control+Alt+S',
  launchAtLogin: false,
  conflicts: [],
  unbound: [],
}

let host: FakeHost
let uninstall: () => void
let service: Service
const mounted: VueWrapper[] = []

beforeEach(() => {
  vi.useFakeTimers()
  service = { signedIn: true, timer: null, recent: [], reachable: true }
  host = createFakeHost({
    api_request: serviceHandler(service),
    preferences: () => structuredClone(PREFERENCES),
    hide_panel: () => null,
    resize_panel: () => null,
    timer_changed: () => null,
    restart_to_update: () => null,
    set_shortcut: () => null,
  })
  uninstall = host.install()
})

afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  uninstall()
  document.body.innerHTML = ''
  vi.useRealTimers()
  vi.restoreAllMocks()
})

async function settle() {
  await flushPromises()
  await nextTick()
  await flushPromises()
}

async function mountApp(visibility: DocumentVisibilityState = 'hidden') {
  vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(visibility)
  const wrapper = mount(App, {
    props: { config: { origin: 'https://quorvel.test', version: '1.4.2' } },
    attachTo: document.body,
  })
  mounted.push(wrapper)
  await settle()
  return wrapper
}

const card = (wrapper: VueWrapper) => wrapper.element.firstElementChild as HTMLElement
const isShown = (wrapper: VueWrapper) => card(wrapper).classList.contains('opacity-100')
const apiCalls = (route: string) =>
  host.callsOf('api_request').filter((call) => `${call.args?.method} ${call.args?.path}` === route).length

function pressEscape(target: EventTarget = document.body, prevent = false) {
  const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
  if (prevent) event.preventDefault()
  target.dispatchEvent(event)
}

async function openSettings(wrapper: VueWrapper) {
  await wrapper.findAll('button').find((b) => b.text() === 'Settings')!.trigger('click')
  await settle()
}

describe('App', () => {
  it('subscribes to the five events, asks for the preferences and shows the toggle key', async () => {
    const wrapper = await mountApp()
    for (const event of ['toggle-timer', 'panel-shown', 'panel-closing', 'panel-hidden', 'sign-out']) {
      expect(host.listenerCount(event)).toBe(1)
    }
    expect(host.callsOf('preferences')).toHaveLength(1)
    expect(wrapper.get('footer kbd').text()).toBe('Ctrl+Alt+S')
    expect(isShown(wrapper)).toBe(false)
    wrapper.unmount()
    mounted.pop()
    await settle()
    expect(host.listenerCount('panel-shown')).toBe(0)
  })

  it('shows the toggle key only where it fires, as the desktop says at each show', async () => {
    const wrapper = await mountApp()
    const footer = () => wrapper.get('footer').text()
    const cases: Array<[string, Record<string, unknown>, string]> = [
      ['not bound by the desktop', { unbound: ['toggle'] }, 'No timer shortcut'],
      ['taken by another app', { conflicts: ['toggle'] }, 'No timer shortcut'],
      [
        'no hot keys in the session',
        { conflicts: ['open', 'toggle'], shortcutsUnavailable: 'Global hot keys are not available in this Wayland session.' },
        'No timer shortcut',
      ],
      ['bound by the desktop', { toggleShortcut: 'Shift+Command+T' }, 'Shift+Super+T'],
    ]
    for (const [name, reply, shown] of cases) {
      host.handle('preferences', () => ({ ...structuredClone(PREFERENCES), ...reply }))
      host.emit('panel-shown')
      await settle()
      expect(footer(), name).toContain(shown)
    }
    expect(host.callsOf('set_shortcut')).toHaveLength(0)
  })

  it('shows the card on "panel-shown", refreshes, focuses the first input and reports the size', async () => {
    const wrapper = await mountApp()
    const timerCalls = apiCalls('GET /api/time-entries/timer')
    host.emit('panel-shown')
    await settle()
    expect(isShown(wrapper)).toBe(true)
    expect(apiCalls('GET /api/time-entries/timer')).toBe(timerCalls + 1)
    expect(document.activeElement?.getAttribute('aria-label')).toBe('What are you working on?')
    // happy-dom measures nothing: height 0, plus the picker's room below the start form.
    expect(host.callsOf('resize_panel').at(-1)?.args).toMatchObject({ width: 544, height: 240 })
  })

  it('at a status item at the bottom, puts the card at the window\'s bottom and tells what it draws from that edge', async () => {
    const wrapper = await mountApp()
    host.emit('panel-shown', { edge: 'top' })
    await settle()
    const topLayout = [wrapper.element.className, card(wrapper).className]
    const lastReport = () =>
      host.callsOf('resize_panel').at(-1)?.args as { height: number; drawn: Array<{ y: number }>; drawnFrom: string }
    expect(lastReport().drawnFrom).toBe('top')
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(720)
    host.emit('panel-shown', { edge: 'bottom' })
    await settle()
    expect(wrapper.element.classList).toContain('bottom-0')
    expect(card(wrapper).classList).toContain('motion-safe:origin-bottom')
    // The same size as at the top. happy-dom lays nothing out: the card starts at the top of the
    // 720-point viewport, 720 points above its bottom edge, whatever height was asked for; the
    // native side puts that edge where the window's real bottom is.
    expect(lastReport()).toMatchObject({ height: 240, drawnFrom: 'bottom' })
    expect(lastReport().drawn.map((area) => area.y)).toEqual([-720])
    window.dispatchEvent(new Event('resize'))
    expect(lastReport()).toMatchObject({ height: 240, drawnFrom: 'bottom' })
    expect(lastReport().drawn.map((area) => area.y)).toEqual([-720])

    host.emit('panel-shown', { edge: 'top' })
    await settle()
    expect([wrapper.element.className, card(wrapper).className]).toEqual(topLayout)
    expect(lastReport().drawnFrom).toBe('top')
    expect(lastReport().drawn.map((area) => area.y)).toEqual([0])
  })

  it('shows the card of a panel that was already visible before the events were subscribed', async () => {
    const wrapper = await mountApp('visible')
    expect(isShown(wrapper)).toBe(true)
  })

  it('lays a card that loads on screen out against the edge the shell tells once the page listens', async () => {
    // As the shell does for a page that loads while the panel is shown at a bottom item.
    const listen = host.bridge.listen
    host.bridge.listen = async (event, handler) => {
      const remove = await listen(event, handler)
      if (event === 'panel-shown') queueMicrotask(() => host.emit('panel-shown', { edge: 'bottom' }))
      return remove
    }
    const wrapper = await mountApp('visible')
    expect(isShown(wrapper)).toBe(true)
    expect(wrapper.element.classList).toContain('bottom-0')
    expect(card(wrapper).classList).toContain('motion-safe:origin-bottom')
  })

  it('reports the size without the picker room once a timer runs', async () => {
    await mountApp()
    host.emit('toggle-timer')
    await settle()
    expect(service.timer?.id).toBe('new')
    expect(host.callsOf('resize_panel').at(-1)?.args).toMatchObject({ width: 544, height: 0 })
  })

  it('fades out and hides on "panel-closing", unless "panel-shown" comes within 150 ms', async () => {
    const wrapper = await mountApp()
    host.emit('panel-shown')
    await settle()
    host.emit('panel-closing')
    await nextTick()
    expect(isShown(wrapper)).toBe(false)
    await vi.advanceTimersByTimeAsync(100)
    host.emit('panel-shown')
    await vi.advanceTimersByTimeAsync(100)
    expect(host.callsOf('hide_panel')).toHaveLength(0)
    expect(isShown(wrapper)).toBe(true)

    host.emit('panel-closing')
    await vi.advanceTimersByTimeAsync(149)
    expect(host.callsOf('hide_panel')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(host.callsOf('hide_panel')).toHaveLength(1)

    host.emit('panel-closing') // already fading: nothing more
    await vi.advanceTimersByTimeAsync(200)
    expect(host.callsOf('hide_panel')).toHaveLength(1)
  })

  it('only clears the shown flag on "panel-hidden"', async () => {
    const wrapper = await mountApp()
    host.emit('panel-shown')
    await settle()
    host.emit('panel-hidden')
    await vi.advanceTimersByTimeAsync(300)
    expect(isShown(wrapper)).toBe(false)
    expect(host.callsOf('hide_panel')).toHaveLength(0)
  })

  it('handles Escape by view: settings back to the timer, the timer fades and hides', async () => {
    const wrapper = await mountApp()
    host.emit('panel-shown')
    await settle()
    await openSettings(wrapper)
    expect(wrapper.find('h2').text()).toBe('Settings')
    pressEscape()
    await settle()
    expect(wrapper.findAll('h2').some((h) => h.text() === 'Settings')).toBe(false)
    expect(isShown(wrapper)).toBe(true)

    pressEscape(document.body, true) // someone else handled it
    await vi.advanceTimersByTimeAsync(200)
    expect(host.callsOf('hide_panel')).toHaveLength(0)

    pressEscape()
    await vi.advanceTimersByTimeAsync(200)
    expect(host.callsOf('hide_panel')).toHaveLength(1)
  })

  it('keeps the panel when Escape comes from inside a popover’s content', async () => {
    await mountApp()
    host.emit('panel-shown')
    await settle()
    const wrapper = document.createElement('div')
    wrapper.setAttribute('data-floating', '')
    const search = document.createElement('input')
    wrapper.append(search)
    document.body.append(wrapper)
    pressEscape(search)
    await vi.advanceTimersByTimeAsync(200)
    expect(host.callsOf('hide_panel')).toHaveLength(0)
  })

  it('hides on a press on the transparent margin, not on the card', async () => {
    const wrapper = await mountApp()
    host.emit('panel-shown')
    await settle()
    wrapper.get('footer').element.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
    await vi.advanceTimersByTimeAsync(200)
    expect(host.callsOf('hide_panel')).toHaveLength(0)
    wrapper.element.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
    await vi.advanceTimersByTimeAsync(200)
    expect(host.callsOf('hide_panel')).toHaveLength(1)
    host.emit('panel-shown')
    await settle()
    document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
    await vi.advanceTimersByTimeAsync(200)
    expect(host.callsOf('hide_panel')).toHaveLength(2)
  })

  it('keeps the timer widget mounted behind the settings and returns on "panel-shown"', async () => {
    const wrapper = await mountApp()
    await openSettings(wrapper)
    expect(host.callsOf('preferences')).toHaveLength(2)
    const widget = wrapper.findComponent({ name: 'CompanionWidget' })
    expect(widget.exists()).toBe(true)
    expect((widget.element as HTMLElement).style.display).toBe('none')
    expect(wrapper.text()).toContain('Quorvel 1.4.2')
    host.emit('panel-shown')
    await settle()
    expect(wrapper.findAll('h2').some((h) => h.text() === 'Settings')).toBe(false)
    expect((widget.element as HTMLElement).style.display).toBe('')
  })

  it('stays on the timer view when the preferences cannot be read', async () => {
    const wrapper = await mountApp()
    host.handle('preferences', () => {
      throw 'unavailable'
    })
    await openSettings(wrapper)
    expect(wrapper.findAll('h2').some((h) => h.text() === 'Settings')).toBe(false)
  })

  it('signs out from the tray and from the settings, returning to the timer view', async () => {
    const wrapper = await mountApp()
    await openSettings(wrapper)
    await wrapper.findAll('button').find((b) => b.text() === 'Sign out')!.trigger('click')
    await settle()
    expect(apiCalls('POST /api/auth/logout')).toBe(1)
    expect(wrapper.find('section[aria-label="Sign in"]').exists()).toBe(true)

    await openSettings(wrapper)
    expect(wrapper.findAll('button').some((b) => b.text() === 'Sign out')).toBe(false)
    host.emit('sign-out')
    await settle()
    expect(wrapper.findAll('h2').some((h) => h.text() === 'Settings')).toBe(false)
    expect(apiCalls('POST /api/auth/logout')).toBe(2)
  })

  it('restarts into an update from the settings', async () => {
    host.handle('check_for_updates', () => ({ kind: 'ready', version: '1.5.0' }))
    const wrapper = await mountApp()
    await openSettings(wrapper)
    await wrapper.findAll('button').find((b) => b.text() === 'Check for updates')!.trigger('click')
    await settle()
    await wrapper.findAll('button').find((b) => b.text() === 'Restart now')!.trigger('click')
    expect(host.callsOf('restart_to_update')).toHaveLength(1)
  })

  it('shows "Can\'t reach Quorvel" above the sign-in view when a refresh while signed out fails', async () => {
    service.signedIn = false
    const wrapper = await mountApp()
    service.reachable = false
    host.emit('panel-shown')
    await settle()
    expect(wrapper.find('section[aria-label="Sign in"]').exists()).toBe(true)
    expect(wrapper.text()).toContain("Can't reach Quorvel")
  })
})

describe('boot', () => {
  async function boot() {
    document.body.innerHTML = '<div id="app"></div>'
    vi.resetModules()
    await import('@/main')
    await settle()
    return document.getElementById('app')!
  }
  afterEach(() => {
    const app = document.getElementById('app') as (HTMLElement & { __vue_app__?: { unmount(): void } }) | null
    app?.__vue_app__?.unmount()
  })

  it('draws nothing before "config" answers', async () => {
    let answer!: (config: { origin: string; version: string }) => void
    host.handle('config', () => new Promise((resolve) => (answer = resolve)))
    const root = await boot()
    expect(root.innerHTML).toBe('')
    expect(host.calls.map((call) => call.cmd)).toEqual(['config'])

    answer({ origin: 'https://quorvel.test', version: '1.4.2' })
    await settle()
    expect(root.querySelector('button[aria-label="Open Quorvel"]')).not.toBeNull()
  })

  it('leaves the page empty when "config" fails', async () => {
    host.handle('config', () => {
      throw 'config unavailable'
    })
    const root = await boot()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(root.innerHTML).toBe('')
    expect(host.calls.map((call) => call.cmd)).toEqual(['config'])
  })
})
