/** The one error of a service call: `status` is 0 when no reply came. */
export class CompanionApiError extends Error {
  override readonly name = 'CompanionApiError'

  constructor(
    readonly status: number,
    readonly code: string,
    readonly details?: unknown,
  ) {
    super(code)
  }
}

export interface ErrorMessage {
  title: string
  body: string
}

export function toApiError(error: unknown): CompanionApiError {
  return error instanceof CompanionApiError ? error : new CompanionApiError(0, 'NETWORK_ERROR')
}

export function isSignedOutError(error: CompanionApiError): boolean {
  return error.status === 401 && (error.code === 'UNAUTHENTICATED' || error.code === 'SESSION_EXPIRED')
}

export const FALLBACK_ERROR_MESSAGE: ErrorMessage = Object.freeze({
  title: 'Something went wrong on our side',
  body: 'Try again in a moment. If it keeps happening, open Quorvel.',
})

export const ERROR_MESSAGES: Readonly<Record<string, ErrorMessage>> = Object.freeze({
  NETWORK_ERROR: { title: "Can't reach Quorvel", body: 'Check your connection and try again. Nothing changed.' },
  INTERNAL_ERROR: FALLBACK_ERROR_MESSAGE,
  SERVICE_UNAVAILABLE: { title: 'Quorvel is busy right now', body: 'Nothing was saved. Try again in a minute.' },
  RATE_LIMITED: { title: 'Too many requests', body: 'Wait a moment, then try again.' },
  VALIDATION_FAILED: { title: "That couldn't be saved", body: 'The description can be up to 2,000 characters.' },
  PROJECT_NOT_FOUND: { title: 'That project is gone', body: 'It was deleted in the app. Pick another project.' },
  PROJECT_ARCHIVED: {
    title: 'This project is archived',
    body: 'Pick an active project, or unarchive this one in Quorvel.',
  },
  TASK_NOT_FOUND: { title: 'That task is gone', body: 'It was deleted in the app. Pick another task.' },
  TASK_ARCHIVED: { title: 'This task is archived', body: 'Pick an active task.' },
  TASK_NOT_IN_PROJECT: {
    title: 'That task belongs to another project',
    body: 'Pick a task of this project, or a template.',
  },
  BILLABLE_REQUIRES_PROJECT: { title: 'Billable time needs a project', body: 'Pick a project, then start again.' },
  TIME_ENTRY_OVERLAP: {
    title: 'This overlaps another entry',
    body: 'Overlapping entries are off in Settings. Open Quorvel to change the times.',
  },
  TIME_ENTRY_IN_FUTURE: {
    title: "That time hasn't happened yet",
    body: "Check your computer's clock, then try again.",
  },
  TIME_ENTRY_END_BEFORE_START: { title: 'That entry ends before it starts', body: 'Open Quorvel to fix its times.' },
  TIME_ENTRY_TOO_LONG: {
    title: 'That entry is too long',
    body: 'An entry can be up to 24 hours. Open Quorvel to fix its times.',
  },
  TIME_ENTRY_NOT_FOUND: { title: 'That entry is gone', body: 'It was deleted in the app. The list is up to date now.' },
  TIME_ENTRY_LOCKED: {
    title: 'This entry is on an invoice',
    body: 'Entries on an invoice are read-only. Open Quorvel to change it.',
  },
  ACTIVE_TIMER_EXISTS: {
    title: 'A timer is already running',
    body: 'It was started somewhere else. The timer is up to date now.',
  },
  OTP_RATE_LIMITED: {
    title: "You've asked for 3 codes in 15 minutes",
    body: 'Use the newest code in your inbox, or try again in a few minutes.',
  },
  OTP_INVALID: {
    title: "That code isn't right",
    body: "That code isn't right. Check the newest e-mail from Quorvel and try again.",
  },
  OTP_EXPIRED: { title: 'This code has expired or was already used', body: 'Send a new code to continue.' },
  OTP_TOO_MANY_ATTEMPTS: {
    title: 'Too many wrong attempts',
    body: 'This code no longer works. Send a new one and try again.',
  },
  TIMEZONE_UNKNOWN: {
    title: 'Your time zone is not recognised',
    body: 'Choose your time zone again in Quorvel, under Settings → General.',
  },
})

export function errorMessage(code: string): ErrorMessage {
  // Own keys only, so codes such as "constructor" fall back like any unknown code.
  return Object.hasOwn(ERROR_MESSAGES, code) ? ERROR_MESSAGES[code]! : FALLBACK_ERROR_MESSAGE
}
