// Hosts on one bridge: `n` namespaces, each with one veth whose other end is
// a port of a bridge made in the test's own namespace; host i has the
// address 10.53.0.(i+2)/24. With `mdns: 'open'` the hosts' multicast goes out
// on the bridge (one LAN); with `mdns: 'blocked'` it stays on each host's
// own loopback (hosts on different networks): the route sends it there, and
// since a node sends mDNS on every interface it has, whatever the route, each
// host also drops mDNS on its eth0. Removed by remove() or at exit.
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

import { agentPath } from './agent.mjs'
import { startInNamespace } from './netns.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe' })
const nft = (name, ...args) => ip('netns', 'exec', name, 'nft', ...args)

const made = new Set()
const links = new Set()
process.on('exit', () => {
  for (const n of made) try { ip('netns', 'del', n) } catch {}
  for (const l of links) try { ip('link', 'del', l) } catch {}
})

// { ns[i], addr[i], start(i, file, args, options), newConnectionsOnlyFrom(i, j),
//   helper(i, args), remove() }
export function bridgeOfHosts (tag, n, { mdns }) {
  const bridge = `br${tag}`.slice(0, 15)
  ip('link', 'add', bridge, 'type', 'bridge')
  links.add(bridge)
  // Multicast floods every port: mDNS between hosts needs no querier.
  ip('link', 'set', bridge, 'type', 'bridge', 'mcast_snooping', '0')
  ip('link', 'set', bridge, 'up')
  const ns = []
  const addr = []
  // Namespace names are shared by the machine and pids repeat across the
  // suite's PID namespaces: a random part keeps two runs apart.
  const run = `${process.pid}-${randomBytes(3).toString('hex')}`
  for (let i = 0; i < n; i++) {
    const name = `vel-${tag}-${i}-${run}`
    const port = `${tag}p${i}`.slice(0, 15)
    ip('netns', 'add', name)
    made.add(name)
    ip('-n', name, 'link', 'set', 'lo', 'up', 'multicast', 'on')
    ip('link', 'add', port, 'type', 'veth', 'peer', 'name', 'eth0', 'netns', name)
    links.add(port)
    ip('link', 'set', port, 'master', bridge, 'up')
    const a = `10.53.0.${i + 2}`
    ip('-n', name, 'addr', 'add', `${a}/24`, 'dev', 'eth0')
    ip('-n', name, 'link', 'set', 'eth0', 'up', 'multicast', 'on')
    ip('-n', name, 'route', 'add', '224.0.0.0/4', 'dev', mdns === 'open' ? 'eth0' : 'lo')
    if (mdns !== 'open') {
      nft(name, 'add', 'table', 'inet', 'nomdns')
      nft(name, 'add chain inet nomdns out { type filter hook output priority 0 ; }')
      nft(name, 'add chain inet nomdns in { type filter hook input priority 0 ; }')
      nft(name, 'add', 'rule', 'inet', 'nomdns', 'out', 'oifname', 'eth0', 'udp', 'dport', '5353', 'drop')
      nft(name, 'add', 'rule', 'inet', 'nomdns', 'in', 'iifname', 'eth0', 'udp', 'dport', '5353', 'drop')
    }
    ns.push(name)
    addr.push(a)
  }
  const procs = []
  const start = (i, file, args = [], options = {}) => startInNamespace(procs, ns[i], file, args, options)
  return {
    ns,
    addr,
    start,
    // Host i takes new connections on its link from host j only, as a host
    // behind a NAT does from all but a public peer it dialled.
    newConnectionsOnlyFrom (i, j) {
      nft(ns[i], 'add', 'table', 'inet', 'inbound')
      nft(ns[i], 'add chain inet inbound in { type filter hook input priority 0 ; policy accept ; }')
      nft(ns[i], 'add', 'rule', 'inet', 'inbound', 'in', 'iifname', 'eth0', 'ip', 'saddr', '!=', addr[j], 'ct', 'state', 'new', 'drop')
    },
    // One run of swarm-ns.mjs on host i; resolves with its first JSON line
    // (an engine is left running until remove()).
    async helper (i, args) {
      const p = start(i, process.execPath, ['--import', path.resolve(here, '../../nat/lib/resolve.mjs'),
        path.join(here, 'swarm-ns.mjs'), ...args])
      const [line] = await p.waitForLine(/^\{.*\}$/)
      return JSON.parse(line)
    },
    async remove () {
      for (const p of procs.reverse()) await p.stop().catch(() => {})
      for (const name of ns) { try { ip('netns', 'del', name) } catch {} made.delete(name) }
      for (const l of [...links]) if (l === bridge || l.startsWith(`${tag}p`)) { try { ip('link', 'del', l) } catch {} links.delete(l) }
    }
  }
}

// Agents on the hosts of `net`, host i with the home homes[i]: agent(i, args)
// starts one listening on tcp 4001 of every address, its status endpoint on
// 127.0.0.1:9464; provide(i, model, extra) first starts an engine for the
// model on that host, then `provide` of it re-announcing every `period` s.
// started[i] is host i's agent.
export function agentsOnBridge (net, homes, { log, period }) {
  const started = new Array(homes.length).fill(null)
  const agent = (i, args) => {
    started[i] = net.start(i, agentPath(),
      ['--identity', `${homes[i].dir}/id.key`, '--listen', '/ip4/0.0.0.0/tcp/4001', '--status-bind', '127.0.0.1:9464', ...args],
      { env: { ...process.env, HOME: homes[i].dir, VELTHORNE_API_KEY: '', VELTHORNE_LOG: log } })
    return started[i]
  }
  const provide = async (i, model, extra) => {
    const engine = await net.helper(i, ['engine', model])
    return agent(i, [...extra, 'provide', '--engine-kind', 'openai', '--engine', engine.url, '--reannounce-secs', String(period)])
  }
  return { agent, provide, started }
}
