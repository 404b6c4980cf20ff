// tests/system/run itself: two files side by side, each in a namespace of
// its own, what a file leaves running ended with it; and the joining of the
// files' tap output, where a file that did not report can never pass.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'

import { scratchHome } from './lib/agent.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))

// (Without NODE_TEST_CONTEXT: node's runner started from a test file
// would take itself for that file's child and run nothing.)
const run = (file, args, env = {}) => new Promise((resolve) => {
  const { NODE_TEST_CONTEXT, ...outer } = process.env
  execFile(file, args, { env: { ...outer, ...env }, timeout: 180000 },
    (err, stdout, stderr) => resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }))
})

// Command lines of every process this one can see.
function commandLines () {
  const out = []
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try { out.push(readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ')) } catch {}
  }
  return out
}

const totalsOf = (tap) => Object.fromEntries([...tap.matchAll(/^# (\w+) (\d+)$/gm)].map((m) => [m[1], Number(m[2])]))

describe('system suite harness', () => {
  test('files run side by side, each in its namespace, and their leftovers end with them', async (t) => {
    const home = scratchHome()
    t.after(() => home.remove())
    const dir = path.join(home.dir, 'seen')
    mkdirSync(dir)
    const token = `vel-harness-leftover-${randomBytes(4).toString('hex')}`
    const fixture = path.join(here, 'fixtures/holds_port.mjs')
    const tap = path.join(home.dir, 'all.tap')
    const r = await run(path.join(here, 'run'), [fixture, fixture], {
      SYSTEM_JOBS: '2', FIXTURE_DIR: dir, FIXTURE_TOKEN: token, VELTHORNE_TAP_FILE: tap, VELTHORNE_SKIP_FILE: ''
    })
    assert.equal(r.code, 0, `${r.stdout}\n${r.stderr}`)
    assert.equal(readdirSync(dir).length, 2, 'two namespaces')
    const totals = totalsOf(readFileSync(tap, 'utf8'))
    assert.equal(totals.pass, 2)
    assert.equal(totals.fail, 0)
    assert.deepEqual(commandLines().filter((c) => c.includes(token)), [], 'the detached processes were ended')
  })

  test('joined tap output: totals summed, a file without results fails', async (t) => {
    const home = scratchHome()
    t.after(() => home.remove())
    const tapOf = (pass, fail, rows) => ['TAP version 13', ...rows, `1..${rows.length}`, '# tests 1', '# suites 0',
      `# pass ${pass}`, `# fail ${fail}`, '# cancelled 0', '# skipped 0', '# todo 0', '# duration_ms 5'].join('\n')
    const files = {
      passed: tapOf(1, 0, ['# Subtest: a', 'ok 1 - a']),
      failed: tapOf(0, 1, ['# Subtest: b', 'not ok 1 - b']),
      cut: 'TAP version 13\n# Subtest: c\nok 1 - c\n# Subtest: d\n',
      empty: ''
    }
    for (const [name, text] of Object.entries(files)) writeFileSync(path.join(home.dir, `${name}.tap`), text)
    // [files given as name:exit, exit of the join, pass, fail, top-level results]
    const cases = [
      [['passed:0'], 0, 1, 0, ['ok 1 - a']],
      [['passed:0', 'passed:0'], 0, 2, 0, ['ok 1 - a', 'ok 2 - a']],
      [['passed:0', 'failed:1'], 1, 1, 1, ['ok 1 - a', 'not ok 2 - b']],
      [['passed:1'], 1, 1, 1, ['ok 1 - a', 'not ok 2 - passed.mjs']],
      [['cut:1'], 1, 0, 1, ['ok 1 - c', 'not ok 2 - cut.mjs']],
      [['passed:0', 'empty:0'], 1, 1, 1, ['ok 1 - a', 'not ok 2 - empty.mjs']],
      [['missing:0'], 1, 0, 1, ['not ok 1 - missing.mjs']]
    ]
    for (const [given, code, pass, fail, results] of cases) {
      const out = path.join(home.dir, 'out.tap')
      const args = given.flatMap((g) => {
        const [name, exit] = g.split(':')
        return [`${name}.mjs`, path.join(home.dir, `${name}.tap`), exit]
      })
      const r = await run(process.execPath, [path.join(here, 'lib/merge-tap.mjs'), out, '7', ...args])
      const tap = readFileSync(out, 'utf8')
      const label = `${given.join(' ')}\n${tap}`
      assert.equal(r.code, code, label)
      const totals = totalsOf(tap)
      assert.deepEqual([totals.pass, totals.fail, totals.duration_ms], [pass, fail, 7], label)
      assert.deepEqual(tap.split('\n').filter((l) => /^(not )?ok \d+ - /.test(l)), results, label)
      assert.match(tap, new RegExp(`^1\\.\\.${results.length}$`, 'm'), label)
    }
  })
})
