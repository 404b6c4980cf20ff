// Network namespaces for the node suites: a node multicasts (mDNS, SSDP) as
// soon as it starts, so each test keeps its nodes, and the js peers that
// talk to them, in a namespace with only loopback (multicast kept on it).
// Root only; `namespaceSkip` says why not otherwise.
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

import { programPath, startProcess } from '../lib/harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const interop = path.resolve(here, '..')

export const namespaceSkip = (() => {
  if (process.getuid?.() !== 0) return 'not root: network namespaces cannot be made'
  try {
    execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' })
  } catch {
    return '`ip netns` is not available'
  }
  return false
})()

const made = new Set()
process.on('exit', () => {
  for (const n of made) try { execFileSync('ip', ['netns', 'del', n], { stdio: 'ignore' }) } catch {}
})

let count = 0
// { name, node(args), js(args), stop() }: processes inside a fresh namespace.
export function makeNamespace (tag) {
  const name = `vel-${tag}-${process.pid}-${count++}`
  execFileSync('ip', ['netns', 'add', name])
  made.add(name)
  execFileSync('ip', ['-n', name, 'link', 'set', 'lo', 'up', 'multicast', 'on'])
  execFileSync('ip', ['-n', name, 'route', 'add', '224.0.0.0/4', 'dev', 'lo'])
  const procs = []
  const start = (file, args, options) => {
    const p = startProcess('ip', ['netns', 'exec', name, file, ...args], options)
    procs.push(p)
    return p
  }
  return {
    name,
    // node-peer run ARGS (commands go to p.child.stdin).
    node: (args = []) => start(programPath('node-peer'), ['run', ...args]),
    // The js peer of js-peer.mjs.
    js: (args) => start(process.execPath, ['--import', path.join(interop, 'polyfill.mjs'),
      path.join(here, 'js-peer.mjs'), ...args], { cwd: interop }),
    async stop () {
      await Promise.all(procs.map((p) => p.stop()))
      try { execFileSync('ip', ['netns', 'del', name], { stdio: 'ignore' }) } catch {}
      made.delete(name)
    }
  }
}

export function events (proc) {
  return proc.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l))
}

// The first event of `proc` matching `pred`, waiting for it (the limit only
// keeps a broken peer from hanging the suite).
export async function waitForEvent (proc, pred, what = 'event', limitMs = 60000) {
  let exited = false
  proc.exit.then(() => { exited = true })
  const until = Date.now() + limitMs
  for (;;) {
    const e = events(proc).find(pred)
    if (e) return e
    if (exited || Date.now() > until) {
      throw new Error(`${exited ? 'exited' : 'timed out'} before ${what}:\n${proc.lines.join('\n')}`)
    }
    await new Promise((resolve) => setTimeout(resolve, 25))
  }
}

// A node-peer's listen address matching `re` (with its /p2p/ id).
export async function listenAddr (proc, re) {
  return (await waitForEvent(proc, (e) => e.event === 'listen' && re.test(e.addr))).addr
}

export function send (proc, line) {
  proc.child.stdin.write(line + '\n')
}
