import type { TimeEntry } from '../api'
import { entryTitle } from '../format'
import {
  cancelGoogleSignIn,
  finishGoogleSignIn,
  type MatchingCode,
  openUrl,
  startGoogleSignIn,
  timerChanged,
} from './commands'

export interface GoogleSignIn {
  start(): Promise<MatchingCode>
  finish(): Promise<void>
  cancel(): Promise<void>
}

export interface DesktopPlatform {
  openUrl(url: string): Promise<void>
  signIn: { kind: 'code'; client: 'desktop'; google: GoogleSignIn }
  /** `running` carries its live elapsed seconds in `elapsedSec`. Not awaited. */
  timerChanged(running: TimeEntry | null, next: TimeEntry | null): void
}

export function createDesktopPlatform(): DesktopPlatform {
  return {
    openUrl: (url) => openUrl(url),
    signIn: {
      kind: 'code',
      client: 'desktop',
      google: {
        start: () => startGoogleSignIn(),
        finish: () => finishGoogleSignIn(),
        cancel: () => cancelGoogleSignIn(),
      },
    },
    timerChanged(running, next) {
      void timerChanged(
        running ? { title: entryTitle(running), elapsedSec: running.elapsedSec ?? 0 } : null,
        next ? { title: entryTitle(next), project: next.project?.name ?? null } : null,
      )
    },
  }
}
