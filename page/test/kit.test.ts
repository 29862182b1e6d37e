import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import {
  Alert,
  Button,
  Combobox,
  ComboboxOption,
  ComboboxTargets,
  Field,
  FieldButton,
  IconButton,
  Input,
  LinkChip,
  LiveDot,
  Logo,
  Pencil,
  ProjectDot,
  Skeleton,
  Switch,
} from '@/kit'
import type { PickerSection } from '@/format'

afterEach(() => {
  document.body.innerHTML = ''
})

describe('Field', () => {
  function mountField(props: Record<string, unknown>) {
    return mount(Field, {
      props: { label: 'Description', id: 'desc', ...props },
      slots: { default: () => h(Input) },
    })
  }

  it('shows only the error when both error and help are given, and the control points at it', () => {
    const wrapper = mountField({ error: 'Too long', help: 'Up to 2,000 characters' })
    const error = wrapper.get('#desc-error')
    expect(error.attributes('role')).toBe('alert')
    expect(error.text()).toBe('Too long')
    expect(wrapper.find('#desc-help').exists()).toBe(false)
    const input = wrapper.get('input')
    expect(input.attributes('id')).toBe('desc')
    expect(input.attributes('aria-describedby')).toBe('desc-error')
    expect(input.attributes('aria-invalid')).toBe('true')
    expect(wrapper.get('label').attributes('for')).toBe('desc')
    expect(wrapper.get('label').attributes('id')).toBe('desc-label')
  })

  it.each<[string, Record<string, unknown>, string | undefined, string | undefined]>([
    ['help alone describes the control', { help: 'Shown later' }, 'desc-help', undefined],
    ['invalid alone marks the control without a message', { invalid: true }, undefined, 'true'],
    ['neither leaves the control plain', {}, undefined, undefined],
  ])('%s', (_name, props, describedBy, invalid) => {
    const wrapper = mountField(props)
    const input = wrapper.get('input')
    expect(input.attributes('aria-describedby')).toBe(describedBy)
    expect(input.attributes('aria-invalid')).toBe(invalid)
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
  })

  it('as a group labels and describes the column, with a span for the label', () => {
    const wrapper = mount(Field, {
      props: { label: 'Shortcuts', id: 'keys', group: true, help: 'Everywhere' },
      slots: { default: () => h('div') },
    })
    const root = wrapper.get('[role="group"]')
    expect(root.attributes('aria-labelledby')).toBe('keys-label')
    expect(root.attributes('aria-describedby')).toBe('keys-help')
    expect(wrapper.get('#keys-label').element.tagName).toBe('SPAN')
  })

  it('wires a FieldButton to the label and its own content', () => {
    const wrapper = mount(Field, {
      props: { label: 'Project', id: 'proj', error: 'Pick one' },
      slots: { default: () => h(FieldButton, null, { default: () => 'No project' }) },
    })
    const button = wrapper.get('button')
    const [labelId, contentId] = button.attributes('aria-labelledby')!.split(' ')
    expect(labelId).toBe('proj-label')
    expect(wrapper.get(`#${contentId}`).text()).toBe('No project')
    expect(button.attributes('aria-describedby')).toBe('proj-error')
    expect(button.attributes('aria-invalid')).toBe('true')
    expect(button.attributes('type')).toBe('button')
  })

  it('an Input works without a field and binds its value both ways', async () => {
    const value = ref('abc')
    const wrapper = mount(() => h(Input, { modelValue: value.value, 'onUpdate:modelValue': (v: string) => (value.value = v) }))
    const input = wrapper.get('input')
    expect((input.element as HTMLInputElement).value).toBe('abc')
    expect(input.attributes('aria-invalid')).toBeUndefined()
    await input.setValue('xyz')
    expect(value.value).toBe('xyz')
  })
})

describe('IconButton', () => {
  it.each<[boolean | undefined, string | undefined]>([
    [undefined, undefined],
    [false, 'false'],
    [true, 'true'],
  ])('pressed %s gives aria-pressed %s', (pressed, attribute) => {
    const props = pressed === undefined ? {} : { pressed }
    const wrapper = mount(IconButton, { props: { icon: Pencil, label: 'Rename', ...props } })
    const button = wrapper.get('button')
    expect(button.attributes('aria-pressed')).toBe(attribute)
    expect(button.attributes('aria-label')).toBe('Rename')
    expect(button.attributes('type')).toBe('button')
  })

  it('passes other attributes and listeners to the button', async () => {
    const onClick = vi.fn()
    const wrapper = mount(IconButton, {
      props: { icon: Pencil, label: 'Rename', shortcut: '⌃R' },
      attrs: { onClick, 'data-row': 'open', disabled: false },
    })
    const button = wrapper.get('button')
    expect(button.attributes('data-row')).toBe('open')
    expect(button.attributes('aria-keyshortcuts')).toBe('⌃R')
    await button.trigger('click')
    expect(onClick).toHaveBeenCalledOnce()
  })
})

describe('Button', () => {
  it('can still be clicked while busy; only aria-busy and the cursor change', async () => {
    const onClick = vi.fn()
    const wrapper = mount(Button, { props: { busy: true }, attrs: { onClick }, slots: { default: () => 'Stop' } })
    const button = wrapper.get('button')
    expect(button.attributes('aria-busy')).toBe('true')
    expect(button.attributes('disabled')).toBeUndefined()
    expect(button.classes()).toContain('cursor-progress')
    expect(button.text()).toBe('Stop')
    await button.trigger('click')
    expect(onClick).toHaveBeenCalledOnce()

    await wrapper.setProps({ busy: false })
    expect(button.attributes('aria-busy')).toBeUndefined()
  })

  it.each<[Record<string, unknown>, string, string | undefined]>([
    [{}, 'BUTTON', 'button'],
    [{ as: 'a' }, 'A', undefined],
  ])('with %j renders %s with type %s', (props, tag, type) => {
    const wrapper = mount(Button, { props, slots: { default: () => 'Go' } })
    expect(wrapper.element.tagName).toBe(tag)
    expect(wrapper.attributes('type')).toBe(type)
  })

  it('as its child merges into the one child element without a type', () => {
    const wrapper = mount(Button, {
      props: { asChild: true, variant: 'secondary' },
      slots: { default: () => h('a', { href: 'https://app.quorvel.test/app' }, 'Open') },
    })
    expect(wrapper.element.tagName).toBe('A')
    expect(wrapper.attributes('type')).toBeUndefined()
    expect(wrapper.attributes('href')).toBe('https://app.quorvel.test/app')
    expect(wrapper.classes()).toContain('bg-surface')
  })
})

describe('Combobox', () => {
  const sections: PickerSection[] = [
    {
      key: 'none',
      options: [{ value: 'none', kind: 'none', target: { projectId: null, taskId: null }, label: 'No project', color: null }],
    },
    {
      key: 'c:c1',
      label: 'NASA',
      options: [
        { value: 'p:p1', kind: 'project', target: { projectId: 'p1', taskId: null }, label: 'Apollo', color: '#00f' },
        {
          value: 't:p1:t1',
          kind: 'task',
          target: { projectId: 'p1', taskId: 't1' },
          label: 'Design',
          color: '#00f',
          inset: true,
        },
      ],
    },
  ]

  const Harness = defineComponent({
    props: { initial: { type: String, default: 'p:p1' } },
    setup(props) {
      const selected = ref<unknown>(props.initial)
      const open = ref(false)
      const search = ref('')
      return { selected, open, search }
    },
    render() {
      return h(
        Combobox,
        {
          label: 'Search projects and tasks',
          modelValue: this.selected as string,
          'onUpdate:modelValue': (v: unknown) => (this.selected = v),
          open: this.open,
          'onUpdate:open': (v: boolean) => (this.open = v),
          search: this.search,
          'onUpdate:search': (v: string) => (this.search = v),
        },
        {
          trigger: () => h('button', { type: 'button', id: 'trigger' }, 'Pick'),
          default: () => h(ComboboxTargets, { sections }),
        },
      )
    },
  })

  async function settle() {
    await flushPromises()
    await nextTick()
  }

  function options() {
    return [...document.body.querySelectorAll<HTMLElement>('[role="option"]')]
  }

  it('opens with an empty search, even if text was left from last time', async () => {
    const wrapper = mount(Harness, { attachTo: document.body })
    wrapper.vm.search = 'left over'
    await wrapper.get('#trigger').trigger('click')
    await settle()
    expect(wrapper.vm.open).toBe(true)
    expect(wrapper.vm.search).toBe('')
    const input = document.body.querySelector<HTMLInputElement>('input[role="combobox"]')!
    expect(input.getAttribute('aria-label')).toBe('Search projects and tasks')
    expect(input.getAttribute('placeholder')).toBe('Search projects and tasks')
    expect(input.getAttribute('aria-expanded')).toBe('true')
    expect(input.getAttribute('aria-autocomplete')).toBe('list')
    const list = document.body.querySelector('[role="listbox"]')!
    expect(input.getAttribute('aria-controls')).toBe(list.id)
    expect(list.getAttribute('aria-label')).toBe('Search projects and tasks')
    expect(options().map((o) => o.textContent?.trim())).toEqual(['No project', 'Apollo', 'Design'])
    wrapper.unmount()
  })

  it('choosing an option selects it, closes and empties the search again', async () => {
    const wrapper = mount(Harness, { attachTo: document.body })
    await wrapper.get('#trigger').trigger('click')
    await settle()
    const input = document.body.querySelector<HTMLInputElement>('input[role="combobox"]')!
    input.value = 'des'
    input.dispatchEvent(new Event('input'))
    await settle()
    expect(wrapper.vm.search).toBe('des')

    options()[2]!.click()
    await settle()
    expect(wrapper.vm.selected).toBe('t:p1:t1')
    expect(wrapper.vm.open).toBe(false)
    expect(wrapper.vm.search).toBe('')
    wrapper.unmount()
  })

  it('choosing the selected option closes and keeps the selection', async () => {
    const wrapper = mount(Harness, { attachTo: document.body })
    await wrapper.get('#trigger').trigger('click')
    await settle()
    const selected = options()[1]!
    expect(selected.getAttribute('aria-selected')).toBe('true')
    selected.click()
    await settle()
    expect(wrapper.vm.selected).toBe('p:p1')
    expect(wrapper.vm.open).toBe(false)
    wrapper.unmount()
  })

  it('an option passes on the select event', async () => {
    const onSelect = vi.fn()
    const wrapper = mount(
      defineComponent({
        setup: () => () =>
          h(
            Combobox,
            { label: 'Pick', open: true },
            {
              trigger: () => h('button', { type: 'button' }, 'Pick'),
              default: () => h(ComboboxOption, { value: 'a', action: true, onSelect }, { default: () => 'Add' }),
            },
          ),
      }),
      { attachTo: document.body },
    )
    await settle()
    options()[0]!.click()
    await settle()
    expect(onSelect).toHaveBeenCalledOnce()
    wrapper.unmount()
  })
})

describe('LinkChip', () => {
  it.each<[Record<string, unknown>, string, string | null]>([
    [{ url: 'https://github.com/acme/app/issues/42', provider: 'GITHUB', key: 'acme/app#42', title: 'Fix it' }, 'acme/app#42', 'Fix it'],
    [{ url: 'https://tracker.example.com/browse/X-1', provider: 'OTHER', key: null, title: null }, 'tracker.example.com', null],
    [{ url: 'not a url', provider: 'OTHER', key: null, title: 'Odd' }, 'not a url', 'Odd'],
  ])('shows key, else host, else the URL itself', (link, keyText, title) => {
    const wrapper = mount(LinkChip, { props: { link: link as never } })
    const anchor = wrapper.get('a')
    const spans = anchor.findAll('span')
    expect(spans[0]!.text()).toBe(keyText)
    expect(spans[1]?.text() ?? null).toBe(title)
    expect(anchor.attributes('target')).toBe('_blank')
    expect(anchor.attributes('rel')).toBe('noopener noreferrer')
    expect(anchor.attributes('title')).toBe(link.url)
  })

  it('hides the title when bare and only links to web pages', () => {
    const bare = mount(LinkChip, {
      props: { bare: true, link: { url: 'https://x.test/1', provider: 'JIRA', key: 'X-1', title: 'Title' } },
    })
    expect(bare.get('a').findAll('span')).toHaveLength(1)
    expect(bare.get('a').attributes('href')).toBe('https://x.test/1')
    const script = mount(LinkChip, {
      props: { link: { url: 'javascript:alert(1)', provider: 'OTHER', key: 'k', title: null } },
    })
    expect(script.get('a').attributes('href')).toBeUndefined()
  })
})

describe('Switch', () => {
  it('binds its value, names itself by its label and points at its description', async () => {
    const value = ref(false)
    const wrapper = mount(() =>
      h(Switch, {
        label: 'Launch at login',
        description: 'Quorvel starts when you log in.',
        modelValue: value.value,
        'onUpdate:modelValue': (v: boolean) => (value.value = v),
      }),
    )
    const control = wrapper.get('[role="switch"]')
    const label = wrapper.get('label')
    expect(label.attributes('for')).toBe(control.attributes('id'))
    expect(control.attributes('aria-describedby')).toBe(`${control.attributes('id')}-description`)
    expect(wrapper.get(`#${control.attributes('aria-describedby')}`).text()).toBe('Quorvel starts when you log in.')
    expect(control.attributes('aria-checked')).toBe('false')
    await control.trigger('click')
    expect(value.value).toBe(true)
    await nextTick()
    expect(control.attributes('aria-checked')).toBe('true')
  })
})

describe('Alert and Logo', () => {
  it('an Alert shows its text and actions only when given', () => {
    const plain = mount(Alert, { props: { title: 'Heads up' } })
    expect(plain.findAll('p')).toHaveLength(1)
    const full = mount(Alert, {
      props: { title: 'Quorvel 1.1 is ready', tone: 'info' },
      slots: { default: () => 'It installs when Quorvel restarts.', actions: () => h('button', 'Restart now') },
    })
    expect(full.text()).toContain('It installs when Quorvel restarts.')
    expect(full.get('button').text()).toBe('Restart now')
  })

  it.each<[Record<string, boolean>, string]>([
    [{}, '0 0 2451 668'],
    [{ mark: true }, '0 0 668 668'],
    [{ wordmark: true }, '748 162 1703 344'],
  ])('Logo %j uses view box %s and is named Quorvel', (props, viewBox) => {
    const svg = mount(Logo, { props }).get('svg')
    expect(svg.attributes('viewBox')).toBe(viewBox)
    expect(svg.attributes('role')).toBe('img')
    expect(svg.attributes('aria-label')).toBe('Quorvel')
  })

  it('the monochrome mark follows the text colour with its part opacities', () => {
    const parts = mount(Logo, { props: { mark: true, monochrome: true } }).findAll('g > *')
    expect(parts.map((part) => part.classes())).toEqual(Array(4).fill(['fill-current']))
    expect(parts.map((part) => part.attributes('fill-opacity'))).toEqual([undefined, undefined, '0.5', '0.78'])
  })
})

describe('pulse', () => {
  // The fade the design asks for, worked out here on its own: CSS's ease-in-out,
  // cubic-bezier(.42, 0, .58, 1), from full opacity down to 0.3 over the first half of a 1.6 s
  // period and back up over the second, in one phase for the whole page from its time origin.
  const PERIOD_MS = 1600
  const HOLD_MS = 160 // the longest a value may stand before the next one shows
  function easeInOut(progress: number): number {
    let low = 0
    let high = 1
    for (let i = 0; i < 50; i++) {
      const t = (low + high) / 2
      const x = 3 * (1 - t) ** 2 * t * 0.42 + 3 * (1 - t) * t ** 2 * 0.58 + t ** 3
      if (x < progress) low = t
      else high = t
    }
    const t = (low + high) / 2
    return 3 * (1 - t) * t ** 2 + t ** 3
  }
  function fade(ms: number): number {
    const at = ms % PERIOD_MS
    const half = PERIOD_MS / 2
    return at < half ? 1 - 0.7 * easeInOut(at / half) : 0.3 + 0.7 * easeInOut((at - half) / half)
  }
  /** True when the fade showed this opacity (to two places) at some moment of the last hold. */
  function heldFromFade(opacity: string, now = performance.now()): boolean {
    if (opacity === '') return false
    for (let at = Math.max(0, now - HOLD_MS); at <= now; at += 1)
      if (Math.abs(fade(at) - Number(opacity)) <= 0.005) return true
    return false
  }

  let reduce = false
  const mediaListeners = new Set<() => void>()
  let visibilityListeners = 0

  function fakeDocument() {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance', 'Date'] })
    let visibility: DocumentVisibilityState = 'visible'
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
    vi.spyOn(window, 'matchMedia').mockImplementation(
      () =>
        ({
          get matches() {
            return reduce
          },
          addEventListener: (_: string, listener: () => void) => mediaListeners.add(listener),
          removeEventListener: (_: string, listener: () => void) => mediaListeners.delete(listener),
        }) as unknown as MediaQueryList,
    )
    const add = document.addEventListener.bind(document)
    const remove = document.removeEventListener.bind(document)
    vi.spyOn(document, 'addEventListener').mockImplementation((type, listener, options) => {
      if (type === 'visibilitychange') visibilityListeners += 1
      add(type, listener, options)
    })
    vi.spyOn(document, 'removeEventListener').mockImplementation((type, listener, options) => {
      if (type === 'visibilitychange') visibilityListeners -= 1
      remove(type, listener, options)
    })
    return {
      becomes(state: DocumentVisibilityState) {
        visibility = state
        document.dispatchEvent(new Event('visibilitychange'))
      },
      reduceMotion(on: boolean) {
        reduce = on
        for (const listener of [...mediaListeners]) listener()
      },
    }
  }

  function setup() {
    const fake = fakeDocument()
    const wrapper = mount(
      defineComponent({
        setup: () => () => [h(LiveDot), h(ProjectDot, { pulse: true }), h(ProjectDot), h(Skeleton)],
      }),
      { attachTo: document.body },
    )
    const [live, projectPulse, projectStill, skeleton] = wrapper.element.parentElement!.querySelectorAll('span, div[aria-hidden]')
    const opacities = () => [live, projectPulse, skeleton].map((element) => (element as HTMLElement).style.opacity)
    return { ...fake, wrapper, opacities, still: () => (projectStill as HTMLElement).style.opacity }
  }

  afterEach(() => {
    reduce = false
    mediaListeners.clear()
    visibilityListeners = 0
    vi.restoreAllMocks()
    vi.useRealTimers()
  })

  it('holds the 1.6 s ease-in-out fade to 0.3 and back on every pulsing element together, and rests while hidden', async () => {
    const { wrapper, opacities, still, becomes } = setup()
    const seen: number[] = []
    let changedAt = performance.now()
    while (performance.now() < 2 * PERIOD_MS) {
      await vi.advanceTimersToNextTimerAsync()
      const now = performance.now()
      const [shown, ...others] = opacities()
      expect(others).toEqual([shown, shown])
      // A value is first shown when its step begins, so it is the fade of that moment.
      expect(Math.abs(fade(now) - Number(shown)), `${shown} at ${now} ms`).toBeLessThanOrEqual(0.005)
      expect(now - changedAt).toBeLessThanOrEqual(HOLD_MS)
      changedAt = now
      seen.push(Number(shown))
    }
    expect(Math.min(...seen)).toBeCloseTo(0.3, 2)
    expect(Math.max(...seen)).toBeCloseTo(1, 2)
    expect(still()).toBe('')

    becomes('hidden')
    expect(opacities()).toEqual(['', '', ''])
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(PERIOD_MS + 487)
    becomes('visible')
    const [shown, ...others] = opacities()
    expect(others).toEqual([shown, shown])
    expect(heldFromFade(shown!)).toBe(true)

    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('turns on and off on a mounted dot, and its timer and listeners go with the last pulsing element', async () => {
    const { becomes } = fakeDocument()
    const pulse = ref(false)
    const wrapper = mount(defineComponent({ setup: () => () => h(ProjectDot, { pulse: pulse.value }) }), {
      attachTo: document.body,
    })
    const opacity = () => (wrapper.element as HTMLElement).style.opacity
    const listeners = () => [mediaListeners.size, visibilityListeners, vi.getTimerCount()]
    expect(opacity()).toBe('')
    expect(listeners()).toEqual([0, 0, 0])

    await vi.advanceTimersByTimeAsync(250)
    pulse.value = true
    await nextTick()
    expect(heldFromFade(opacity())).toBe(true)
    expect(listeners()).toEqual([1, 1, 1])
    const first = opacity()
    await vi.advanceTimersByTimeAsync(HOLD_MS)
    expect(opacity()).not.toBe(first)
    expect(heldFromFade(opacity())).toBe(true)

    pulse.value = false
    await nextTick()
    expect(opacity()).toBe('')
    expect(listeners()).toEqual([0, 0, 0])
    becomes('hidden')
    becomes('visible')
    expect(opacity()).toBe('')

    pulse.value = true
    await nextTick()
    expect(heldFromFade(opacity())).toBe(true)
    expect(listeners()).toEqual([1, 1, 1])
    wrapper.unmount()
    expect(listeners()).toEqual([0, 0, 0])
  })

  it('does not pulse while reduced motion is asked for, and starts when it no longer is', async () => {
    reduce = true
    const { opacities, reduceMotion } = setup()
    await vi.advanceTimersByTimeAsync(PERIOD_MS)
    expect(opacities()).toEqual(['', '', ''])
    expect(vi.getTimerCount()).toBe(0)
    reduceMotion(false)
    const [shown, ...others] = opacities()
    expect(others).toEqual([shown, shown])
    expect(heldFromFade(shown!)).toBe(true)
    reduceMotion(true)
    expect(opacities()).toEqual(['', '', ''])
    expect(vi.getTimerCount()).toBe(0)
  })
})
