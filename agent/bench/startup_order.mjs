// The functions of velthorne-agent that provide and serve run while they
// start and then sit idle, for agent/startup.order (scripts/startup-order
// runs this inside a loopback-only namespace). Each role runs under
// callgrind (see setups); once all are up and have idled, callgrind writes
// what ran so far (start-up and rest, not the shutdown), and every function
// of the program's own symbol table seen running is listed.
// Writes the sorted list to VELTHORNE_ORDER_OUT.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'

import { startProcess } from '../../tests/interop/lib/harness.mjs'
import { agentPath, cameUp, roleLog, scratchHome, servingRe, startFakeEngine } from '../../tests/system/lib/agent.mjs'

const out = process.env.VELTHORNE_ORDER_OUT
const IDLE_MS = 30000  // long enough for the periodic work of a node at rest
const UP_MS = 300000  // callgrind slows a role down many times over
const say = (line) => process.stderr.write(`startup order: ${line}\n`)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const gatewayRe = /^velthorne-agent: gateway listening on /

// Names of the functions that ran in `object`, from one callgrind dump. The
// dump names each object and function once, as "ob=(id) name", and then by
// id alone; cost lines follow the function they belong to. Names defined on
// call lines (cob=, cfn=) count for the table, not as having run.
function ranIn (dumpFile, object) {
  const names = { ob: new Map(), fn: new Map() }
  const ran = new Set()
  let ob = null
  let fn = null
  for (const line of readFileSync(dumpFile, 'utf8').split('\n')) {
    const m = line.match(/^(c?)(ob|fn)=\((\d+)\)(?: (.*))?$/)
    if (m) {
      const [, call, kind, id, name] = m
      if (name !== undefined) names[kind].set(id, name)
      if (!call) {
        if (kind === 'ob') ob = names.ob.get(id)
        else fn = names.fn.get(id)
      }
      continue
    }
    if (fn !== null && ob === object && /^[0-9+\-*]/.test(line)) ran.add(fn)
  }
  return ran
}

// The program's own functions (symbol table, text), by mangled name.
function functionsOf (program) {
  const names = new Set()
  const listing = execFileSync('nm', ['--defined-only', program], { encoding: 'utf8', maxBuffer: 1 << 28 })
  for (const line of listing.split('\n')) {
    const [, type, name] = line.split(' ')
    if (name && 'tTwW'.includes(type)) names.add(name)
  }
  return names
}

// Each role as agent/bench/idle.sh starts it, and as the desktop does (its
// status endpoint, QUIC, a ledger file, a share policy file, swarms and
// cards), so both ways of running it find their code together.
const setups = (engineUrl) => [
  { name: 'provide', ready: servingRe, args: () => ['provide', '--engine-kind', 'openai', '--engine', engineUrl] },
  { name: 'serve', ready: gatewayRe, args: () => ['serve', '--bind', '127.0.0.1:0'] },
  {
    name: 'provide-desktop', ready: servingRe, desktop: true,
    args: (dir) => {
      writeFileSync(`${dir}/policy.json`, JSON.stringify({ mode: 'all' }))
      return ['provide', '--engine-kind', 'openai', '--engine', engineUrl, '--db', `${dir}/provider-ledger.db`,
        '--share-policy-file', `${dir}/policy.json`, '--swarms-dir', `${dir}/swarms`]
    }
  },
  {
    name: 'serve-desktop', ready: gatewayRe, desktop: true,
    args: (dir) => {
      writeFileSync(`${dir}/cards.json`, '[]')
      return ['serve', '--bind', '127.0.0.1:0', '--db', `${dir}/gateway-ledger.db`, '--cards-file', `${dir}/cards.json`,
        '--swarms-dir', `${dir}/swarms`]
    }
  }
]

async function main () {
  if (!out) throw new Error('VELTHORNE_ORDER_OUT is not set')
  const program = realpathSync(agentPath())
  const work = mkdtempSync(path.join(tmpdir(), 'vel-startup-order-'))
  const homes = []
  const started = []
  const engine = await startFakeEngine(['m'])
  let done = false
  try {
    const roles = []
    for (const setup of setups(engine.url)) {
      const h = scratchHome()
      homes.push(h)
      const node = ['--identity', `${h.dir}/id.key`, '--listen', '/ip4/127.0.0.1/tcp/0']
      if (setup.desktop) node.push('--listen', '/ip4/127.0.0.1/udp/0/quic-v1', '--status-bind', '127.0.0.1:0')
      const p = startProcess('valgrind', ['--tool=callgrind', '--demangle=no', `--log-file=${work}/${setup.name}.log`,
        `--callgrind-out-file=${work}/${setup.name}.out`, program, ...node, ...setup.args(h.dir)],
      { env: { ...process.env, HOME: h.dir, VELTHORNE_LOG: roleLog } })
      started.push(p)
      await cameUp(setup.name, p, p.waitForLine(setup.ready), UP_MS)
      roles.push({ name: setup.name, p })
    }
    await sleep(IDLE_MS)
    for (const { p } of roles) execFileSync('callgrind_control', ['--dump=idle', String(p.pid)], { stdio: 'ignore' })
    const own = functionsOf(program)
    const listed = new Set()
    for (const { name } of roles) {
      const dump = `${work}/${name}.out.1`
      if (!existsSync(dump)) throw new Error(`callgrind wrote no dump for ${name} (see ${work}/${name}.log)`)
      const ran = [...ranIn(dump, program)].filter((f) => own.has(f))
      say(`${name}: ${ran.length} functions ran`)
      for (const f of ran) listed.add(f)
    }
    if (listed.size === 0) throw new Error(`no function of ${program} seen running`)
    const header = [
      '# velthorne-agent: the functions provide and serve run while they start and',
      '# rest, placed together by the linker (cmake: velthorne_startup_order).',
      '# Written by scripts/startup-order; mangled names, sorted.'
    ]
    writeFileSync(out, [...header, ...[...listed].sort()].join('\n') + '\n')
    say(`${listed.size} functions written to ${out}`)
    done = true
  } finally {
    for (const p of started) await p.stop(120000)
    await engine.close()
    for (const h of homes) h.remove()
    if (done) rmSync(work, { recursive: true, force: true })  // else kept for its logs
  }
}

main().then(() => process.exit(0), (err) => { say(err.stack ?? String(err)); process.exit(1) })
