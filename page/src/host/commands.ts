import { invoke } from './shell'

export interface AppConfig {
  origin: string
  version: string
}

export interface ApiReply {
  status: number
  body: string
}

export interface MatchingCode {
  code: string
}

export interface RunningReport {
  title: string
  elapsedSec: number
}

export interface NextReport {
  title: string
  project: string | null
}

/** A rounded rectangle of the page, in CSS pixels from the window's left edge and the edge its `y` is told from. */
export interface DrawnArea {
  x: number
  y: number
  width: number
  height: number
  radius: number
}

export interface PanelSize {
  width: number
  height: number
  /** What the page draws: the native side lets clicks elsewhere through to the window below. */
  drawn?: DrawnArea[]
  /**
   * The window edge that the areas' `y` is measured from (the top when absent). From the bottom
   * (`y` negative) they stay at the window's bottom edge whatever height the window really gets.
   */
  drawnFrom?: 'top' | 'bottom'
}

export type ShortcutKind = 'open' | 'toggle'

export interface Preferences {
  openShortcut: string | null
  toggleShortcut: string | null
  launchAtLogin: boolean
  conflicts: ShortcutKind[]
  /** Kinds whose keys the desktop has not bound (yet): nothing else holds them, nothing fires. */
  unbound?: ShortcutKind[]
  /** Why no hot key can work in this session (a Wayland desktop without a shortcuts portal). */
  shortcutsUnavailable?: string
}

/** A failure may carry the updater's reason (an https-only download, a package install...). */
export type UpdateCheck =
  | { kind: 'current' }
  | { kind: 'ready'; version: string }
  | { kind: 'failed'; reason?: string }

/** Fire-and-forget commands: nothing waits for them, so their failures are dropped. */
function send(cmd: string, args?: Record<string, unknown>): Promise<void> {
  return invoke(cmd, args).then(
    () => undefined,
    () => undefined,
  )
}

export function loadConfig(): Promise<AppConfig> {
  return invoke<AppConfig>('config')
}

export function apiRequest(method: string, path: string, body: string | null): Promise<ApiReply> {
  return invoke<ApiReply>('api_request', { method, path, body })
}

export function openUrl(url: string): Promise<void> {
  return invoke<null>('open_url', { url }).then(() => undefined)
}

export function startGoogleSignIn(): Promise<MatchingCode> {
  return invoke<MatchingCode>('start_google_sign_in')
}

export function finishGoogleSignIn(): Promise<void> {
  return invoke<null>('finish_google_sign_in').then(() => undefined)
}

export function cancelGoogleSignIn(): Promise<void> {
  return invoke<null>('cancel_google_sign_in').then(() => undefined)
}

export function timerChanged(running: RunningReport | null, next: NextReport | null): Promise<void> {
  return send('timer_changed', { running, next })
}

export function hidePanel(): Promise<void> {
  return invoke<null>('hide_panel').then(() => undefined)
}

export function resizePanel(size: PanelSize): Promise<void> {
  return send('resize_panel', { ...size })
}

export function loadPreferences(): Promise<Preferences> {
  return invoke<Preferences>('preferences')
}

export function setShortcut(kind: ShortcutKind, accelerator: string | null): Promise<void> {
  return invoke<null>('set_shortcut', { kind, accelerator }).then(() => undefined)
}

export function setLaunchAtLogin(enabled: boolean): Promise<void> {
  return invoke<null>('set_launch_at_login', { enabled }).then(() => undefined)
}

export function checkForUpdates(): Promise<UpdateCheck> {
  return invoke<UpdateCheck>('check_for_updates')
}

export function restartToUpdate(): Promise<void> {
  return send('restart_to_update')
}
