import { type VueWrapper, mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import type { GoogleSignIn as GoogleOperations } from '@/host'
import { Field } from '@/kit'
import CodeSignIn from '@/signin/CodeSignIn.vue'
import OtpInput from '@/signin/OtpInput.vue'
import { EMAIL_MESSAGE, WRONG_CODE_MESSAGE } from '@/signin/useCodeSignIn'
import { apiError, createFakeApi, deferred } from './companionFixture'
import { settle, unmountedAfterEach } from './mounting'

const mounted = unmountedAfterEach()

beforeEach(() => {
  vi.useFakeTimers()
})

function cells(): HTMLInputElement[] {
  return [...document.querySelectorAll<HTMLInputElement>('input[aria-label^="Digit"]')]
}

function typeDigit(cell: HTMLInputElement, digit: string) {
  cell.focus()
  cell.value = digit
  cell.dispatchEvent(new InputEvent('input', { data: digit, bubbles: true }))
}

function paste(cell: HTMLInputElement, text: string) {
  cell.focus()
  const data = new DataTransfer()
  data.setData('text', text)
  cell.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))
}

async function typeCode(code: string) {
  for (const [index, digit] of [...code].entries()) {
    typeDigit(cells()[index]!, digit)
    await nextTick()
  }
  await settle()
}

function fakeGoogle() {
  const start = deferred<{ code: string }>()
  const finish = deferred<void>()
  const google = {
    start: vi.fn(() => start.promise),
    finish: vi.fn(() => finish.promise),
    cancel: vi.fn(async () => undefined),
  } satisfies GoogleOperations
  return { google, start, finish }
}

async function mountSignIn(options: { google?: GoogleOperations } = {}) {
  const { api } = createFakeApi({ signedIn: false })
  const wrapper = mount(CodeSignIn, {
    props: { api, client: 'desktop', google: options.google },
    attachTo: document.body,
  })
  mounted.push(wrapper)
  await settle()
  return { wrapper, api }
}

const button = (wrapper: VueWrapper, text: string | RegExp) =>
  wrapper.findAll('button').find((b) => (typeof text === 'string' ? b.text() === text : text.test(b.text())))!

async function sendCode(wrapper: VueWrapper, address = 'ada@example.com') {
  await wrapper.get('input[name="email"]').setValue(address)
  await wrapper.get('form').trigger('submit')
  await settle()
}

describe('e-mail step', () => {
  it('sends the address trimmed and in lower case and shows it that way', async () => {
    const { wrapper, api } = await mountSignIn()
    expect(wrapper.get('h2').text()).toBe('Sign in to Quorvel')
    await sendCode(wrapper, '  Ada.Lovelace@Example.COM ')
    expect(api.requestCode).toHaveBeenCalledWith('ada.lovelace@example.com')
    expect(wrapper.get('h2').text()).toBe('Check your inbox')
    expect(wrapper.get('header p').text()).toBe('Enter the 6-digit code sent to ada.lovelace@example.com')
    expect(wrapper.get('header p span').text()).toBe('ada.lovelace@example.com')
    expect(document.activeElement).toBe(cells()[0])
    await button(wrapper, 'Change e-mail').trigger('click')
    await settle()
    expect((wrapper.get('input[name="email"]').element as HTMLInputElement).value).toBe('ada.lovelace@example.com')
    expect(document.activeElement).toBe(wrapper.get('#companion-email').element)
  })

  it('refuses an address of 255 characters without sending', async () => {
    const { wrapper, api } = await mountSignIn()
    await sendCode(wrapper, 'a'.repeat(243) + '@example.com')
    expect(api.requestCode).not.toHaveBeenCalled()
    expect(wrapper.get('#companion-email-error').text()).toBe(EMAIL_MESSAGE)
    expect(document.activeElement).toBe(wrapper.get('#companion-email').element)
  })

  it.each([
    ['VALIDATION_FAILED', 'email', EMAIL_MESSAGE],
    ['OTP_RATE_LIMITED', 'notice', "You've asked for 3 codes in 15 minutes"],
    ['NETWORK_ERROR', 'notice', "Can't reach Quorvel"],
  ])('shows a refused code request with %s as its %s', async (code, place, text) => {
    const { wrapper, api } = await mountSignIn()
    api.requestCode.mockRejectedValueOnce(apiError(code === 'NETWORK_ERROR' ? 0 : 400, code))
    await sendCode(wrapper)
    const shown = place === 'email' ? wrapper.get('#companion-email-error') : wrapper.get('[role="alert"]')
    expect(shown.text()).toContain(text)
    expect(wrapper.get('h2').text()).toBe('Sign in to Quorvel')
  })
})

describe('code step', () => {
  it('counts the resend link down from 0:45', async () => {
    const { wrapper } = await mountSignIn()
    await sendCode(wrapper)
    const resend = () => wrapper.findAll('button').at(-1)!
    expect(resend().text()).toBe('Send a new code in 0:45')
    expect(resend().attributes('disabled')).toBeDefined()
    await vi.advanceTimersByTimeAsync(36_000)
    expect(resend().text()).toBe('Send a new code in 0:09')
    await vi.advanceTimersByTimeAsync(9_000)
    expect(resend().text()).toBe('Send a new code')
    expect(resend().attributes('disabled')).toBeUndefined()
  })

  it('verifies a pasted code with a blank once', async () => {
    const { wrapper, api } = await mountSignIn()
    await sendCode(wrapper)
    paste(cells()[0]!, '123 456')
    await settle()
    expect(cells().map((cell) => cell.value)).toEqual(['1', '2', '3', '4', '5', '6'])
    expect(api.verifyCode).toHaveBeenCalledTimes(1)
    expect(api.verifyCode).toHaveBeenCalledWith('ada@example.com', '123456', 'desktop')
    expect(wrapper.emitted('signedIn')).toHaveLength(1)
  })

  it('empties the cells after "OTP_INVALID" and verifies the same code typed again', async () => {
    const { wrapper, api } = await mountSignIn()
    await sendCode(wrapper)
    api.verifyCode.mockRejectedValueOnce(apiError(400, 'OTP_INVALID'))
    await typeCode('654321')
    expect(api.verifyCode).toHaveBeenCalledTimes(1)
    expect(wrapper.get('#companion-code-error').text()).toBe(WRONG_CODE_MESSAGE)
    expect(cells().map((cell) => cell.value)).toEqual(['', '', '', '', '', ''])
    expect(cells().every((cell) => cell.getAttribute('aria-invalid') === 'true')).toBe(true)
    await typeCode('654321')
    expect(api.verifyCode).toHaveBeenCalledTimes(2)
    expect(wrapper.emitted('signedIn')).toHaveLength(1)
  })

  it('ignores Sign in and a second completion while a verification runs', async () => {
    const { wrapper, api } = await mountSignIn()
    await sendCode(wrapper)
    const reply = deferred<undefined>()
    api.verifyCode.mockImplementationOnce(() => reply.promise)
    await typeCode('111111')
    expect(button(wrapper, 'Signing in…').attributes('aria-busy')).toBe('true')
    await wrapper.get('form').trigger('submit')
    typeDigit(cells()[5]!, '2')
    await settle()
    expect(api.verifyCode).toHaveBeenCalledTimes(1)
    reply.resolve(undefined)
    await settle()
  })

  it('needs a new code after "OTP_EXPIRED"; the notice’s resend works during the countdown', async () => {
    const { wrapper, api } = await mountSignIn()
    await sendCode(wrapper)
    await vi.advanceTimersByTimeAsync(10_000)
    api.verifyCode.mockRejectedValueOnce(apiError(400, 'OTP_EXPIRED'))
    await typeCode('222222')
    const notice = wrapper.get('[role="alert"]')
    expect(notice.text()).toContain('This code has expired or was already used')
    expect(cells().every((cell) => cell.disabled)).toBe(true)
    expect(button(wrapper, 'Sign in').attributes('disabled')).toBeDefined()
    await wrapper.get('form').trigger('submit')
    expect(api.verifyCode).toHaveBeenCalledTimes(1)

    expect(button(wrapper, /^Send a new code in 0:35$/)).toBeDefined()
    await button(wrapper, 'Send a new code').trigger('click')
    await settle()
    expect(api.requestCode).toHaveBeenCalledTimes(2)
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    expect(cells().map((cell) => cell.value)).toEqual(['', '', '', '', '', ''])
    expect(cells().some((cell) => cell.disabled)).toBe(false)
    expect(button(wrapper, /^Send a new code in/).text()).toBe('Send a new code in 0:45')
  })

  it('shows a resend refused with "VALIDATION_FAILED" as a notice about the address', async () => {
    const { wrapper, api } = await mountSignIn()
    await sendCode(wrapper)
    await vi.advanceTimersByTimeAsync(45_000)
    api.requestCode.mockRejectedValueOnce(apiError(400, 'VALIDATION_FAILED'))
    await button(wrapper, 'Send a new code').trigger('click')
    await settle()
    expect(api.requestCode).toHaveBeenCalledTimes(2)
    const notice = wrapper.get('[role="alert"]')
    expect(notice.text()).toContain("That couldn't be saved")
    expect(notice.text()).toContain(EMAIL_MESSAGE)
    expect(notice.text()).not.toContain('description')
    expect(wrapper.get('h2').text()).toBe('Check your inbox')
  })

  it('refuses an incomplete code on the page', async () => {
    const { wrapper, api } = await mountSignIn()
    await sendCode(wrapper)
    await typeCode('12')
    await wrapper.get('form').trigger('submit')
    await settle()
    expect(api.verifyCode).not.toHaveBeenCalled()
    expect(wrapper.get('#companion-code-error').text()).toBe('Enter all 6 digits from the e-mail.')
    expect(document.activeElement).toBe(cells()[0])
  })
})

describe('OtpInput', () => {
  const Harness = defineComponent({
    setup() {
      const code = ref('')
      return () =>
        h(Field, { id: 'companion-code', label: '6-digit code' }, () =>
          h(OtpInput, {
            modelValue: code.value,
            'onUpdate:modelValue': (value: string) => (code.value = value),
          }),
        )
    },
  })

  it('labels its cells, gives the first the field’s id and puts the bar before the fourth', async () => {
    const wrapper = mount(Harness, { attachTo: document.body })
    mounted.push(wrapper)
    expect(cells().map((cell) => cell.getAttribute('aria-label'))).toEqual([1, 2, 3, 4, 5, 6].map((n) => `Digit ${n} of 6`))
    expect(cells()[0]!.id).toBe('companion-code')
    expect(cells()[0]!.getAttribute('autocomplete')).toBe('one-time-code')
    expect(wrapper.get('label').attributes('for')).toBe('companion-code')
    const row = cells()[3]!.previousElementSibling!
    expect(row.getAttribute('aria-hidden')).toBe('true')
  })

  it('fills a paste from the focused cell when it is shorter than the code', async () => {
    const wrapper = mount(Harness, { attachTo: document.body })
    mounted.push(wrapper)
    await typeCode('123')
    expect(document.activeElement).toBe(cells()[3])
    paste(cells()[3]!, '45')
    await settle()
    expect(cells().map((cell) => cell.value)).toEqual(['1', '2', '3', '4', '5', ''])
    expect(document.activeElement).toBe(cells()[5])
  })

  it('reports one full code once, and again after a digit is overwritten', async () => {
    const wrapper = mount(Harness, { attachTo: document.body })
    mounted.push(wrapper)
    await typeCode('123456')
    const input = wrapper.findComponent(OtpInput)
    expect(input.emitted('complete')).toEqual([['123456']])
    typeDigit(cells()[5]!, '7')
    await settle()
    expect(input.emitted('complete')).toEqual([['123456'], ['123457']])
  })
})

describe('Google', () => {
  it('is not offered when the providers call fails', async () => {
    const { google } = fakeGoogle()
    const { api } = createFakeApi({ signedIn: false })
    api.providers.mockRejectedValueOnce(apiError(0, 'NETWORK_ERROR'))
    const wrapper = mount(CodeSignIn, { props: { api, client: 'desktop', google }, attachTo: document.body })
    mounted.push(wrapper)
    await settle()
    expect(wrapper.text()).not.toContain('Continue with Google')
    expect(wrapper.text()).not.toContain("Can't reach Quorvel")
  })

  it('disables the e-mail way while active and shows the matching code', async () => {
    const { google, start, finish } = fakeGoogle()
    const { wrapper } = await mountSignIn({ google })
    await button(wrapper, 'Continue with Google').trigger('click')
    expect(wrapper.get('output[aria-label="Matching code"]').text()).toBe('…')
    expect(wrapper.get('input[name="email"]').attributes('disabled')).toBeDefined()
    expect(button(wrapper, 'Send code').attributes('disabled')).toBeDefined()
    start.resolve({ code: 'QX-42' })
    await settle()
    expect(wrapper.get('[role="status"]').text()).toBe(
      'Finish signing in in your browser. Match this code before connecting this computer.',
    )
    expect(wrapper.get('output[aria-label="Matching code"]').text()).toBe('QX-42')
    finish.resolve()
    await settle()
    expect(wrapper.emitted('signedIn')).toHaveLength(1)
    expect(wrapper.get('input[name="email"]').attributes('disabled')).toBeUndefined()
  })

  it.each([
    ['DESKTOP_SIGN_IN_INVALID', 'This sign-in expired or was cancelled. Try again.'],
    ['OAUTH_PROVIDER_DISABLED', 'Google sign-in is not available right now. Use your e-mail below.'],
    ['KEYCHAIN_ERROR', 'Could not finish Google sign-in. Try again or use your e-mail.'],
    ['NETWORK_ERROR', 'Could not finish Google sign-in. Try again or use your e-mail.'],
    ['DESKTOP_SIGN_IN_CANCELLED', null],
  ])('shows a failure with %s', async (reason, text) => {
    const { google, start, finish } = fakeGoogle()
    const { wrapper } = await mountSignIn({ google })
    await button(wrapper, 'Continue with Google').trigger('click')
    start.resolve({ code: 'QX-42' })
    await settle()
    finish.reject(reason)
    await settle()
    const alert = wrapper.findAll('[role="alert"], .bg-danger-subtle')
    if (text === null) expect(alert).toHaveLength(0)
    else {
      expect(wrapper.text()).toContain('Google sign-in could not finish')
      expect(wrapper.text()).toContain(text)
    }
    expect(button(wrapper, 'Continue with Google')).toBeDefined()
    expect(wrapper.get('input[name="email"]').attributes('disabled')).toBeUndefined()
  })

  it('Cancel returns at once; a code that arrives later is not shown and no finish starts', async () => {
    const { google, start } = fakeGoogle()
    const { wrapper } = await mountSignIn({ google })
    await button(wrapper, 'Continue with Google').trigger('click')
    await button(wrapper, 'Cancel').trigger('click')
    await settle()
    expect(google.cancel).toHaveBeenCalledTimes(1)
    expect(button(wrapper, 'Continue with Google')).toBeDefined()
    start.resolve({ code: 'LATE-1' })
    await settle()
    expect(wrapper.text()).not.toContain('LATE-1')
    expect(google.finish).not.toHaveBeenCalled()
    expect(wrapper.text()).not.toContain('Google sign-in could not finish')
  })

  it('cancels natively when the view goes away during a sign-in', async () => {
    const { google, start } = fakeGoogle()
    const { wrapper } = await mountSignIn({ google })
    await button(wrapper, 'Continue with Google').trigger('click')
    start.resolve({ code: 'QX-42' })
    await settle()
    wrapper.unmount()
    mounted.splice(mounted.indexOf(wrapper), 1)
    await settle()
    expect(google.cancel).toHaveBeenCalledTimes(1)
  })
})
