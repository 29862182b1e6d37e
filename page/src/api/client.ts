import { CompanionApiError } from './errors'

export interface TransportReply {
  status: number
  ok: boolean
  json(): Promise<unknown>
}

export interface TransportRequest {
  method: string
  headers: Record<string, string>
  body?: string
  credentials: RequestCredentials
  cache: RequestCache
}

export type Transport = (url: string, request: TransportRequest) => Promise<TransportReply>

export interface ApiClientOptions {
  /** The service's base URL; trailing slashes are dropped. */
  origin: string
  /** Defaults to the web view's own fetch. */
  fetch?: Transport
  /** "shell": the transport's far end adds the credentials; the client adds none. */
  credentials?: 'shell'
}

export type Query = Record<string, string | number | boolean | null | undefined>

export interface ApiClient {
  get<T = unknown>(path: string, query?: Query): Promise<T | undefined>
  post<T = unknown>(path: string, body?: unknown): Promise<T | undefined>
  patch<T = unknown>(path: string, body?: unknown): Promise<T | undefined>
}

function hasTextCode(value: unknown): value is { code: string; details?: unknown } {
  return typeof value === 'object' && value !== null && typeof (value as { code?: unknown }).code === 'string'
}

/** A page or call of the service: its base URL without trailing slashes, then `path`. */
export function serviceUrl(origin: string, path: string): string {
  return origin.replace(/\/+$/, '') + path
}

export function createApiClient(options: ApiClientOptions): ApiClient {
  const transport: Transport = options.fetch ?? ((url, request) => globalThis.fetch(url, request))

  async function call<T>(method: string, path: string, query?: Query, body?: unknown): Promise<T | undefined> {
    const url = new URL(serviceUrl(options.origin, path))
    for (const [name, value] of Object.entries(query ?? {})) {
      if (value !== undefined) url.searchParams.set(name, String(value))
    }

    const headers: Record<string, string> = { accept: 'application/json' }
    const request: TransportRequest = { method, headers, credentials: 'omit', cache: 'no-store' }
    if (body !== undefined) {
      headers['content-type'] = 'application/json'
      request.body = JSON.stringify(body)
    }

    let reply: TransportReply
    try {
      reply = await transport(url.toString(), request)
    } catch {
      throw new CompanionApiError(0, 'NETWORK_ERROR')
    }

    if (reply.status === 204) return undefined

    let value: unknown
    try {
      value = await reply.json()
    } catch {
      value = undefined
    }

    if (reply.status >= 200 && reply.status <= 299) return value as T | undefined
    if (hasTextCode(value)) throw new CompanionApiError(reply.status, value.code, value.details)
    throw new CompanionApiError(reply.status, 'INTERNAL_ERROR')
  }

  return {
    get: (path, query) => call('GET', path, query),
    post: (path, body) => call('POST', path, undefined, body),
    patch: (path, body) => call('PATCH', path, undefined, body),
  }
}
