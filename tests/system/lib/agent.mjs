// Helpers for driving velthorne-agent as a process: a scratch HOME per test,
// long-running roles stopped by pid, one-shot commands with their exit code
// and output, a stand-in OpenAI-compatible engine, and raw HTTP requests to
// the status endpoint.
import { execFile, execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { request } from 'node:http'
import { tmpdir } from 'node:os'
import path from 'node:path'

import { programPath, startHttpServer, startProcess } from '../../interop/lib/harness.mjs'
import { startEngine } from './engines.mjs'
import { cameUp, logTail, roleLog } from './roles.mjs'

export { cameUp, logTail, roleLog }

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

// Roles still running when this file's process ends (a test that timed out
// never reaches its cleanup) are killed rather than left behind. (Whatever
// escapes this ends with the file's PID namespace, see tests/system/run.)
const running = new Set()
process.on('exit', () => {
  for (const { pid, group } of running) try { process.kill(group ? -pid : pid, 'SIGKILL') } catch {}
})
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130))

// Kills a process started with startProcess when this file's process ends,
// unless it ended first. `group`: it was started detached, and its whole
// process group is killed, even after the leader ended (what it started
// may live on).
export function killedAtExit (p, { group = false } = {}) {
  const entry = { pid: p.pid, group }
  running.add(entry)
  if (!group) p.exit.then(() => running.delete(entry))
  return p
}

// A long-running role; its environment is the test's, with HOME replaced.
// `openFiles` sets its open-file limits, both (a number) or "soft:hard"
// (through prlimit, which runs the program in its own place: the pid is the
// role's). `oneStream`: standard error goes to standard output, so that the
// lines keep the order the role wrote them in across the two.
export function startAgent (home, args, env = {}, { openFiles, oneStream = false } = {}) {
  const options = { env: { ...process.env, HOME: home, VELTHORNE_LOG: roleLog, ...env } }
  let argv = [agentPath(), ...args]
  if (openFiles) argv = ['prlimit', `--nofile=${String(openFiles).includes(':') ? openFiles : `${openFiles}:${openFiles}`}`, ...argv]
  if (oneStream) argv = ['sh', '-c', 'exec "$0" "$@" 2>&1', ...argv]
  return killedAtExit(startProcess(argv[0], argv.slice(1), options))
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

// A one-shot command with `--identity key` that must succeed; its stdout, trimmed.
export async function cli (home, key, args) {
  const r = await runAgent(home, ['--identity', key, ...args])
  if (r.code !== 0) throw new Error(`${args.join(' ')} exited ${r.code}: ${r.stderr}`)
  return r.stdout.trim()
}

// Enrolls a device into the owner's swarm by copy and paste (request,
// approve with `grant`, accept); the device's `${home}/swarms` then holds
// the credential. `owner` and `device` are { home, key }.
export async function enrollDevice (owner, swarm, device, grant) {
  const request = await cli(device.home, device.key, ['swarm', 'request', '--label', grant, '--swarm', swarm])
  const credential = await cli(owner.home, owner.key, ['swarm', 'approve', '--swarm', swarm, '--request', request,
    '--label', grant, '--grant', grant, '--swarms-dir', `${owner.home}/swarms`])
  await cli(device.home, device.key, ['swarm', 'accept', '--credential', credential, '--swarms-dir', `${device.home}/swarms`])
}

export const nodeUpRe = /^velthorne-agent: node up — libp2p=(\w+) velthorne=(\w+)$/
export const statusLineRe = /^velthorne-agent: status endpoint at http:\/\/127\.0\.0\.1:(\d+)\/status$/
export const gatewayListeningRe = /^velthorne-agent: gateway listening on http:\/\/127\.0\.0\.1:(\d+) /

export const servingRe = /^velthorne-agent: serving inbound requests/

// Resolves once a provider says it serves; one that ends first or hangs
// fails the test with its last lines.
export function providerUp (agent, name = 'the provider') {
  return cameUp(name, agent, agent.waitForLine(servingRe))
}

// `/ip4/127.0.0.1/tcp/P/p2p/ID` of a role started with --status-bind.
export async function dialAddress (statusPort, libp2pId) {
  const status = JSON.parse((await http(statusPort, '/status')).body)
  const tcp = status.network.listen_addrs.find((a) => /^\/ip4\/127\.0\.0\.1\/tcp\/\d+$/.test(a))
  if (!tcp) throw new Error(`no loopback TCP listen address in ${JSON.stringify(status.network.listen_addrs)}`)
  return `${tcp}/p2p/${libp2pId}`
}

// A provider sharing `engine` (from engines.mjs), listening on loopback with
// its status endpoint; resolves once it serves. One that ends first or hangs
// fails the test with its last lines. { agent, id, statusPort, addr, db }
export async function startProvider (home, engine, { args = [], nodeArgs = [], env = {}, db = `${home}/provider.db` } = {}) {
  const agent = startAgent(home, ['--identity', `${home}/provider.key`, '--listen', '/ip4/127.0.0.1/tcp/0',
    '--status-bind', '127.0.0.1:0', ...nodeArgs, 'provide', '--engine-kind', engine.kind, '--engine', engine.url,
    '--db', db, ...args], env)
  const { id, statusPort } = await cameUp('the provider', agent, (async () => {
    const [, id] = await agent.waitForLine(nodeUpRe)
    const statusPort = Number((await agent.waitForLine(statusLineRe))[1])
    await agent.waitForLine(servingRe)
    return { id, statusPort }
  })())
  return { agent, id, statusPort, db, addr: await dialAddress(statusPort, id) }
}

// A gateway (`serve`) on an OS-chosen port; one that ends first or hangs
// fails the test with its last lines; `openFiles` as for startAgent.
// { agent, id, port, url, statusPort, db }
export async function startGateway (home, { args = [], nodeArgs = [], env = {}, db = `${home}/gateway.db`, openFiles } = {}) {
  const agent = startAgent(home, ['--identity', `${home}/gateway.key`, '--listen', '/ip4/127.0.0.1/tcp/0',
    '--status-bind', '127.0.0.1:0', ...nodeArgs, 'serve', '--bind', '127.0.0.1:0', ...(db ? ['--db', db] : []), ...args],
  { VELTHORNE_API_KEY: '', ...env }, { openFiles })
  return cameUp('the gateway', agent, (async () => {
    const [, id] = await agent.waitForLine(nodeUpRe)
    const statusPort = Number((await agent.waitForLine(statusLineRe))[1])
    const [, port] = await agent.waitForLine(gatewayListeningRe)
    return { agent, id, statusPort, db, port: Number(port), url: `http://127.0.0.1:${port}` }
  })())
}

// Polls `probe` (async, truthy when done) every 100 ms until `ms` pass;
// resolves with its last value.
export async function eventually (probe, ms = 15000) {
  const end = Date.now() + ms
  for (;;) {
    const v = await probe()
    if (v || Date.now() > end) return v
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

// Rows of one table of a ledger file, as hex: [{ key, value }]. Also readable
// while the role runs: the file is in WAL mode, and the role's lock on it is
// a flock that SQLite does not look at.
export function ledgerRows (db, table) {
  const out = execFileSync('sqlite3', ['-readonly', db, `SELECT hex(key) || ' ' || hex(value) FROM ${table} ORDER BY key`], { encoding: 'utf8' })
  return out.split('\n').filter(Boolean).map((l) => { const [key, value] = l.split(' '); return { key, value } })
}

// `ledger-check` over one ledger file (the role must have stopped: it holds
// the file locked): { code, report, stdout }. It reads every row straight
// from SQLite and verifies both signatures of every receipt.
export function ledgerCheck (db) {
  return new Promise((resolve) => {
    execFile(programPath('ledger-check'), [db], (err, stdout) => {
      let report = null
      try { report = JSON.parse(stdout) } catch {}
      resolve({ code: err ? (err.code ?? 1) : 0, report, stdout })
    })
  })
}

// One provider per engine and a gateway bootstrapped to all of them, each in
// a scratch HOME. The gateway also holds each provider's card (exported
// while a stand-in engine answers on the port detection probes), so it
// reaches them by peer id whatever discovery finds; resolves once the
// gateway is up. A role that does not come up fails the test (what started
// is stopped first). stop() ends them all and removes the homes.
// { providers, gateway, stop() }
export async function startMesh (engines, { model = 'm', gateway: gatewayOpts = {}, provider: providerOpts = {} } = {}) {
  const homes = []
  const mesh = { providers: [], gateway: null }
  mesh.stop = async () => {
    await mesh.gateway?.agent.stop()
    await Promise.all(mesh.providers.map((p) => p.agent.stop()))
    for (const h of homes) h.remove()
  }
  try {
    const cards = []
    const detected = await startEngine('ollama', { models: [model], port: 11434 })
    try {
      for (const engine of engines) {
        const home = scratchHome()
        homes.push(home)
        const policy = `${home.dir}/policy.json`
        writeFileSync(policy, JSON.stringify({ mode: 'all' }))
        const exported = await runAgent(home.dir, ['--identity', `${home.dir}/provider.key`, 'card', 'export', '--model', model,
          '--share-policy-file', policy])
        if (exported.code !== 0) throw new Error(`card export: ${exported.stderr}`)
        cards.push(JSON.parse(exported.stdout).card)
      }
    } finally {
      await detected.close()
    }
    for (const [i, engine] of engines.entries()) {
      const home = homes[i]
      const policy = `${home.dir}/policy.json`
      mesh.providers.push(await startProvider(home.dir, engine, {
        ...providerOpts, args: ['--share-policy-file', policy, ...(providerOpts.args ?? [])]
      }))
    }
    const home = scratchHome()
    homes.push(home)
    writeFileSync(`${home.dir}/cards.json`, JSON.stringify(cards))
    mesh.gateway = await startGateway(home.dir, {
      ...gatewayOpts,
      args: ['--cards-file', `${home.dir}/cards.json`, ...(gatewayOpts.args ?? [])],
      nodeArgs: [...mesh.providers.flatMap((p) => ['--bootstrap', p.addr]), ...(gatewayOpts.nodeArgs ?? [])]
    })
  } catch (err) {
    await mesh.stop()
    throw err
  }
  return mesh
}

// Streams one chat of model m with an OpenAI client; { text, error } where
// error is what ended it, if anything.
export async function streamChat (openai, onDelta = () => {}) {
  let text = ''
  try {
    const stream = await openai.chat.completions.create({ model: 'm', stream: true, messages: [{ role: 'user', content: 'go' }] })
    for await (const chunk of stream) {
      const d = chunk.choices[0]?.delta?.content
      if (d) {
        text += d
        onDelta(text)
      }
    }
    return { text, error: null }
  } catch (error) {
    return { text, error }
  }
}
