import { apiRequest } from './commands'

// A web response cannot carry a body with these statuses; 204 is the one the service sends.
const NULL_BODY_STATUSES = new Set([204, 205, 304])

export type ShellFetch = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input
  if (input instanceof URL) return input.href
  return input.url
}

/**
 * A fetch for the API client that carries each call over `api_request`. The native side adds
 * its own headers and the session token, so only method, path with query and body travel.
 */
export function createShellFetch(baseUrl: string): ShellFetch {
  const expectedOrigin = new URL(baseUrl).origin

  return async (input, init) => {
    const text = requestUrl(input)
    let url: URL | null = null
    try {
      url = new URL(text)
    } catch {
      url = null
    }
    if (!url || url.origin !== expectedOrigin || !url.pathname.startsWith('/api/')) {
      throw new TypeError('Not a Quorvel API call: ' + (url?.href ?? text))
    }

    const method = init?.method ?? (input instanceof Request ? input.method : 'GET')
    const body = typeof init?.body === 'string' ? init.body : null
    const reply = await apiRequest(method, url.pathname + url.search, body)

    const empty = NULL_BODY_STATUSES.has(reply.status) || reply.body === ''
    return new Response(empty ? null : reply.body, {
      status: reply.status,
      headers: { 'content-type': 'application/json' },
    })
  }
}
