// Namespaces in a line, A — R — C: two veth links, R forwards nothing, so A
// and C can reach each other only through a process on R. Each namespace
// keeps its multicast on its own loopback. Removed by remove() or at exit.
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

import { startProcess } from '../../interop/lib/harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const ip = (...args) => execFileSync('ip', args, { stdio: 'pipe' })

const made = new Set()
const started = new Set()
process.on('exit', () => {
  for (const p of started) try { process.kill(p.pid, 'SIGKILL') } catch {}
  for (const n of made) try { ip('netns', 'del', n) } catch {}
})

// A program run in namespace `name` (`ip netns exec` execs it: the pid is
// the program's), added to `procs` and killed at exit unless it ended first.
export function startInNamespace (procs, name, file, args = [], options = {}) {
  const p = startProcess('ip', ['netns', 'exec', name, file, ...args], options)
  procs.push(p)
  started.add(p)
  p.exit.then(() => started.delete(p))
  return p
}

// { ns: {a, r, c}, ip: {a, ra, rc, c}, start(host, file, args, options), helper(host, args), remove() }
export function lineOfNamespaces (tag) {
  // Names are shared by the machine, and each test file has a PID namespace
  // of its own (pids repeat): a random part keeps them apart.
  const run = `${process.pid}-${randomBytes(3).toString('hex')}`
  const ns = Object.fromEntries(['a', 'r', 'c'].map((h) => [h, `vel-${tag}-${h}-${run}`]))
  for (const n of Object.values(ns)) {
    ip('netns', 'add', n)
    made.add(n)
    ip('-n', n, 'link', 'set', 'lo', 'up', 'multicast', 'on')
    ip('-n', n, 'route', 'add', '224.0.0.0/4', 'dev', 'lo')
  }
  const addrs = { a: '10.27.1.2', ra: '10.27.1.1', rc: '10.27.2.1', c: '10.27.2.2' }
  for (const [host, near, far] of [['a', 'ra', 'a'], ['c', 'rc', 'c']]) {
    ip('link', 'add', `v${host}`, 'netns', ns[host], 'type', 'veth', 'peer', 'name', `v${near}`, 'netns', ns.r)
    ip('-n', ns[host], 'addr', 'add', `${addrs[far]}/24`, 'dev', `v${host}`)
    ip('-n', ns.r, 'addr', 'add', `${addrs[near]}/24`, 'dev', `v${near}`)
    ip('-n', ns[host], 'link', 'set', `v${host}`, 'up')
    ip('-n', ns.r, 'link', 'set', `v${near}`, 'up')
  }
  const procs = []
  const start = (host, file, args = [], options = {}) => startInNamespace(procs, ns[host], file, args, options)
  return {
    ns,
    ip: addrs,
    start,
    // One run of in-ns.mjs in `host`; its JSON result (engine: left running).
    async helper (host, args) {
      const p = start(host, process.execPath, ['--import', path.resolve(here, '../../nat/lib/resolve.mjs'),
        path.join(here, 'in-ns.mjs'), ...args])
      const [line] = await p.waitForLine(/^\{.*\}$/)
      return JSON.parse(line)
    },
    async remove () {
      for (const p of procs.reverse()) await p.stop().catch(() => {})
      for (const n of Object.values(ns)) { try { ip('netns', 'del', n) } catch {} made.delete(n) }
    }
  }
}
