// The swarm as users run it across networks (see swarm.sh): one seed
// (`provide --peer-relay`), providers with an engine and model each,
// gateways, each node on a host of its own (a namespace on one bridge), every
// node given only the seed as --bootstrap. One run with mDNS blocked (each
// host's multicast stays on its loopback), one with it open (one LAN), and a
// single pair (one provider, one gateway bootstrapped to it) for the idle
// figures. Rows, per run (`blocked` or `open`):
//   swarm/<run>/all_usable_s_vs_reannounce    seconds from the last node up
//       until every gateway had a chat to every provider answered (tried
//       once the model is routable at that gateway), against the re-announce
//       period; ratio period / ours (above 1: within one period)
//   swarm/<run>/all_routable_s_vs_reannounce  the same until every gateway's
//       node could route to every model
//   swarm/<run>/idle_{rss_kib,cpu_pct}_{provider,gateway,seed}_vs_pair
//       median resident memory and share of one core over a quiet window
//       after that, against the same role in the single pair (the seed
//       against the pair's provider); ratio pair / ours
// A wait that reaches its cap is reported "not reached" (ratio 0), never
// waited out. A readable table goes to standard error, the rows to standard
// output. Knobs (environment): VELTHORNE_SWARM_PROVIDERS (40),
// VELTHORNE_SWARM_GATEWAYS (9), VELTHORNE_SWARM_REANNOUNCE_SECS (30),
// VELTHORNE_SWARM_CAP_PERIODS (4: the usable wait's cap in periods),
// VELTHORNE_SWARM_RUNS ("blocked,open"), VELTHORNE_SWARM_LOG_DIR (each
// node's lines written there, one file per run and host), VELTHORNE_LOG,
// VELTHORNE_SWARM_FIREWALLED=1 (providers take new connections from the seed
// only, as behind a NAT: a gateway reaches them through the seed's relay).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import path from 'node:path'

import { nodeUpRe, roleLog, scratchHome, servingRe, gatewayListeningRe } from '../../tests/system/lib/agent.mjs'
import { agentsOnBridge, bridgeOfHosts } from '../../tests/system/lib/bridge.mjs'
import { p50, rssKiB } from './lib.mjs'

const env = process.env
const kProviders = Number(env.VELTHORNE_SWARM_PROVIDERS ?? 40)
const kGateways = Number(env.VELTHORNE_SWARM_GATEWAYS ?? 9)
const kPeriod = Number(env.VELTHORNE_SWARM_REANNOUNCE_SECS ?? 30)
const kCapSecs = kPeriod * Number(env.VELTHORNE_SWARM_CAP_PERIODS ?? 4)
const kRuns = (env.VELTHORNE_SWARM_RUNS ?? 'blocked,open').split(',').filter(Boolean)
const kLogDir = env.VELTHORNE_SWARM_LOG_DIR ?? ''
const kFirewalled = env.VELTHORNE_SWARM_FIREWALLED === '1'
const kUpSecs = 90          // each node's start, capped
const kSettleSecs = 10      // after the last chat, before the idle window
const kIdleSecs = 30        // the idle window
const kTick = 100           // clock ticks per second in /proc/<pid>/stat
const kWholeRunSecs = 30 * 60

const filter = process.argv[2] ?? ''
const wanted = (name) => !filter || new RegExp(filter).test(name)
const say = (line) => process.stderr.write(`swarm bench: ${line}\n`)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const roles = ['provider', 'gateway', 'seed']
const runRows = (run) => [
  `swarm/${run}/all_usable_s_vs_reannounce`, `swarm/${run}/all_routable_s_vs_reannounce`,
  ...roles.flatMap((r) => [`swarm/${run}/idle_rss_kib_${r}_vs_pair`, `swarm/${run}/idle_cpu_pct_${r}_vs_pair`])
]
const runs = kRuns.filter((run) => runRows(run).some(wanted))
const needPair = runs.some((run) => runRows(run).some((n) => wanted(n) && n.includes('_vs_pair')))

// null once the process has ended.
const cpuTicks = (pid) => {
  // Fields after the command's closing parenthesis: utime and stime are 14th and 15th.
  let s
  try { s = readFileSync(`/proc/${pid}/stat`, 'utf8') } catch { return null }
  const f = s.slice(s.lastIndexOf(')') + 2).split(' ')
  return Number(f[11]) + Number(f[12])
}

// Resident memory and CPU share (% of one core) of each pid over the
// window; null for a process that ended.
async function idleOf (pids) {
  const before = pids.map(cpuTicks)
  const t0 = performance.now()
  await sleep(kIdleSecs * 1000)
  const secs = (performance.now() - t0) / 1000
  return pids.map((pid, i) => {
    const after = cpuTicks(pid)
    if (before[i] === null || after === null) return null
    return { rss: rssKiB(pid), cpu: 100 * (after - before[i]) / kTick / secs }
  })
}

// Hosts 0..n-1 on a bridge, an agent on each: { net, agent(i, args), provide(i, model, extra), stop() }.
function swarmOf (tag, n, mdns) {
  const net = bridgeOfHosts(tag, n, { mdns })
  const homes = Array.from({ length: n }, () => scratchHome())
  const { agent, provide, started } = agentsOnBridge(net, homes, { log: roleLog, period: kPeriod })
  const saveLogs = (label) => {
    if (!kLogDir) return
    mkdirSync(kLogDir, { recursive: true })
    for (const [i, p] of started.entries()) if (p) writeFileSync(path.join(kLogDir, `${label}-host${i}.log`), p.lines.join('\n') + '\n')
  }
  return {
    net,
    agent,
    provide,
    saveLogs,
    async stop () {
      await net.remove()
      for (const h of homes) h.remove()
    }
  }
}

// Resolves with the line's match, or throws once `secs` have passed.
async function upWithin (what, proc, re, secs = kUpSecs) {
  let timer
  try {
    return await Promise.race([proc.waitForLine(re),
      new Promise((_resolve, reject) => { timer = setTimeout(() => reject(new Error(`${what}: not up within ${secs} s`)), secs * 1000) })])
  } finally { clearTimeout(timer) }
}

async function pair () {
  const s = swarmOf('sbp', 2, 'blocked')
  try {
    const provider = await s.provide(0, 'pair/p', [])
    const id = (await upWithin('pair provider', provider, nodeUpRe))[1]
    await upWithin('pair provider', provider, servingRe)
    const gateway = s.agent(1, ['--bootstrap', `/ip4/${s.net.addr[0]}/tcp/4001/p2p/${id}`, 'serve', '--bind', '127.0.0.1:8080'])
    await upWithin('pair gateway', gateway, gatewayListeningRe)
    const until = Date.now() + kCapSecs * 1000
    let ok = false
    while (!ok && Date.now() < until) {
      const r = await s.net.helper(1, ['probe', 'http://127.0.0.1:8080', '9464', 'pair/p'])
      ok = r.chats['pair/p'].text === 'from pair/p hi'
      if (!ok) await sleep(2000)
    }
    if (!ok) say('pair: the gateway never had a chat answered; idle figures taken anyway')
    await sleep(kSettleSecs * 1000)
    const [p, g] = await idleOf([provider.pid, gateway.pid])
    s.saveLogs('pair')
    return { provider: p, gateway: g, seed: p }
  } finally {
    await s.stop()
  }
}

async function swarmRun (run, pairIdle) {
  const hosts = 1 + kProviders + kGateways
  const s = swarmOf(run === 'open' ? 'sbo' : 'sbb', hosts, run === 'open' ? 'open' : 'blocked')
  const rows = []
  const row = (name, ours, reference, unit, ratio) => { if (wanted(name)) rows.push({ name, ours, reference, unit, ratio }) }
  try {
    if (kFirewalled) {
      for (let i = 1; i <= kProviders; i++) s.net.newConnectionsOnlyFrom(i, 0)
    }
    const seedModel = 'swarm/seed'
    const model = (i) => `swarm/p${i}`
    const seed = await s.provide(0, seedModel, ['--peer-relay'])
    const seedId = (await upWithin('the seed', seed, nodeUpRe))[1]
    const boot = ['--bootstrap', `/ip4/${s.net.addr[0]}/tcp/4001/p2p/${seedId}`]
    const providers = await Promise.all(Array.from({ length: kProviders }, (_, i) => s.provide(1 + i, model(1 + i), boot)))
    const gateways = Array.from({ length: kGateways }, (_, g) => s.agent(1 + kProviders + g, [...boot, 'serve', '--bind', '127.0.0.1:8080']))
    await upWithin('the seed', seed, servingRe)
    await Promise.all(providers.map((p, i) => upWithin(`provider ${i + 1}`, p, servingRe)))
    await Promise.all(gateways.map((p, g) => upWithin(`gateway ${g}`, p, gatewayListeningRe)))
    const start = Date.now()
    say(`${run}: ${hosts} nodes up`)

    const models = [seedModel, ...providers.map((_, i) => model(i + 1))]
    const routableAt = Array.from({ length: kGateways }, () => null)   // every model routable
    const usable = Array.from({ length: kGateways }, () => new Map())  // model -> first chat answered
    const lastError = Array.from({ length: kGateways }, () => new Map())
    const until = start + kCapSecs * 1000
    await Promise.all(gateways.map(async (_, g) => {
      let routable = []
      while (usable[g].size < models.length && Date.now() < until) {
        const tryNow = models.filter((m) => routable.includes(m) && !usable[g].has(m))
        const r = await s.net.helper(1 + kProviders + g, ['probe', 'http://127.0.0.1:8080', '9464', ...tryNow])
        const at = Date.now() - start
        routable = r.routable
        if (routableAt[g] === null && models.every((m) => routable.includes(m))) routableAt[g] = at
        for (const [m, c] of Object.entries(r.chats)) {
          if (c.error === null && c.text === `from ${m} hi`) usable[g].set(m, Date.now() - start)
          else lastError[g].set(m, c.error ?? `text ${JSON.stringify(c.text)}`)
        }
        if (usable[g].size < models.length) await sleep(2000)
      }
    }))
    const pairs = kGateways * models.length
    const usedPairs = usable.reduce((n, m) => n + m.size, 0)
    const allUsable = usedPairs === pairs ? Math.max(...usable.map((m) => Math.max(...m.values()))) / 1000 : null
    const allRoutable = routableAt.every((t) => t !== null) ? Math.max(...routableAt) / 1000 : null
    const errors = new Map()
    for (const [g, m] of lastError.entries()) {
      for (const [model, e] of m) if (!usable[g].has(model)) errors.set(e, (errors.get(e) ?? 0) + 1)
    }
    for (const [e, n] of errors) say(`${run}: ${n} gateway-provider pairs never answered, last: ${e}`)

    await sleep(kSettleSecs * 1000)
    const idle = await idleOf([seed.pid, ...providers.map((p) => p.pid), ...gateways.map((p) => p.pid)])
    const everyone = [seed, ...providers, ...gateways]
    for (const [i, p] of everyone.entries()) {
      if (idle[i] === null) say(`${run}: host ${i} ended (${p.child.exitCode ?? p.child.signalCode}); its last lines:\n${p.lines.slice(-15).join('\n')}`)
    }
    const alive = (xs) => xs.filter((x) => x !== null)
    const byRole = { seed: alive([idle[0]]), provider: alive(idle.slice(1, 1 + kProviders)), gateway: alive(idle.slice(1 + kProviders)) }

    const reached = (name, secs) => secs === null
      ? row(name, `not reached in ${kCapSecs} s`, kPeriod, 's', 0)
      : row(name, secs, kPeriod, 's', kPeriod / Math.max(secs, 0.001))
    reached(`swarm/${run}/all_usable_s_vs_reannounce`, allUsable)
    reached(`swarm/${run}/all_routable_s_vs_reannounce`, allRoutable)
    const cpuFloor = 100 / kTick / kIdleSecs  // one tick over the window
    for (const r of roles) {
      if (!byRole[r].length) continue
      const rss = p50(byRole[r].map((x) => x.rss))
      const cpu = p50(byRole[r].map((x) => x.cpu))
      row(`swarm/${run}/idle_rss_kib_${r}_vs_pair`, rss, pairIdle?.[r].rss ?? 0, 'KiB', (pairIdle?.[r].rss ?? 0) / rss)
      row(`swarm/${run}/idle_cpu_pct_${r}_vs_pair`, cpu, pairIdle?.[r].cpu ?? 0, '% core',
        Math.max(pairIdle?.[r].cpu ?? 0, cpuFloor) / Math.max(cpu, cpuFloor))
    }
    const fmtS = (x) => x === null ? `not reached (cap ${kCapSecs} s)` : `${x.toFixed(1)} s = ${(x / kPeriod).toFixed(2)} periods`
    const range = (xs, f) => `${f(p50(xs))} (max ${f(Math.max(...xs))})`
    const table = [
      `| ${run} | ${kProviders} providers + seed, ${kGateways} gateways, re-announce ${kPeriod} s |`,
      `| every gateway can use every provider | ${fmtS(allUsable)}; pairs answered ${usedPairs}/${pairs} |`,
      `| every model routable at every gateway | ${fmtS(allRoutable)} |`,
      ...roles.filter((r) => byRole[r].length).map((r) => `| idle ${r} | RSS ${range(byRole[r].map((x) => x.rss), (k) => `${(k / 1024).toFixed(1)} MiB`)}, ` +
        `CPU ${range(byRole[r].map((x) => x.cpu), (c) => `${c.toFixed(2)} %`)} | single pair: ` +
        (pairIdle ? `${(pairIdle[r].rss / 1024).toFixed(1)} MiB, ${pairIdle[r].cpu.toFixed(2)} %` : '-') + ' |')
    ]
    for (const l of table) process.stderr.write(`${l}\n`)
    return rows
  } finally {
    s.saveLogs(run)
    await s.stop()
  }
}

async function main () {
  if (!runs.length) return []
  const whole = setTimeout(() => { say(`gave up after ${kWholeRunSecs} s`); process.exit(1) }, kWholeRunSecs * 1000)
  const pairIdle = needPair ? await pair() : null
  if (pairIdle) {
    process.stderr.write(`| single pair | provider ${(pairIdle.provider.rss / 1024).toFixed(1)} MiB, ${pairIdle.provider.cpu.toFixed(2)} % | ` +
      `gateway ${(pairIdle.gateway.rss / 1024).toFixed(1)} MiB, ${pairIdle.gateway.cpu.toFixed(2)} % |\n`)
  }
  const rows = []
  for (const run of runs) rows.push(...await swarmRun(run, pairIdle))
  clearTimeout(whole)
  return rows
}

main().then((rows) => {
  for (const r of rows) console.log(JSON.stringify(r))
  process.exit(0)
}, (err) => { say(err.stack ?? String(err)); process.exit(1) })
