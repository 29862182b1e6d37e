import { getCurrentScope, onScopeDispose, ref, shallowRef } from 'vue'
import { type CompanionApi, type ErrorMessage, codeSchema, emailSchema, errorMessage, toApiError } from '@/api'

export const CODE_LENGTH = 6
export const RESEND_COOLDOWN_SEC = 45
export const SAMPLE_EMAIL = 'name@example.com'

export const EMAIL_MESSAGE = `Enter an e-mail address like ${SAMPLE_EMAIL}.`
export const CODE_MESSAGE = `Enter all ${CODE_LENGTH} digits from the e-mail.`
export const WRONG_CODE_MESSAGE = "That code isn't right. Check the newest e-mail from Quorvel and try again."

/** Verification failures after which the code cannot be used any more. */
export const NEW_CODE_CODES: ReadonlySet<string> = new Set(['OTP_EXPIRED', 'OTP_TOO_MANY_ATTEMPTS'])

export type SignInStep = 'email' | 'code'

type SignInApi = Pick<CompanionApi, 'requestCode' | 'verifyCode'>

export function useCodeSignIn(api: SignInApi, client: string, onSignedIn: () => void | Promise<void>) {
  const step = ref<SignInStep>('email')
  const email = ref('')
  const code = ref('')
  const emailError = ref<string | null>(null)
  const codeError = ref<string | null>(null)
  const notice = shallowRef<ErrorMessage | null>(null)
  const needsNewCode = ref(false)
  const busy = ref(false)
  const cooldown = ref(0)
  let countdown: ReturnType<typeof setInterval> | undefined

  function stopCooldown() {
    if (countdown !== undefined) clearInterval(countdown)
    countdown = undefined
  }

  function startCooldown() {
    stopCooldown()
    cooldown.value = RESEND_COOLDOWN_SEC
    countdown = setInterval(() => {
      cooldown.value -= 1
      if (cooldown.value <= 0) {
        cooldown.value = 0
        stopCooldown()
      }
    }, 1000)
  }

  async function requestCode(): Promise<boolean> {
    if (busy.value) return false
    const address = emailSchema.safeParse(email.value)
    if (!address.success) {
      emailError.value = EMAIL_MESSAGE
      return false
    }
    busy.value = true
    emailError.value = null
    notice.value = null
    try {
      await api.requestCode(address.data)
      email.value = address.data
      code.value = ''
      codeError.value = null
      needsNewCode.value = false
      step.value = 'code'
      startCooldown()
      return true
    } catch (error) {
      const errorCode = toApiError(error).code
      if (errorCode !== 'VALIDATION_FAILED') notice.value = errorMessage(errorCode)
      else if (step.value === 'email') emailError.value = EMAIL_MESSAGE
      // The table's body speaks of descriptions; on a resend the address is what was refused.
      else notice.value = { ...errorMessage(errorCode), body: EMAIL_MESSAGE }
      return false
    } finally {
      busy.value = false
    }
  }

  async function verify(): Promise<void> {
    if (busy.value || needsNewCode.value) return
    const address = emailSchema.safeParse(email.value)
    const digits = codeSchema.safeParse(code.value)
    if (!address.success || !digits.success) {
      codeError.value = CODE_MESSAGE
      return
    }
    busy.value = true
    codeError.value = null
    notice.value = null
    try {
      await api.verifyCode(address.data, digits.data, client)
    } catch (error) {
      const errorCode = toApiError(error).code
      if (errorCode === 'OTP_INVALID') {
        codeError.value = WRONG_CODE_MESSAGE
        code.value = ''
      } else {
        notice.value = errorMessage(errorCode)
        needsNewCode.value = NEW_CODE_CODES.has(errorCode)
      }
      busy.value = false
      return
    }
    busy.value = false
    await onSignedIn()
  }

  function changeEmail() {
    step.value = 'email'
    notice.value = null
    codeError.value = null
  }

  if (getCurrentScope()) onScopeDispose(stopCooldown)

  return {
    step,
    email,
    code,
    emailError,
    codeError,
    notice,
    needsNewCode,
    busy,
    cooldown,
    requestCode,
    verify,
    changeEmail,
    dispose: stopCooldown,
  }
}

export type CodeSignInState = ReturnType<typeof useCodeSignIn>
