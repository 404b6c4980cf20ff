// Node side of the NAT rig: builds one rig (rig.sh up), runs processes in its
// namespaces, and takes it down again, also when the test process exits early.
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

import { startProcess } from '../../interop/lib/harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
export const rigScript = path.resolve(here, '../rig.sh')

// Why the rig cannot run here (not root, no namespaces), or false: pass as
// `describe(name, { skip: rigSkip }, ...)`.
export const rigSkip = (() => {
  try {
    execFileSync(rigScript, ['check'], { stdio: 'pipe' })
    return false
  } catch (err) {
    return `NAT rig unavailable: ${String(err.stderr ?? err.message).trim().replace(/^rig: /, '')}`
  }
})()

const live = new Set()
process.on('exit', () => {
  for (const name of live) {
    try { execFileSync(rigScript, ['down', name], { stdio: 'ignore' }) } catch {}
  }
})
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130))

// { name, dir, ns: { relay, s, ra, rb, a, b, pub }, ip: { relay, s, ra, rb, raLan, rbLan, a, b },
//   upnp: { a, b }, start(host, file, args, options), run(host, file, args), down() }
// `pub`: the public segment's /24 prefix (default 11.0.0), e.g. '100.64.0' for
// a carrier-grade NAT in front of the routers.
export async function rigUp ({ upnp = '', pub } = {}) {
  const args = ['up']
  if (upnp) args.push('--upnp', upnp)
  const runEnv = pub ? { ...process.env, RIG_PUB: pub } : process.env
  const out = execFileSync(rigScript, args, { encoding: 'utf8', env: runEnv })
  const env = Object.fromEntries(out.trim().split('\n').map((l) => {
    const i = l.indexOf('=')
    return [l.slice(0, i), l.slice(i + 1)]
  }))
  const name = env.RIG_NAME
  live.add(name)
  const ns = {}
  for (const h of ['pub', 'relay', 's', 'ra', 'rb', 'a', 'b']) ns[h] = env[`RIG_NS_${h.toUpperCase()}`]
  const procs = []
  return {
    name,
    dir: env.RIG_DIR,
    env,
    ns,
    ip: {
      relay: env.RIG_IP_RELAY,
      s: env.RIG_IP_S,
      ra: env.RIG_IP_RA,
      rb: env.RIG_IP_RB,
      raLan: env.RIG_IP_RA_LAN,
      rbLan: env.RIG_IP_RB_LAN,
      a: env.RIG_IP_A,
      b: env.RIG_IP_B
    },
    upnp: { a: env.RIG_UPNP_A === '1', b: env.RIG_UPNP_B === '1' },
    // A long-running process in `host`'s namespace (harness startProcess).
    start (host, file, fileArgs = [], options = {}) {
      const p = startProcess('ip', ['netns', 'exec', ns[host], file, ...fileArgs], options)
      procs.push(p)
      return p
    },
    // A short command in `host`'s namespace; its stdout.
    run (host, file, fileArgs = []) {
      return execFileSync('ip', ['netns', 'exec', ns[host], file, ...fileArgs], { encoding: 'utf8' })
    },
    // Port forwards miniupnpd holds on router `r` ('a' or 'b'): ["tcp 4001 -> 10.0.1.2:4001", ...]
    upnpList (r) {
      return execFileSync(rigScript, ['upnp-list', name, r], { encoding: 'utf8' }).split('\n').filter(Boolean)
    },
    async down () {
      for (const p of procs) await p.stop().catch(() => {})
      execFileSync(rigScript, ['down', name], { stdio: 'ignore' })
      live.delete(name)
    }
  }
}

// Makes both routers drop unsolicited inbound traffic rather than answer it,
// as home routers do: over TCP the first SYN of a simultaneous open reaches a
// router before that router's own mapping exists, and a reset would end the
// attempt; over QUIC a conntrack entry left by the other side's first punch
// packets would take the port, so the router would map the dial to another.
export function dropUnsolicitedInbound (rig) {
  for (const r of ['ra', 'rb']) {
    rig.run(r, 'nft', ['add', 'table', 'ip', 'punch'])
    rig.run(r, 'nft', ['add', 'chain', 'ip', 'punch', 'in', '{ type filter hook input priority 0 ; policy accept ; }'])
    rig.run(r, 'nft', ['add', 'rule', 'ip', 'punch', 'in', 'iifname', 'wan', 'ct', 'state', 'new', 'drop'])
  }
}

// The first JSON line of `proc` (a startProcess object) for which pred(obj)
// holds; rejects when the process exits first. Lines already printed count.
export async function waitForEvent (proc, pred) {
  let exited = null
  proc.exit.then((e) => { exited = e })
  for (let seen = 0; ;) {
    while (seen < proc.lines.length) {
      const line = proc.lines[seen++]
      if (!line.startsWith('{')) continue
      let obj
      try { obj = JSON.parse(line) } catch { continue }
      if (pred(obj)) return obj
    }
    if (exited) throw new Error(`process exited (${exited.code ?? exited.signal}) first:\n${proc.lines.join('\n')}`)
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

// JSON lines printed so far.
export function events (proc) {
  return proc.lines.filter((l) => l.startsWith('{')).map((l) => { try { return JSON.parse(l) } catch { return null } })
    .filter(Boolean)
}

// Runs the js-libp2p AutoNAT v2 server in `host`; resolves with its process
// and dialable address (on the host's rig address).
export async function startJsAutonatServer (rig, host, port = 4002) {
  const script = path.resolve(here, 'js-autonat-server.mjs')
  const p = rig.start(host, process.execPath, [
    '--import', path.resolve(here, '../../interop/polyfill.mjs'),
    '--import', path.resolve(here, 'resolve.mjs'),
    script, `/ip4/0.0.0.0/tcp/${port}`
  ])
  const up = await waitForEvent(p, (e) => e.event === 'listening')
  return { proc: p, peer: up.peer, addr: `/ip4/${rig.ip[host]}/tcp/${port}/p2p/${up.peer}` }
}
