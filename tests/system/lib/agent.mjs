// Helpers for driving velthorne-agent as a process: a scratch HOME per test,
// long-running roles stopped by pid, one-shot commands with their exit code
// and output, a stand-in OpenAI-compatible engine, and raw HTTP requests to
// the status endpoint.
import { execFile, execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { request } from 'node:http'
import { tmpdir } from 'node:os'
import path from 'node:path'

import { programPath, startHttpServer, startProcess } from '../../interop/lib/harness.mjs'

// A node multicasts as it starts: these tests only run inside the
// loopback-only namespace tests/system/run makes.
const suiteNs = process.env.VELTHORNE_SYSTEM_NETNS
let currentNs = ''
try { currentNs = execFileSync('ip', ['netns', 'identify', String(process.pid)], { encoding: 'utf8' }).trim() } catch {}
if (!suiteNs || currentNs !== suiteNs) {
  throw new Error('tests/system runs through tests/system/run, inside the loopback-only namespace it makes')
}

export const agentPath = () => programPath('velthorne-agent')

// A fresh directory used as HOME; remove() deletes it.
export function scratchHome () {
  const dir = mkdtempSync(path.join(tmpdir(), 'vel-system-'))
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) }
}

// A long-running role; its environment is the test's, with HOME replaced.
export function startAgent (home, args, env = {}) {
  return startProcess(agentPath(), args, { env: { ...process.env, HOME: home, ...env } })
}

// A command that runs to its end: { code, stdout, stderr }.
export function runAgent (home, args, env = {}) {
  return new Promise((resolve) => {
    execFile(agentPath(), args, { env: { ...process.env, HOME: home, ...env }, timeout: 60000 },
      (err, stdout, stderr) => resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }))
  })
}

// An OpenAI-compatible engine on 127.0.0.1 serving the given model names.
export function startFakeEngine (models) {
  return startHttpServer((req, body, res) => {
    if (req.url === '/v1/models') {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ object: 'list', data: models.map((id) => ({ id, object: 'model' })) }))
      return
    }
    res.writeHead(404, { 'content-type': 'application/json' })
    res.end('{}')
  })
}

// One HTTP exchange: { status, headers, body }.
export function http (port, urlPath, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: urlPath, method, headers, agent: false }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }))
    })
    req.on('error', reject)
    req.end()
  })
}

export const nodeUpRe = /^velthorne-agent: node up — libp2p=(\w+) velthorne=(\w+)$/
export const statusLineRe = /^velthorne-agent: status endpoint at http:\/\/127\.0\.0\.1:(\d+)\/status$/

// Resolves with null once the provider says it serves, or with its last
// operator line when it ended first (a part of the node it needs is missing).
export function providerServing (agent) {
  const serving = agent.waitForLine(/^velthorne-agent: serving inbound requests/).then(() => null, () => undefined)
  const ended = agent.exit.then(() => agent.lines.filter((l) => l.startsWith('velthorne-agent: ')).at(-1) ?? 'exited')
  return Promise.race([serving.then((v) => v === undefined ? ended : v), ended])
}
