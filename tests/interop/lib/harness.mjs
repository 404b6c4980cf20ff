// Shared helpers for interop tests: where our programs are, child processes
// that are stopped by pid, local HTTP servers on OS-chosen ports, and
// loopback-only network namespaces.
import { execFileSync, spawn } from 'node:child_process'
import { once } from 'node:events'
import { existsSync } from 'node:fs'
import { createServer } from 'node:http'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))

// Directory holding the built executables (VELTHORNE_BIN_DIR, else
// build/release/bin of this checkout).
export function binDir () {
  return process.env.VELTHORNE_BIN_DIR ?? path.resolve(here, '../../../build/release/bin')
}

// Absolute path of one of our programs; throws when it has not been built so
// the test fails with a clear message instead of ENOENT from spawn.
export function programPath (name) {
  const p = path.join(binDir(), name)
  if (!existsSync(p)) throw new Error(`${p} not found: build the release preset first`)
  return p
}

// Starts a child process and collects its output. `stop()` sends SIGTERM to
// its pid (SIGKILL if it has not exited after `graceMs`) and resolves with the
// exit code or signal. `waitForLine(re)` resolves with the first stdout or
// stderr line matching `re` (the match array), rejects if the child exits first.
export function startProcess (file, args = [], options = {}) {
  const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options })
  const lines = []
  const waiters = new Set()
  let exited = null
  const exitPromise = once(child, 'exit').then(([code, signal]) => {
    exited = { code, signal }
    for (const w of waiters) w.reject(new Error(`${path.basename(file)} exited (${code ?? signal}) before printing ${w.re}\n${lines.join('\n')}`))
    waiters.clear()
    return exited
  })
  const spawned = once(child, 'spawn')
  const feed = (stream) => {
    let partial = ''
    stream.setEncoding('utf8')
    stream.on('data', (chunk) => {
      partial += chunk
      const parts = partial.split('\n')
      partial = parts.pop()
      for (const line of parts) {
        lines.push(line)
        for (const w of waiters) {
          const m = line.match(w.re)
          if (m) { waiters.delete(w); w.resolve(m) }
        }
      }
    })
  }
  feed(child.stdout)
  feed(child.stderr)

  return {
    child,
    pid: child.pid,
    lines,
    spawned,
    exit: exitPromise,
    waitForLine (re) {
      const m = lines.map((l) => l.match(re)).find(Boolean)
      if (m) return Promise.resolve(m)
      if (exited) return Promise.reject(new Error(`${path.basename(file)} already exited`))
      return new Promise((resolve, reject) => waiters.add({ re, resolve, reject }))
    },
    async stop (graceMs = 5000) {
      if (exited) return exited
      process.kill(child.pid, 'SIGTERM')
      const timer = setTimeout(() => { if (!exited) process.kill(child.pid, 'SIGKILL') }, graceMs)
      try { return await exitPromise } finally { clearTimeout(timer) }
    }
  }
}

// An HTTP server on 127.0.0.1 and an OS-chosen port (or `port`). `handler(req, body, res)`
// gets the request body already read as a string. Every request is recorded in
// `requests` ({ method, url, headers, body }) for assertions.
export async function startHttpServer (handler, { port: wanted = 0 } = {}) {
  const requests = []
  const server = createServer((req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8')
      requests.push({ method: req.method, url: req.url, headers: req.headers, body })
      Promise.resolve(handler(req, body, res)).catch((err) => {
        res.writeHead(500, { 'content-type': 'text/plain' })
        res.end(String(err?.stack ?? err))
      })
    })
  })
  server.listen(wanted, '127.0.0.1')
  await once(server, 'listening')
  const { port } = server.address()
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()) })
  }
}

// Writes one Server-Sent Events response: each item of `events` is
// { event?, data } where data is JSON-encoded unless it is a string.
export function writeSse (res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' })
  for (const e of events) {
    if (e.event) res.write(`event: ${e.event}\n`)
    res.write(`data: ${typeof e.data === 'string' ? e.data : JSON.stringify(e.data)}\n\n`)
  }
  res.end()
}

// Why a network namespace cannot be made here, or null.
export function namespaceProblem () {
  if (process.getuid?.() !== 0) return 'not root: network namespaces cannot be made'
  try { execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' }) } catch { return '`ip netns` is not available' }
  return null
}

// Makes the network namespace `name` with only loopback, multicast routed
// onto it (a node multicasts as it starts). Returns the function that
// removes it, which also runs when this process exits.
export function loopbackNamespace (name) {
  const remove = () => { try { execFileSync('ip', ['netns', 'del', name], { stdio: 'ignore' }) } catch {} }
  process.on('exit', remove)
  execFileSync('ip', ['netns', 'add', name])
  execFileSync('ip', ['-n', name, 'link', 'set', 'lo', 'up', 'multicast', 'on'])
  execFileSync('ip', ['-n', name, 'route', 'add', '224.0.0.0/4', 'dev', 'lo'])
  return remove
}
