// Runs Vitest once and closes with a plain "N passed, N failed" line that CI can read.
// Extra arguments go to Vitest unchanged (for example a file filter).
import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

const pageDir = fileURLToPath(new URL('..', import.meta.url))
const workDir = mkdtempSync(join(tmpdir(), 'quorvel-page-tests-'))
const reportFile = join(workDir, 'report.json')
const vitest = join(pageDir, 'node_modules', 'vitest', 'vitest.mjs')

const run = spawnSync(
  process.execPath,
  [vitest, 'run', '--reporter=default', '--reporter=json', `--outputFile.json=${reportFile}`, ...process.argv.slice(2)],
  { cwd: pageDir, stdio: 'inherit' },
)

let passed = 0
let failed = 0
let report = null
try {
  report = JSON.parse(readFileSync(reportFile, 'utf8'))
} catch {
  // No report: Vitest itself failed before or while running the tests.
}
rmSync(workDir, { recursive: true, force: true })

if (report) {
  passed = report.numPassedTests ?? 0
  failed = report.numFailedTests ?? 0
  // A file that fails to load has no tests of its own but must still fail the run.
  for (const file of report.testResults ?? []) {
    if (file.status === 'failed' && (file.assertionResults ?? []).length === 0) failed += 1
  }
}
const skipped = report ? (report.numPendingTests ?? 0) + (report.numTodoTests ?? 0) : 0
console.log(`${passed} passed, ${failed} failed` + (skipped > 0 ? `, ${skipped} skipped` : ''))

const code = run.status ?? 1
process.exit(failed > 0 || code !== 0 || !report ? (code === 0 ? 1 : code) : 0)
