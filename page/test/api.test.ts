import { describe, expect, it, vi } from 'vitest'
import {
  CompanionApiError,
  ERROR_MESSAGES,
  FALLBACK_ERROR_MESSAGE,
  codeSchema,
  createApiClient,
  createCompanionApi,
  emailSchema,
  errorMessage,
  isSignedOutError,
  toApiError,
  verifyCodeSchema,
  type Transport,
  type TransportRequest,
} from '@/api'
import { createShellFetch } from '@/host'
import { z } from 'zod'
import { createFakeHost } from './support'

const ORIGIN = 'https://app.quorvel.test'

interface Sent {
  url: string
  request: TransportRequest
}

/** A transport that records each request and answers with a status and a body text. */
function recordingTransport(status = 200, body = '{}') {
  const sent: Sent[] = []
  const transport: Transport = async (url, request) => {
    sent.push({ url, request })
    return new Response(status === 204 ? null : body, { status })
  }
  return { sent, transport }
}

describe('endpoint table', () => {
  const { sent, transport } = recordingTransport()
  const api = createCompanionApi(createApiClient({ origin: ORIGIN + '//', fetch: transport, credentials: 'shell' }))

  it.each<[string, () => Promise<unknown>, string, string, unknown]>([
    ['status', () => api.status(), 'GET', '/api/auth/status', undefined],
    ['providers', () => api.providers(), 'GET', '/api/auth/providers', undefined],
    ['requestCode', () => api.requestCode('a@b.co'), 'POST', '/api/auth/otp/request', { email: 'a@b.co' }],
    [
      'verifyCode',
      () => api.verifyCode('a@b.co', '123456', 'desktop'),
      'POST',
      '/api/auth/otp/verify',
      { email: 'a@b.co', code: '123456', client: 'desktop' },
    ],
    ['signOut', () => api.signOut(), 'POST', '/api/auth/logout', undefined],
    ['settings', () => api.settings(), 'GET', '/api/settings', undefined],
    ['projects', () => api.projects(), 'GET', '/api/projects', undefined],
    ['tasks', () => api.tasks(), 'GET', '/api/tasks', undefined],
    ['timer', () => api.timer(), 'GET', '/api/time-entries/timer', undefined],
    ['recent', () => api.recent(), 'GET', '/api/time-entries?pageSize=50', undefined],
    ['day', () => api.day('2025-03-09'), 'GET', '/api/time-entries?date=2025-03-09&pageSize=200', undefined],
    [
      'start',
      () => api.start({ description: 'Write', projectId: 'p1', taskId: null, stopRunning: true }),
      'POST',
      '/api/time-entries/timer/start',
      { description: 'Write', projectId: 'p1', taskId: null, stopRunning: true },
    ],
    ['blank start', () => api.start({ stopRunning: true }), 'POST', '/api/time-entries/timer/start', { stopRunning: true }],
    ['stop', () => api.stop(), 'POST', '/api/time-entries/timer/stop', undefined],
    ['resume', () => api.resume('e 7'), 'POST', '/api/time-entries/e 7/resume', { stopRunning: true }],
    ['update', () => api.update('e7', { description: null }), 'PATCH', '/api/time-entries/e7', { description: null }],
  ])('%s', async (_name, call, method, path, body) => {
    sent.length = 0
    await call()
    expect(sent).toHaveLength(1)
    const { url, request } = sent[0]!
    expect(request.method).toBe(method)
    expect(url).toBe(new URL(ORIGIN + path).toString())
    expect(request.credentials).toBe('omit')
    expect(request.cache).toBe('no-store')
    expect(request.headers.accept).toBe('application/json')
    if (body === undefined) {
      expect(request.body).toBeUndefined()
      expect(request.headers).not.toHaveProperty('content-type')
    } else {
      expect(request.headers['content-type']).toBe('application/json')
      expect(JSON.parse(request.body!)).toEqual(body)
      expect(request.body).toBe(JSON.stringify(body))
    }
  })

  it('keeps the order of the query and drops undefined values', async () => {
    const { sent, transport } = recordingTransport()
    const client = createApiClient({ origin: ORIGIN, fetch: transport })
    await client.get('/api/x', { b: 2, skip: undefined, a: 'x y', flag: false })
    expect(sent[0]!.url).toBe(ORIGIN + '/api/x?b=2&a=x+y&flag=false')
  })

  it.each([ORIGIN, ORIGIN + '/', ORIGIN + '///'])('origin %s gives the same URLs', async (origin) => {
    const { sent, transport } = recordingTransport()
    await createCompanionApi(createApiClient({ origin, fetch: transport })).settings()
    expect(sent[0]!.url).toBe(ORIGIN + '/api/settings')
  })
})

describe('reply handling', () => {
  it.each<[string, number, string, unknown]>([
    ['204 yields nothing', 204, '', undefined],
    ['200 with an empty body yields nothing', 200, '', undefined],
    ['200 with a body that is not JSON yields nothing', 200, '<html>', undefined],
    ['200 with JSON yields it', 200, '{"timer":null}', { timer: null }],
    ['201 with an error-looking body is still a success', 201, '{"code":"X"}', { code: 'X' }],
  ])('%s', async (_name, status, body, expected) => {
    const { transport } = recordingTransport(status, body)
    await expect(createApiClient({ origin: ORIGIN, fetch: transport }).get('/api/x')).resolves.toEqual(expected)
  })

  it('does not read the body of a 204', async () => {
    const json = vi.fn()
    const client = createApiClient({ origin: ORIGIN, fetch: async () => ({ status: 204, ok: true, json }) })
    await client.post('/api/time-entries/timer/stop')
    expect(json).not.toHaveBeenCalled()
  })

  it.each<[string, number, string, number, string, unknown]>([
    ['a 500 with a code', 500, '{"statusCode":500,"code":"SERVICE_UNAVAILABLE","message":"x"}', 500, 'SERVICE_UNAVAILABLE', undefined],
    ['a 422 with details', 422, '{"code":"VALIDATION_FAILED","details":{"field":"description"}}', 422, 'VALIDATION_FAILED', { field: 'description' }],
    ['a 502 with HTML', 502, '<html>Bad gateway</html>', 502, 'INTERNAL_ERROR', undefined],
    ['a 404 with an empty body', 404, '', 404, 'INTERNAL_ERROR', undefined],
    ['a 400 with a number as code', 400, '{"code":42}', 400, 'INTERNAL_ERROR', undefined],
    ['a 500 with a JSON list', 500, '[1,2]', 500, 'INTERNAL_ERROR', undefined],
  ])('%s fails with its status and code', async (_name, status, body, wantStatus, wantCode, wantDetails) => {
    const { transport } = recordingTransport(status, body)
    const error = await createApiClient({ origin: ORIGIN, fetch: transport })
      .get('/api/x')
      .catch((e: unknown) => e)
    expect(error).toBeInstanceOf(CompanionApiError)
    expect(error).toMatchObject({ status: wantStatus, code: wantCode, message: wantCode, name: 'CompanionApiError' })
    expect((error as CompanionApiError).details).toEqual(wantDetails)
  })

  it.each<[string, Transport]>([
    ['a transport that throws', async () => Promise.reject(new TypeError('Failed to fetch'))],
    ['a transport that throws synchronously', (() => {
      throw new Error('boom')
    }) as Transport],
  ])('%s fails with status 0 and NETWORK_ERROR', async (_name, transport) => {
    const error = await createApiClient({ origin: ORIGIN, fetch: transport })
      .get('/api/x')
      .catch((e: unknown) => e)
    expect(error).toMatchObject({ status: 0, code: 'NETWORK_ERROR' })
    expect(errorMessage((error as CompanionApiError).code).title).toBe("Can't reach Quorvel")
  })

  describe('over the bridge', () => {
    function bridgedApi(handler: (args: Record<string, unknown> | undefined) => unknown) {
      const host = createFakeHost({ api_request: handler })
      const restore = host.install()
      const api = createCompanionApi(createApiClient({ origin: ORIGIN, fetch: createShellFetch(ORIGIN), credentials: 'shell' }))
      return { host, api, restore }
    }

    it.each([
      ['a refused path', 'Native sign-in commands only'],
      ['a keychain failure text', 'The Keychain is not available'],
      ['a native transport failure', 'NETWORK_ERROR'],
    ])('%s becomes status 0 and NETWORK_ERROR', async (_name, text) => {
      const { api, restore } = bridgedApi(() => {
        throw text
      })
      try {
        await expect(api.timer()).rejects.toMatchObject({ status: 0, code: 'NETWORK_ERROR' })
      } finally {
        restore()
      }
    })

    it('sees the service status and body, and sends the body as text', async () => {
      const { api, host, restore } = bridgedApi(() => ({ status: 409, body: '{"code":"ACTIVE_TIMER_EXISTS"}' }))
      try {
        await expect(api.resume('e1')).rejects.toMatchObject({ status: 409, code: 'ACTIVE_TIMER_EXISTS' })
        expect(host.callsOf('api_request')[0]?.args).toEqual({
          method: 'POST',
          path: '/api/time-entries/e1/resume',
          body: '{"stopRunning":true}',
        })
      } finally {
        restore()
      }
    })
  })
})

describe('error operations', () => {
  it('toApiError keeps a CompanionApiError and turns anything else into NETWORK_ERROR', () => {
    const own = new CompanionApiError(409, 'ACTIVE_TIMER_EXISTS', { a: 1 })
    expect(toApiError(own)).toBe(own)
    for (const other of [new Error('x'), 'text', undefined, null, { code: 'X', status: 500 }]) {
      expect(toApiError(other)).toMatchObject({ status: 0, code: 'NETWORK_ERROR' })
    }
  })

  it.each<[number, string, boolean]>([
    [401, 'UNAUTHENTICATED', true],
    [401, 'SESSION_EXPIRED', true],
    [401, 'OTP_INVALID', false],
    [401, 'INTERNAL_ERROR', false],
    [403, 'SESSION_EXPIRED', false],
    [0, 'UNAUTHENTICATED', false],
  ])('isSignedOutError(%i, %s) is %s', (status, code, expected) => {
    expect(isSignedOutError(new CompanionApiError(status, code))).toBe(expected)
  })

  it('has the 23 codes', () => {
    expect(Object.keys(ERROR_MESSAGES)).toHaveLength(23)
  })

  // Every entry and the fallback, as the panel shows them.
  it.each([
    ['NETWORK_ERROR', "Can't reach Quorvel", 'Check your connection and try again. Nothing changed.'],
    ['INTERNAL_ERROR', 'Something went wrong on our side', 'Try again in a moment. If it keeps happening, open Quorvel.'],
    ['SERVICE_UNAVAILABLE', 'Quorvel is busy right now', 'Nothing was saved. Try again in a minute.'],
    ['RATE_LIMITED', 'Too many requests', 'Wait a moment, then try again.'],
    ['VALIDATION_FAILED', "That couldn't be saved", 'The description can be up to 2,000 characters.'],
    ['PROJECT_NOT_FOUND', 'That project is gone', 'It was deleted in the app. Pick another project.'],
    ['PROJECT_ARCHIVED', 'This project is archived', 'Pick an active project, or unarchive this one in Quorvel.'],
    ['TASK_NOT_FOUND', 'That task is gone', 'It was deleted in the app. Pick another task.'],
    ['TASK_ARCHIVED', 'This task is archived', 'Pick an active task.'],
    ['TASK_NOT_IN_PROJECT', 'That task belongs to another project', 'Pick a task of this project, or a template.'],
    ['BILLABLE_REQUIRES_PROJECT', 'Billable time needs a project', 'Pick a project, then start again.'],
    ['TIME_ENTRY_OVERLAP', 'This overlaps another entry', 'Overlapping entries are off in Settings. Open Quorvel to change the times.'],
    ['TIME_ENTRY_IN_FUTURE', "That time hasn't happened yet", "Check your computer's clock, then try again."],
    ['TIME_ENTRY_END_BEFORE_START', 'That entry ends before it starts', 'Open Quorvel to fix its times.'],
    ['TIME_ENTRY_TOO_LONG', 'That entry is too long', 'An entry can be up to 24 hours. Open Quorvel to fix its times.'],
    ['TIME_ENTRY_NOT_FOUND', 'That entry is gone', 'It was deleted in the app. The list is up to date now.'],
    ['TIME_ENTRY_LOCKED', 'This entry is on an invoice', 'Entries on an invoice are read-only. Open Quorvel to change it.'],
    ['ACTIVE_TIMER_EXISTS', 'A timer is already running', 'It was started somewhere else. The timer is up to date now.'],
    ['OTP_RATE_LIMITED', "You've asked for 3 codes in 15 minutes", 'Use the newest code in your inbox, or try again in a few minutes.'],
    ['OTP_INVALID', "That code isn't right", "That code isn't right. Check the newest e-mail from Quorvel and try again."],
    ['OTP_EXPIRED', 'This code has expired or was already used', 'Send a new code to continue.'],
    ['OTP_TOO_MANY_ATTEMPTS', 'Too many wrong attempts', 'This code no longer works. Send a new one and try again.'],
    ['TIMEZONE_UNKNOWN', 'Your time zone is not recognised', 'Choose your time zone again in Quorvel, under Settings → General.'],
    ['SOMETHING_NEW', 'Something went wrong on our side', 'Try again in a moment. If it keeps happening, open Quorvel.'],
  ])('errorMessage(%s)', (code, title, body) => {
    expect(errorMessage(code)).toEqual({ title, body })
  })

  it.each(['INTERNAL_ERROR', 'UNAUTHENTICATED', 'NO_ACTIVE_TIMER', 'SOMETHING_NEW', '', 'constructor', '__proto__'])(
    'errorMessage(%j) gives the fallback',
    (code) => {
      expect(errorMessage(code)).toEqual(FALLBACK_ERROR_MESSAGE)
      expect(errorMessage(code).title).toBe('Something went wrong on our side')
    },
  )
})

describe('sign-in schemas', () => {
  it('are built with the validator in its mode without generated code', () => {
    expect(z.config().jitless).toBe(true)
  })

  it.each([
    ['  Ada.Lovelace@Example.COM ', 'ada.lovelace@example.com'],
    ["o'neil+tag_1-x@mail.sub-domain.io", "o'neil+tag_1-x@mail.sub-domain.io"],
    ['a@b.co', 'a@b.co'],
  ])('accepts %j as %j', (input, cleaned) => {
    expect(emailSchema.parse(input)).toBe(cleaned)
  })

  it.each([
    ['two dots in a row', 'ada..lovelace@example.com'],
    ['a local part ending in a dot', 'ada.@example.com'],
    ['a local part ending in an apostrophe', "ada'@example.com"],
    ['a local part starting with a dot', '.ada@example.com'],
    ['a one-letter top-level label', 'ada@example.c'],
    ['no at sign', 'ada.example.com'],
    ['a domain label starting with a hyphen', 'ada@-example.com'],
    ['a blank inside', 'ada lovelace@example.com'],
    ['more than 254 characters', `${'a'.repeat(64)}@${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(60)}.com`],
  ])('refuses %s', (_name, input) => {
    expect(emailSchema.safeParse(input).success).toBe(false)
  })

  it('counts the 254 characters after trimming', () => {
    const address = `${'a'.repeat(64)}@${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(57)}.com`
    expect(address).toHaveLength(254)
    expect(emailSchema.safeParse(`  ${address.toUpperCase()}  `).success).toBe(true)
    expect(emailSchema.safeParse('x' + address).success).toBe(false)
  })

  it.each([
    [' 123456 ', true],
    ['000000', true],
    ['12345', false],
    ['1234567', false],
    ['123 456', false],
    ['12345a', false],
    ['١٢٣٤٥٦', false],
  ])('code %j valid: %s', (input, valid) => {
    const outcome = codeSchema.safeParse(input)
    expect(outcome.success).toBe(valid)
    if (valid) expect(outcome.data).toBe(input.trim())
  })

  it('the verify form takes an optional "desktop" client only', () => {
    expect(verifyCodeSchema.parse({ email: ' A@B.CO', code: '123456 ', client: 'desktop' })).toEqual({
      email: 'a@b.co',
      code: '123456',
      client: 'desktop',
    })
    expect(verifyCodeSchema.safeParse({ email: 'a@b.co', code: '123456' }).success).toBe(true)
    expect(verifyCodeSchema.safeParse({ email: 'a@b.co', code: '123456', client: 'web' }).success).toBe(false)
  })
})
