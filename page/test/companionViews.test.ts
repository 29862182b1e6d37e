import { type MountingOptions, type VueWrapper, mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { h, nextTick } from 'vue'
import type { TimeEntry } from '@/api'
import CompanionFooter from '@/companion/CompanionFooter.vue'
import CompanionWidget from '@/companion/CompanionWidget.vue'
import ContinueList from '@/companion/ContinueList.vue'
import RunningTimer from '@/companion/RunningTimer.vue'
import type { DesktopPlatform } from '@/host'
import { formatAccelerator } from '@/settings/accelerators'
import { apiError, createFakeApi, deferred, entry, project, task } from './companionFixture'
import { settle, unmountedAfterEach } from './mounting'

const mounted = unmountedAfterEach()

function fakePlatform() {
  const opened: string[] = []
  const platform: DesktopPlatform = {
    openUrl: async (url) => void opened.push(url),
    timerChanged: () => undefined,
    signIn: {
      kind: 'code',
      client: 'desktop',
      google: { start: async () => ({ code: 'AB-12' }), finish: () => new Promise(() => {}), cancel: async () => undefined },
    },
  }
  return { platform, opened }
}

/** Enter, stamped when the key went down (now, unless made earlier and handled later). */
const enterKey = (init: KeyboardEventInit = {}) =>
  new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init })

/** Lets the page draw a frame. */
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve))

/** Enter handled as the browser does: unless a listener prevents it, it submits the field's form. */
function pressEnter(field: HTMLInputElement, event = enterKey()) {
  field.dispatchEvent(event)
  if (!event.defaultPrevented) field.form?.requestSubmit()
}

const site = project({ id: 'p1', name: 'Site', color: '#ff0000', client: { id: 'c1', name: 'Acme', code: null } })
const design = task({ id: 't1', name: 'Design', projectId: 'p1' })
const siteRef = { name: 'Site', color: '#ff0000', clientName: 'Acme' }

async function mountWidget(data: Parameters<typeof createFakeApi>[0] = {}, global: MountingOptions<unknown>['global'] = {}) {
  const { api, state } = createFakeApi({ projects: [site], tasks: [design], ...data })
  const { platform, opened } = fakePlatform()
  const wrapper = mount(CompanionWidget, {
    props: { api, platform, origin: 'https://quorvel.test', variant: 'panel' },
    slots: { footer: () => h('span', { id: 'footer-slot' }, 'footer') },
    attachTo: document.body,
    global,
  })
  mounted.push(wrapper)
  await settle()
  return { wrapper, api, state, opened, companion: (wrapper.vm as unknown as { companion: any }).companion }
}

describe('CompanionFooter', () => {
  it.each([
    [null, 'No timer shortcut', false],
    ['Control+Alt+S', 'Ctrl+Alt+SStart / stop', true],
  ])('with the toggle key %s reads "%s"', (accelerator, text, hasKeyCap) => {
    const wrapper = mount(CompanionFooter, {
      props: { shortcut: accelerator ? formatAccelerator(accelerator) : null, action: 'Settings' },
    })
    expect(wrapper.text()).toBe(text + 'Settings')
    expect(wrapper.find('kbd').exists()).toBe(hasKeyCap)
    if (hasKeyCap) expect(wrapper.get('kbd').text()).toBe('Ctrl+Alt+S')
  })

  it('emits its action', async () => {
    const wrapper = mount(CompanionFooter, { props: { shortcut: null, action: 'Settings' } })
    await wrapper.get('button').trigger('click')
    expect(wrapper.emitted('action')).toHaveLength(1)
  })
})

describe('RunningTimer', () => {
  function mountTimer(fields: Partial<TimeEntry>, elapsed = 0) {
    return mount(RunningTimer, {
      props: { entry: entry({ id: 'r', running: true, ...fields }), elapsed: () => elapsed, busy: false, compact: true },
    })
  }
  const line = (wrapper: VueWrapper) => wrapper.get('section > div:nth-of-type(2)')

  it('shows an entry without project as "No project" with the default dot and no client', () => {
    const wrapper = mountTimer({ description: 'Mail' })
    expect(line(wrapper).text()).toBe('No project')
    expect(line(wrapper).find('span[aria-hidden="true"]').classes()).toContain('bg-line-strong')
    expect(line(wrapper).findAll('span.text-fg-subtle')).toHaveLength(0)
  })

  it('shows project, task and client', () => {
    const wrapper = mountTimer({ projectId: 'p1', taskId: 't1', project: siteRef, task: { name: 'Design' } })
    const spans = line(wrapper).findAll(':scope > span:not([aria-hidden])')
    expect(spans.map((span) => span.text())).toEqual(['Site · Design', 'Acme'])
  })

  it('counts hours past 99', () => {
    expect(mountTimer({}, 360000).get('[role="timer"]').text()).toBe('100:00:00')
  })

  it('emits rename on leaving the field and on Enter, and resets the text with the entry', async () => {
    const wrapper = mountTimer({ description: 'Mail' })
    const input = wrapper.get('input')
    expect(input.attributes('aria-label')).toBe('Description')
    const early = enterKey() // pressed before the field had the focus
    await input.trigger('focus')
    await input.setValue('Mail and chat')
    input.element.dispatchEvent(enterKey()) // before the field was drawn with the focus
    await nextFrame()
    input.element.dispatchEvent(early)
    input.element.dispatchEvent(enterKey({ repeat: true }))
    expect(wrapper.emitted('rename')).toBeUndefined()
    await input.trigger('keydown', { key: 'Enter' })
    await input.trigger('blur')
    expect(wrapper.emitted('rename')).toEqual([['Mail and chat'], ['Mail and chat']])
    await wrapper.setProps({ entry: entry({ id: 'r2', description: 'Other', running: true }) })
    expect((input.element as HTMLInputElement).value).toBe('Other')
  })

  it('lists its links', () => {
    const wrapper = mountTimer({
      externalLinks: [{ url: 'https://tracker.test/browse/Q-1', provider: 'JIRA', key: 'Q-1', title: 'Crash' }],
    })
    expect(wrapper.get('ul[aria-label="Links"]').findAll('a')).toHaveLength(1)
  })
})

describe('ContinueList', () => {
  it('titles and subtitles rows by what they have', () => {
    const wrapper = mount(ContinueList, {
      props: {
        entries: [
          entry({ id: 'a', projectId: 'p1', taskId: 't1', project: siteRef, task: { name: 'Design' } }),
          entry({ id: 'b', description: 'Inbox zero' }),
          entry({ id: 'c', description: 'Review', projectId: 'p1', taskId: 't1', project: siteRef, task: { name: 'Design' } }),
          entry({ id: 'd', projectId: 'p1', project: siteRef }),
        ],
        format: (seconds: number) => `${seconds}s`,
        disabled: false,
      },
    })
    const rows = wrapper.findAll('li').map((li) => li.findAll('p').map((p) => p.text()))
    expect(rows).toEqual([
      ['Site', 'Design'],
      ['Inbox zero', 'No project'],
      ['Review', 'Site · Design'],
      ['Site', 'Acme'],
    ])
    expect(wrapper.get('section').attributes('aria-labelledby')).toBe(wrapper.get('h3').attributes('id'))
    expect(wrapper.findAll('button').map((b) => b.attributes('aria-label'))[1]).toBe('Continue Inbox zero')
  })

  it('draws nothing without entries', () => {
    const wrapper = mount(ContinueList, { props: { entries: [], format: String, disabled: false } })
    expect(wrapper.html()).toBe('<!--v-if-->')
  })
})

describe('CompanionWidget', () => {
  const startButton = () => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith('Start'))!

  it('shows "Today" and the continue list only when ready, the footer in every phase', async () => {
    const { wrapper, companion } = await mountWidget({ signedIn: false })
    expect(wrapper.find('section[aria-label="Sign in"]').exists()).toBe(true)
    expect(wrapper.find('section[aria-label="Today"]').exists()).toBe(false)
    expect(wrapper.find('#footer-slot').exists()).toBe(true)
    expect(wrapper.find('button[aria-label="Open Quorvel"]').exists()).toBe(true)

    companion.phase = 'loading'
    await nextTick()
    expect(wrapper.get('[aria-label="Loading"]').attributes('aria-busy')).toBe('true')
    expect(wrapper.find('section[aria-label="Today"]').exists()).toBe(false)
    expect(wrapper.find('button[aria-label="Open Quorvel"]').exists()).toBe(true)
  })

  it('shows the unreachable view with the notice above it; "Try again" loads again', async () => {
    const { api, state } = createFakeApi()
    api.status.mockRejectedValueOnce(apiError(0, 'NETWORK_ERROR'))
    const { platform } = fakePlatform()
    const wrapper = mount(CompanionWidget, { props: { api, platform, origin: 'https://quorvel.test' }, attachTo: document.body })
    mounted.push(wrapper)
    await settle()
    expect(wrapper.text()).toContain("Can't reach Quorvel")
    const view = wrapper.get('section[aria-label="Quorvel can\'t be reached"]')
    expect(view.text()).toBe('Try again')
    state.recent = [entry({ id: 'e1', description: 'Mail' })]
    await view.get('button').trigger('click')
    await settle()
    expect(wrapper.find('form[aria-label="Start a timer"]').exists()).toBe(true)
    expect(wrapper.get('section[aria-label="Today"]').text()).toContain('Mail')
  })

  it('reads "Stopping…" only while a stop runs; a resume disables the list but not the Stop text', async () => {
    const { wrapper, api } = await mountWidget({
      timer: entry({ id: 'run', description: 'Write', running: true, elapsedSec: 5 }),
      recent: [entry({ id: 'old', description: 'Old work' })],
    })
    const stopButton = () => wrapper.get('section[aria-label="Running timer"] button')
    const resume = deferred<TimeEntry>()
    api.resume.mockImplementationOnce(() => resume.promise)
    await wrapper.get('button[aria-label="Continue Old work"]').trigger('click')
    expect(stopButton().text()).toBe('Stop')
    expect(wrapper.get('button[aria-label="Continue Old work"]').attributes('disabled')).toBeDefined()
    resume.resolve(entry({ id: 'again', description: 'Old work', running: true, elapsedSec: 0 }))
    await settle()

    const stop = deferred<TimeEntry>()
    api.stop.mockImplementationOnce(() => stop.promise)
    await stopButton().trigger('click')
    expect(stopButton().text()).toBe('Stopping…')
    expect(stopButton().attributes('aria-busy')).toBe('true')
    stop.resolve(entry({ id: 'again' }))
    await settle()
    expect(wrapper.find('form[aria-label="Start a timer"]').exists()).toBe(true)
  })

  it('renders only the digits at a tick of the running time; the day’s total follows when its text changes', async () => {
    vi.useFakeTimers()
    const rendered: string[] = []
    const running = entry({ id: 'run', description: 'Write', running: true, elapsedSec: 58 })
    const { wrapper } = await mountWidget(
      { timer: running, today: [running], todayTotal: 0 },
      {
        mixins: [
          {
            updated(this: { $options: { __name?: string; name?: string } }) {
              rendered.push(this.$options.__name ?? this.$options.name ?? 'anonymous')
            },
          },
        ],
      },
    )
    const digits = () => wrapper.get('[role="timer"]').text()
    const today = () => wrapper.get('section[aria-label="Today"] dd').text()
    expect([digits(), today()]).toEqual(['0:00:58', '0:00'])
    rendered.length = 0
    await vi.advanceTimersByTimeAsync(1000)
    expect([digits(), today()]).toEqual(['0:00:59', '0:00'])
    expect(rendered).toEqual(['Stopwatch'])
    await vi.advanceTimersByTimeAsync(1000)
    expect([digits(), today()]).toEqual(['0:01:00', '0:01'])
  })

  it('keeps the description being typed through a poll, renames on leaving, and follows a rename elsewhere', async () => {
    vi.useFakeTimers()
    const { wrapper, api, state } = await mountWidget({
      timer: entry({ id: 'run', description: 'Write', running: true, elapsedSec: 5 }),
    })
    const input = () => wrapper.get<HTMLInputElement>('input[aria-label="Description"]')
    await input().setValue('Write the report')
    await vi.advanceTimersByTimeAsync(60_000) // the poll brings the same entry as a new object
    expect(api.timer).toHaveBeenCalledTimes(2)
    expect(input().element.value).toBe('Write the report')
    await input().trigger('blur')
    await settle()
    expect(api.update).toHaveBeenCalledWith('run', { description: 'Write the report' })

    state.timer = { ...state.timer!, description: 'Renamed on the web' }
    await vi.advanceTimersByTimeAsync(60_000)
    expect(input().element.value).toBe('Renamed on the web')
  })

  it('starts with the typed description and target; a failed start keeps the form', async () => {
    const { wrapper, api } = await mountWidget()
    const input = wrapper.get('input[aria-label="What are you working on?"]')
    expect(document.activeElement).toBe(input.element)
    await input.setValue('Plan')
    api.start.mockRejectedValueOnce(apiError(400, 'VALIDATION_FAILED'))
    await wrapper.get('form').trigger('submit')
    await settle()
    expect(wrapper.text()).toContain("That couldn't be saved")
    expect((wrapper.get('input[aria-label="What are you working on?"]').element as HTMLInputElement).value).toBe('Plan')
    expect(startButton().getAttribute('type')).toBe('submit')
    await wrapper.get('form').trigger('submit')
    await settle()
    expect(api.start).toHaveBeenLastCalledWith({ description: 'Plan', projectId: null, taskId: null, stopRunning: true })
    expect(wrapper.find('[role="timer"]').exists()).toBe(true)
    expect(wrapper.text()).not.toContain("That couldn't be saved")
  })

  it('offers the picker as a muted chip, lists matches, and closes it on start and on stop', async () => {
    const { wrapper, api } = await mountWidget()
    const chip = wrapper.get('button[aria-label="Project: No project"]')
    expect(chip.text()).toBe('No project')
    expect(chip.classes()).toContain('text-fg-muted')
    await chip.trigger('click')
    await settle()
    const search = document.querySelector<HTMLInputElement>('input[role="combobox"]')!
    search.value = 'nothing here'
    search.dispatchEvent(new Event('input'))
    await settle()
    expect(document.querySelectorAll('[role="option"]')).toHaveLength(0)
    expect(document.body.textContent).toContain('No project or task matches “nothing here”.')

    search.value = 'desi'
    search.dispatchEvent(new Event('input'))
    await settle()
    const option = [...document.querySelectorAll<HTMLElement>('[role="option"]')].find((o) => o.textContent?.trim() === 'Design')!
    option.click()
    await settle()
    const chosen = wrapper.get('button[aria-label="Project: Site, task: Design"]')
    expect(chosen.classes()).toContain('text-fg')
    expect(chosen.text()).toBe('Site · Design')

    await chosen.trigger('click')
    await settle()
    expect(document.querySelector('[role="listbox"]')).not.toBeNull()
    await wrapper.get('form').trigger('submit')
    await settle()
    expect(document.querySelector('[role="listbox"]')).toBeNull()
    expect(api.start).toHaveBeenLastCalledWith({ description: null, projectId: 'p1', taskId: 't1', stopRunning: true })

    await wrapper.get('section[aria-label="Running timer"] button').trigger('click')
    await settle()
    // A new, empty form after the stop.
    expect(wrapper.get('button[aria-label^="Project:"]').attributes('aria-label')).toBe('Project: No project')
  })

  it('closes an open picker when the data reloads into another phase', async () => {
    const { wrapper, companion, state } = await mountWidget()
    await wrapper.get('button[aria-label="Project: No project"]').trigger('click')
    await settle()
    expect(document.querySelector('[role="listbox"]')).not.toBeNull()
    state.signedIn = false
    await companion.load(true)
    await settle()
    expect(document.querySelector('[role="listbox"]')).toBeNull()
  })

  it('opens the web app on the running entry’s start date in the user’s zone', async () => {
    const { wrapper, opened, companion } = await mountWidget({
      settings: { timezone: 'America/New_York', durationFormat: 'HHMM' },
      // 23:30 on the 9th in New York, already the 10th in UTC.
      timer: entry({ id: 'run', running: true, elapsedSec: 60, startAt: '2025-03-10T03:30:00Z' }),
    })
    await wrapper.get('button[aria-label="Open Quorvel"]').trigger('click')
    expect(opened.at(-1)).toBe('https://quorvel.test/app?date=2025-03-09')
    await companion.stop()
    await settle()
    await wrapper.get('button[aria-label="Open Quorvel"]').trigger('click')
    expect(opened.at(-1)).toBe('https://quorvel.test/app')
  })

  it('starts nothing for an Enter pressed after the code’s last digit that comes to the start form', async () => {
    const { wrapper, api, state } = await mountWidget({ signedIn: false })
    await wrapper.get('input[name="email"]').setValue('ada@example.com')
    await wrapper.get('form').trigger('submit')
    await settle()
    state.signedIn = true
    wrapper.findComponent({ name: 'OtpInput' }).vm.$emit('update:modelValue', '123456')
    // Pressed out of habit while the code verifies and the timer view loads; handled once the
    // start form is shown and has the focus.
    const early = enterKey()
    await settle()
    const field = wrapper.get<HTMLInputElement>('input[aria-label="What are you working on?"]').element
    expect(document.activeElement).toBe(field)
    await nextFrame()
    pressEnter(field, early)
    pressEnter(field, enterKey({ repeat: true })) // the same key, held down since
    await settle()
    expect(api.start).not.toHaveBeenCalled()
    expect(wrapper.find('form[aria-label="Start a timer"]').exists()).toBe(true)

    field.value = 'Plan'
    field.dispatchEvent(new Event('input'))
    pressEnter(field)
    await settle()
    expect(api.start).toHaveBeenCalledTimes(1)
    expect(api.start).toHaveBeenLastCalledWith({ description: 'Plan', projectId: null, taskId: null, stopRunning: true })
  })

  it('reloads in the foreground after a sign-in', async () => {
    const { wrapper, api, state } = await mountWidget({ signedIn: false })
    await wrapper.get('input[name="email"]').setValue('ada@example.com')
    await wrapper.get('form').trigger('submit')
    await settle()
    state.signedIn = true
    const cells = wrapper.findAll('input[aria-label^="Digit"]')
    expect(cells).toHaveLength(6)
    await wrapper.get('form').trigger('submit') // nothing typed: refused on the page
    expect(api.verifyCode).not.toHaveBeenCalled()
    // Filling every cell completes the code, which verifies at once.
    wrapper.findComponent({ name: 'OtpInput' }).vm.$emit('update:modelValue', '123456')
    await settle()
    expect(api.verifyCode).toHaveBeenCalledTimes(1)
    expect(api.verifyCode).toHaveBeenCalledWith('ada@example.com', '123456', 'desktop')
    expect(api.status).toHaveBeenCalledTimes(2)
    expect(wrapper.find('form[aria-label="Start a timer"]').exists()).toBe(true)
  })
})
