/** Rounds to whole units with halves going up (towards +∞), as the service does. */
function roundHalfUp(value: number): number {
  return Math.floor(value + 0.5)
}

export function twoDigits(value: number): string {
  return String(value).padStart(2, '0')
}

export function hoursDecimal(seconds: number, places = 2): number {
  const scale = 10 ** places
  // Scaling in two steps keeps values such as 0.345 h from landing just below the half.
  return roundHalfUp(Number(((seconds / 3600) * scale).toPrecision(12))) / scale
}

export function formatClock(seconds: number): string {
  const total = Math.max(0, roundHalfUp(seconds))
  const hours = Math.floor(total / 3600)
  const minutes = Math.floor((total % 3600) / 60)
  return `${hours}:${twoDigits(minutes)}`
}

export function formatStopwatch(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds))
  return `${formatClock(total)}:${twoDigits(total % 60)}`
}

export function formatDuration(seconds: number, format: string, decimalSeparator = '.'): string {
  if (format === 'HHMM') return formatClock(seconds)
  return hoursDecimal(seconds).toFixed(2).replace('.', decimalSeparator)
}

function zoneIsKnown(zone: string): boolean {
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: zone })
    return true
  } catch {
    return false
  }
}

/**
 * The calendar date (YYYY-MM-DD) of `moment` in an IANA time zone. A zone the engine does
 * not know falls back to the computer's own zone instead of failing the caller.
 */
export function dateInZone(zone?: string | null, moment: Date = new Date()): string {
  const timeZone = zone && zoneIsKnown(zone) ? zone : undefined
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone,
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
  }).formatToParts(moment)
  const part = (type: Intl.DateTimeFormatPartTypes) => parts.find((p) => p.type === type)?.value ?? ''
  return `${part('year').padStart(4, '0')}-${part('month')}-${part('day')}`
}
