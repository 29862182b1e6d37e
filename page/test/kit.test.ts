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
import { PULSE_PERIOD_MS, PULSE_STEPS } from '@/kit/pulse'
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
  const STEP_MS = PULSE_PERIOD_MS / PULSE_STEPS.length
  let reduce = false
  const mediaListeners = new Set<() => void>()

  function setup() {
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
    const wrapper = mount(
      defineComponent({
        setup: () => () => [h(LiveDot), h(ProjectDot, { pulse: true }), h(ProjectDot), h(Skeleton)],
      }),
      { attachTo: document.body },
    )
    const [live, projectPulse, projectStill, skeleton] = wrapper.element.parentElement!.querySelectorAll('span, div[aria-hidden]')
    const opacities = () => [live, projectPulse, skeleton].map((element) => (element as HTMLElement).style.opacity)
    const expected = () => String(PULSE_STEPS[Math.floor(performance.now() / STEP_MS) % PULSE_STEPS.length])
    return {
      wrapper,
      opacities,
      expected,
      still: () => (projectStill as HTMLElement).style.opacity,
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

  afterEach(() => {
    reduce = false
    mediaListeners.clear()
    vi.restoreAllMocks()
    vi.useRealTimers()
  })

  it('steps every pulsing element together through the 1.6 s fade to 0.3 and back, and rests while hidden', async () => {
    const { wrapper, opacities, expected, still, becomes } = setup()
    await vi.advanceTimersByTimeAsync(STEP_MS / 2) // off the step boundary
    const seen: string[] = []
    for (let i = 0; i < PULSE_STEPS.length; i++) {
      const shown = opacities()
      expect(shown).toEqual([expected(), expected(), expected()])
      seen.push(shown[0]!)
      await vi.advanceTimersByTimeAsync(STEP_MS)
    }
    expect([...seen].sort()).toEqual(PULSE_STEPS.map(String).sort())
    expect(Math.min(...seen.map(Number))).toBe(0.3)
    expect(still()).toBe('')

    becomes('hidden')
    expect(opacities()).toEqual(['', '', ''])
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(10 * STEP_MS + 7)
    becomes('visible')
    expect(opacities()).toEqual([expected(), expected(), expected()])

    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('does not pulse while reduced motion is asked for, and starts when it no longer is', async () => {
    reduce = true
    const { opacities, expected, reduceMotion } = setup()
    await vi.advanceTimersByTimeAsync(PULSE_PERIOD_MS)
    expect(opacities()).toEqual(['', '', ''])
    expect(vi.getTimerCount()).toBe(0)
    reduceMotion(false)
    expect(opacities()).toEqual([expected(), expected(), expected()])
    reduceMotion(true)
    expect(opacities()).toEqual(['', '', ''])
    expect(vi.getTimerCount()).toBe(0)
  })
})
