import { type VueWrapper, flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import type { Preferences } from '@/host'
import DesktopSettings from '@/settings/DesktopSettings.vue'
import { acceleratorFromEvent, formatAccelerator, keyFromCode } from '@/settings/accelerators'
import { type CommandHandler, createFakeHost } from './support'
import { deferred } from './companionFixture'

type Mods = Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>>
const press = (code: string, mods: Mods = {}) => ({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods })

describe('acceleratorFromEvent', () => {
  it.each<[string, ReturnType<typeof press>, string | null]>([
    ['a plain letter', press('KeyK'), null],
    ['Shift with a letter', press('KeyK', { shiftKey: true }), null],
    ['Control with K', press('KeyK', { ctrlKey: true }), 'Control+K'],
    ['Option with Space', press('Space', { altKey: true }), 'Alt+Space'],
    [
      'all four modifiers in table order',
      press('KeyK', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }),
      'Control+Alt+Shift+Command+K',
    ],
    ['Command with a digit', press('Digit5', { metaKey: true }), 'Command+5'],
    ['Control with F20', press('F20', { ctrlKey: true }), 'Control+F20'],
    ['Control with F21', press('F21', { ctrlKey: true }), null],
    ['a modifier alone', press('ControlLeft', { ctrlKey: true }), null],
    ['an arrow key', press('ArrowUp', { ctrlKey: true }), null],
    ['a keypad key', press('Numpad1', { ctrlKey: true }), null],
    ['Escape', press('Escape', { ctrlKey: true }), null],
    ['a backslash', press('Backslash', { altKey: true }), 'Alt+\\'],
    ['a backquote', press('Backquote', { altKey: true }), 'Alt+`'],
    ['a quote', press('Quote', { ctrlKey: true }), "Control+'"],
  ])('%s', (_name, event, accelerator) => {
    expect(acceleratorFromEvent(event)).toBe(accelerator)
  })

  it('takes a held Super key for the meta flag that WebKitGTK leaves out', () => {
    expect(acceleratorFromEvent(press('KeyK'), true)).toBe('Command+K')
    expect(acceleratorFromEvent(press('KeyK', { shiftKey: true }), true)).toBe('Shift+Command+K')
    expect(acceleratorFromEvent(press('KeyK', { metaKey: true }), true)).toBe('Command+K')
    // A browser's event keeps its flags on the prototype, not as own fields.
    expect(acceleratorFromEvent(Object.create(press('KeyK', { ctrlKey: true })), true)).toBe('Control+Command+K')
  })

  it('names the key by its position, whatever the layout', () => {
    // On a French layout the US "A" position types "q"; the code still says KeyA.
    expect(acceleratorFromEvent({ ...press('KeyA', { ctrlKey: true }), key: 'q' } as never)).toBe('Control+A')
  })

  it.each([
    ['Minus', '-'],
    ['Equal', '='],
    ['Comma', ','],
    ['Period', '.'],
    ['Slash', '/'],
    ['Semicolon', ';'],
    ['BracketLeft', '['],
    ['BracketRight', ']'],
    ['Space', 'Space'],
    ['F1', 'F1'],
    ['F0', null],
    ['Digit0', '0'],
  ])('keyFromCode(%s) is %s', (code, key) => {
    expect(keyFromCode(code)).toBe(key)
  })
})

describe('formatAccelerator', () => {
  // GTK's accelerator labels: Shift, Ctrl, Alt, Super in that order, whatever the text's order.
  it.each([
    ['Control+Alt+K', 'Ctrl+Alt+K'],
    ['Control+Space', 'Ctrl+Space'],
    ['Alt+Space', 'Alt+Space'],
    ['Command+Control+K', 'Ctrl+Super+K'],
    ['Control+Alt+Shift+Command+K', 'Shift+Ctrl+Alt+Super+K'],
    ['Alt+\\', 'Alt+Backslash'],
    ['Control+/', 'Ctrl+/'],
    ['Control+Alt+Return', 'Ctrl+Alt+Return'],
    ['', ''],
  ])('%s is shown as "%s"', (text, shown) => {
    expect(formatAccelerator(text)).toBe(shown)
  })
})

const mounted: VueWrapper[] = []
const uninstalls: Array<() => void> = []

afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  for (const uninstall of uninstalls.splice(0)) uninstall()
  document.body.innerHTML = ''
})

async function settle() {
  await flushPromises()
  await nextTick()
}

function mountSettings(preferences: Partial<Preferences> = {}, handlers: Record<string, CommandHandler> = {}, signedIn = true) {
  const host = createFakeHost({
    set_shortcut: () => null,
    set_launch_at_login: () => null,
    check_for_updates: () => ({ kind: 'current' }),
    ...handlers,
  })
  uninstalls.push(host.install())
  const wrapper: VueWrapper = mount(DesktopSettings, {
    props: {
      version: '1.4.2',
      signedIn,
      modelValue: {
        openShortcut: 'Control+Alt+K',
        toggleShortcut: 'Control+Alt+S',
        launchAtLogin: false,
        conflicts: [],
        unbound: [],
        ...preferences,
      },
      'onUpdate:modelValue': (value: Preferences) => wrapper.setProps({ modelValue: value }),
    },
    attachTo: document.body,
  })
  mounted.push(wrapper)
  return { wrapper, host }
}

const model = (wrapper: VueWrapper) => (wrapper.props() as { modelValue: Preferences }).modelValue

function keydown(code: string, init: KeyboardEventInit = {}) {
  const event = new KeyboardEvent('keydown', { code, bubbles: true, cancelable: true, ...init })
  document.body.dispatchEvent(event)
  return event
}

function row(wrapper: VueWrapper, label: string) {
  return wrapper.findAll('section > div.grid').find((block) => block.text().startsWith(label))!
}

describe('DesktopSettings', () => {
  it('captures keys: ignores what cannot be a hot key, sets the first that can', async () => {
    const { wrapper, host } = mountSettings()
    await wrapper.get('button[aria-label="Change the shortcut for Start or stop the timer"]').trigger('click')
    expect(row(wrapper, 'Start or stop the timer').text()).toContain('Press the keys… (Esc cancels)')
    const reachedPage: string[] = []
    const listener = (event: KeyboardEvent) => reachedPage.push(event.code)
    window.addEventListener('keydown', listener)
    for (const [code, init] of [
      ['KeyK', {}],
      ['KeyK', { shiftKey: true }],
      ['ShiftLeft', { shiftKey: true }],
      ['ArrowLeft', { ctrlKey: true }],
      ['F21', { ctrlKey: true }],
    ] as const) {
      expect(keydown(code, init).defaultPrevented).toBe(true)
    }
    await settle()
    expect(host.callsOf('set_shortcut')).toHaveLength(0)
    expect(row(wrapper, 'Start or stop the timer').text()).toContain('Press the keys…')

    keydown('KeyK', { ctrlKey: true })
    await settle()
    window.removeEventListener('keydown', listener)
    expect(reachedPage).toEqual([])
    expect(host.callsOf('set_shortcut').at(-1)?.args).toEqual({ kind: 'toggle', accelerator: 'Control+K' })
    expect(model(wrapper).toggleShortcut).toBe('Control+K')
    expect(row(wrapper, 'Start or stop the timer').get('kbd').text()).toBe('Ctrl+K')
  })

  it('records Super from its own key, as WebKitGTK reports it', async () => {
    for (const code of ['MetaLeft', 'OSRight']) {
      const { wrapper, host } = mountSettings()
      await wrapper.get('button[aria-label="Change the shortcut for Open Quorvel"]').trigger('click')
      expect(keydown(code).defaultPrevented).toBe(true)
      keydown('KeyK')
      await settle()
      expect(host.callsOf('set_shortcut').at(-1)?.args).toEqual({ kind: 'open', accelerator: 'Command+K' })
      expect(row(wrapper, 'Open Quorvel').get('kbd').text()).toBe('Super+K')

      // Let go, Super no longer counts.
      document.body.dispatchEvent(new KeyboardEvent('keyup', { code, bubbles: true }))
      await wrapper.get('button[aria-label="Change the shortcut for Open Quorvel"]').trigger('click')
      keydown('KeyK')
      await settle()
      expect(host.callsOf('set_shortcut')).toHaveLength(1)
      keydown('Escape', { key: 'Escape' })
    }
  })

  it('forgets a Super key let go elsewhere', async () => {
    const { wrapper, host } = mountSettings()
    keydown('MetaLeft')
    window.dispatchEvent(new Event('blur'))
    await wrapper.get('button[aria-label="Change the shortcut for Open Quorvel"]').trigger('click')
    keydown('KeyK')
    keydown('KeyJ', { altKey: true })
    await settle()
    expect(host.callsOf('set_shortcut').map((call) => call.args)).toEqual([{ kind: 'open', accelerator: 'Alt+J' }])
  })

  it('shows the keys that the desktop really bound after a change', async () => {
    const { wrapper } = mountSettings({}, {
      preferences: () => ({
        openShortcut: 'Shift+Command+K',
        toggleShortcut: 'Control+Alt+S',
        launchAtLogin: true,
        conflicts: ['toggle'],
        unbound: [],
      }),
    })
    await wrapper.get('button[aria-label="Change the shortcut for Open Quorvel"]').trigger('click')
    keydown('KeyJ', { ctrlKey: true, altKey: true })
    await settle()
    expect(model(wrapper)).toMatchObject({ openShortcut: 'Shift+Command+K', conflicts: ['toggle'], launchAtLogin: false })
    expect(row(wrapper, 'Open Quorvel').get('kbd').text()).toBe('Shift+Super+K')
    expect(row(wrapper, 'Start or stop the timer').text()).toContain(
      'Another app or the desktop uses Ctrl+Alt+S. Choose other keys.',
    )
  })

  it('says so where the session has no global hot keys', () => {
    const { wrapper } = mountSettings({
      conflicts: ['open', 'toggle'],
      shortcutsUnavailable: 'Global hot keys are not available in this Wayland session.',
    })
    for (const label of ['Open Quorvel', 'Start or stop the timer']) {
      expect(row(wrapper, label).text()).toContain('Global hot keys are not available in this Wayland session.')
      expect(row(wrapper, label).text()).not.toContain('Another app')
    }
    expect(wrapper.text()).not.toContain('They work in every app.')
  })

  it('tells a kind the desktop has not bound from a clash, and promises only keys that fire', async () => {
    const notBound = "The desktop has not bound this shortcut. You can set it in the desktop's shortcut settings."
    const { wrapper } = mountSettings({ unbound: ['toggle'] })
    const toggle = row(wrapper, 'Start or stop the timer')
    expect(toggle.get('p').text()).toBe(notBound)
    expect(toggle.text()).not.toContain('Another app')
    expect(toggle.get('kbd').text()).toBe('Ctrl+Alt+S')
    expect(row(wrapper, 'Open Quorvel').find('p').exists()).toBe(false)
    expect(wrapper.text()).not.toContain('They work in every app.')

    const cases: Array<[string, Partial<Preferences>, boolean]> = [
      ['both fire', {}, true],
      ['one is off, the other fires', { toggleShortcut: null }, true],
      ['both are off', { openShortcut: null, toggleShortcut: null }, false],
      ['one clashes', { conflicts: ['open'] }, false],
      ['one is not bound', { unbound: ['open'] }, false],
    ]
    for (const [name, preferences, promised] of cases) {
      await wrapper.setProps({
        modelValue: { ...model(wrapper), openShortcut: 'Control+Alt+K', toggleShortcut: 'Control+Alt+S', conflicts: [], unbound: [], ...preferences },
      })
      expect(wrapper.text().includes('They work in every app.'), name).toBe(promised)
    }
  })

  it('ends a capture on Escape without a change and without leaving the view', async () => {
    const { wrapper, host } = mountSettings()
    await wrapper.get('button[aria-label="Change the shortcut for Open Quorvel"]').trigger('click')
    const escapes: string[] = []
    const listener = (event: KeyboardEvent) => escapes.push(event.key)
    window.addEventListener('keydown', listener)
    keydown('Escape', { key: 'Escape' })
    await settle()
    expect(escapes).toEqual([])
    expect(row(wrapper, 'Open Quorvel').text()).not.toContain('Press the keys')
    keydown('Escape', { key: 'Escape' })
    window.removeEventListener('keydown', listener)
    expect(escapes).toEqual(['Escape']) // without a capture the page's own Escape handling runs
    expect(host.callsOf('set_shortcut')).toHaveLength(0)
  })

  it('shows a refused change under its row and keeps the old keys', async () => {
    const { wrapper } = mountSettings({}, {
      set_shortcut: () => {
        throw 'The other shortcut uses these keys.'
      },
    })
    await wrapper.get('button[aria-label="Change the shortcut for Start or stop the timer"]').trigger('click')
    keydown('KeyK', { ctrlKey: true, altKey: true })
    await settle()
    const toggle = row(wrapper, 'Start or stop the timer')
    expect(toggle.get('[role="alert"]').text()).toBe('The other shortcut uses these keys.')
    expect(toggle.get('kbd').text()).toBe('Ctrl+Alt+S')
    expect(row(wrapper, 'Open Quorvel').find('[role="alert"]').exists()).toBe(false)
  })

  it('clears a hot-key error as the next change on any row starts', async () => {
    const later = deferred<null>()
    const replies = [
      () => {
        throw 'The other shortcut uses these keys.'
      },
      () => later.promise,
    ]
    const { wrapper } = mountSettings({}, { set_shortcut: () => replies.shift()!() })
    await wrapper.get('button[aria-label="Turn off the shortcut for Start or stop the timer"]').trigger('click')
    await settle()
    expect(row(wrapper, 'Start or stop the timer').get('[role="alert"]').text()).toBe('The other shortcut uses these keys.')

    await wrapper.get('button[aria-label="Turn off the shortcut for Open Quorvel"]').trigger('click')
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    later.resolve(null)
    await settle()
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
  })

  it('shows a conflict only while the row has keys, and drops it after a change', async () => {
    const { wrapper, host } = mountSettings({ conflicts: ['open', 'toggle'], toggleShortcut: null })
    expect(row(wrapper, 'Open Quorvel').text()).toContain('Another app or the desktop uses Ctrl+Alt+K. Choose other keys.')
    const toggle = row(wrapper, 'Start or stop the timer')
    expect(toggle.text()).not.toContain('Another app')
    expect(toggle.text()).toContain('Off')
    expect(toggle.find('button[aria-label="Turn off the shortcut for Start or stop the timer"]').exists()).toBe(false)

    await wrapper.get('button[aria-label="Turn off the shortcut for Open Quorvel"]').trigger('click')
    await settle()
    expect(host.callsOf('set_shortcut').at(-1)?.args).toEqual({ kind: 'open', accelerator: null })
    expect(model(wrapper)).toMatchObject({ openShortcut: null, conflicts: ['toggle'] })
    expect(row(wrapper, 'Open Quorvel').text()).not.toContain('Another app')
    expect(row(wrapper, 'Open Quorvel').text()).toContain('Off')
  })

  it('moves the launch-at-login switch at once and back when the change fails', async () => {
    const refusal = deferred<null>()
    const { wrapper, host } = mountSettings({}, { set_launch_at_login: () => refusal.promise })
    const toggle = wrapper.get('button[role="switch"]')
    expect(wrapper.get(`#${toggle.attributes('aria-describedby')}`).text()).toBe('Quorvel starts when you log in.')
    await toggle.trigger('click')
    expect(model(wrapper).launchAtLogin).toBe(true)
    expect(host.callsOf('set_launch_at_login')[0]?.args).toEqual({ enabled: true })
    refusal.reject('The login item could not be changed')
    await settle()
    expect(model(wrapper).launchAtLogin).toBe(false)
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
  })

  it.each<[string, unknown, string | null]>([
    ['ready', { kind: 'ready', version: '1.5.0' }, 'Quorvel 1.5.0 is ready'],
    ['current', { kind: 'current' }, 'Quorvel is up to date.'],
    ['failed', { kind: 'failed' }, 'The update could not be checked or installed. Try again later.'],
    [
      'failed with its reason',
      { kind: 'failed', reason: 'Installed as a package, the app is updated by the package manager.' },
      'The update could not be checked or installed. Try again later. Installed as a package, the app is updated by the package manager.',
    ],
  ])('shows the update outcome %s', async (_kind, outcome, text) => {
    const reply = deferred<unknown>()
    const { wrapper } = mountSettings({}, { check_for_updates: () => reply.promise })
    const check = () => wrapper.findAll('button').find((b) => /Check/.test(b.text()))!
    await check().trigger('click')
    expect(check().text()).toBe('Checking…')
    expect(check().attributes('aria-busy')).toBe('true')
    reply.resolve(outcome)
    await settle()
    expect(check().text()).toBe('Check for updates')
    expect(wrapper.text()).toContain(text)
  })

  it('restarts into a ready update, and a failing check keeps the last outcome', async () => {
    let answer: () => unknown = () => ({ kind: 'ready', version: '1.5.0' })
    const { wrapper } = mountSettings({}, { check_for_updates: () => answer() })
    const check = () => wrapper.findAll('button').find((b) => b.text() === 'Check for updates')!
    await check().trigger('click')
    await settle()
    answer = () => {
      throw 'unavailable'
    }
    await check().trigger('click')
    await settle()
    expect(wrapper.text()).toContain('Quorvel 1.5.0 is ready')
    await wrapper.findAll('button').find((b) => b.text() === 'Restart now')!.trigger('click')
    expect(wrapper.emitted('restart')).toHaveLength(1)
  })

  it('offers Sign out only while signed in; Back and Sign out emit', async () => {
    const { wrapper } = mountSettings({}, {}, false)
    expect(wrapper.findAll('button').some((b) => b.text() === 'Sign out')).toBe(false)
    await wrapper.setProps({ signedIn: true })
    await wrapper.findAll('button').find((b) => b.text() === 'Sign out')!.trigger('click')
    await wrapper.get('button[aria-label="Back"]').trigger('click')
    expect(wrapper.emitted('signOut')).toHaveLength(1)
    expect(wrapper.emitted('back')).toHaveLength(1)
    expect(wrapper.text()).toContain('Quorvel 1.4.2')
  })
})
