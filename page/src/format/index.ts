export { dateInZone, formatClock, formatDuration, formatStopwatch, hoursDecimal, twoDigits } from './durations'
export { continueEntries, entryKey, entryTitle, latestStopped, matchesQuery, sameEntry } from './entries'
export {
  buildPickerSections,
  collectRecentTargets,
  targetSummary,
  targetValue,
  type PickerOption,
  type PickerOptionKind,
  type PickerSection,
  type Target,
  type TargetSummary,
} from './picker'
