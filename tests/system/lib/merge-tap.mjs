// Joins the tap files of test files run one runner each (tests/system/run)
// into one tap stream, as one runner over all of them would print it: the
// top-level results renumbered, one plan, the totals summed. A file whose
// run ended without its totals (killed, crashed) or with a failing exit code
// but no failed test becomes a failed test of its own, so a file can never
// vanish from the results.
//   node merge-tap.mjs OUT WALL_MS FILE TAP EXIT [FILE TAP EXIT]...
// Exits 1 when any test failed or any file's run went wrong.
import { readFileSync, writeFileSync } from 'node:fs'

const [out, wallMs, ...rest] = process.argv.slice(2)
const runs = []
for (let i = 0; i + 2 < rest.length; i += 3) runs.push({ file: rest[i], tap: rest[i + 1], exit: Number(rest[i + 2]) })

const TOTAL = /^# (tests|suites|pass|fail|cancelled|skipped|todo|duration_ms) (\d+(?:\.\d+)?)$/
const PLAN = /^1\.\.\d+$/
const TOP_RESULT = /^(not ok|ok) \d+ - /
const totals = { tests: 0, suites: 0, pass: 0, fail: 0, cancelled: 0, skipped: 0, todo: 0 }
const lines = ['TAP version 13']
let n = 0
let bad = false

for (const run of runs) {
  let text = ''
  try { text = readFileSync(run.tap, 'utf8') } catch {}
  const own = text.split('\n')
  // The runner prints its plan, then the totals, last.
  const plan = own.findLastIndex((l) => PLAN.test(l))
  const found = {}
  if (plan >= 0) {
    for (const l of own.slice(plan + 1)) {
      const m = l.match(TOTAL)
      if (m) found[m[1]] = Number(m[2])
    }
  }
  const complete = 'pass' in found && 'fail' in found
  const body = complete ? own.slice(0, plan) : own
  for (const l of body) {
    if (l === 'TAP version 13' || l === '') continue
    lines.push(TOP_RESULT.test(l) ? l.replace(/^(not ok|ok) \d+/, (_, r) => `${r} ${++n}`) : l)
  }
  if (complete) for (const k of Object.keys(totals)) totals[k] += found[k] ?? 0
  const failed = (found.fail ?? 0) + (found.cancelled ?? 0)
  if (!complete || (run.exit !== 0 && failed === 0)) {
    const why = complete
      ? `its runner exited ${run.exit} with no failed test`
      : `its runner ended (exit ${run.exit}) before reporting its results`
    lines.push(`# Subtest: ${run.file}`, `not ok ${++n} - ${run.file}`, '  ---', `  location: '${run.file}'`,
      "  failureType: 'testCodeFailure'", `  error: '${why}'`, '  ...')
    totals.tests += 1
    totals.fail += 1
  }
  if (!complete || run.exit !== 0 || failed > 0) bad = true
}

lines.push(`1..${n}`)
for (const [k, v] of Object.entries(totals)) lines.push(`# ${k} ${v}`)
lines.push(`# duration_ms ${Number(wallMs)}`)
writeFileSync(out, lines.join('\n') + '\n')
process.exit(bad ? 1 : 0)
