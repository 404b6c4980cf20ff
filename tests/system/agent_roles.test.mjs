// velthorne-agent's node roles as processes on 127.0.0.1 (the suite runs in
// a loopback-only namespace): the start-up lines, the status endpoint of a
// running gateway and provider (routes, methods, the bearer token from the
// environment), a busy --status-bind port, and serve's start-up.
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { createServer } from 'node:net'
import { once } from 'node:events'
import { after, before, describe, test } from 'node:test'

import { cameUp, gatewayListeningRe, http, nodeUpRe, providerUp, runAgent, scratchHome, startAgent, startFakeEngine, statusLineRe } from './lib/agent.mjs'

const nodeArgs = (home) => ['--identity', `${home}/id.key`, '--listen', '/ip4/127.0.0.1/tcp/0']

// The status endpoint is the same on both roles; serve needs nothing but
// its node to come up, provide also needs its first announce. `ready`
// resolves once the role is up and fails the test with its last lines when
// it does not come up.
const roles = [
  {
    name: 'serve',
    role: 'gateway',
    args: () => ['serve', '--bind', '127.0.0.1:0'],
    ready: (agent) => cameUp('serve', agent, agent.waitForLine(gatewayListeningRe))
  },
  {
    name: 'provide',
    role: 'provider',
    args: (engine) => ['provide', '--engine-kind', 'openai', '--engine', engine.url],
    ready: (agent) => providerUp(agent, 'provide')
  }
]

for (const { name, role, args, ready } of roles) {
  describe(`the status endpoint of a running ${name}`, () => {
    let home, engine
    before(async () => {
      home = scratchHome()
      engine = await startFakeEngine(['m'])
    })
    after(async () => {
      await engine?.close()
      home?.remove()
    })

    // One stream: the node-up line (standard output) must come before the
    // status line (standard error).
    const start = (env = {}) => startAgent(home.dir, [...nodeArgs(home.dir), '--status-bind', '127.0.0.1:0', ...args(engine)], env, { oneStream: true })

    test('prints node up and the status line, and serves every route', async () => {
      const agent = start()
      try {
        const [, libp2p, velthorne] = await cameUp(name, agent, agent.waitForLine(nodeUpRe))
        const port = Number((await cameUp(name, agent, agent.waitForLine(statusLineRe)))[1])
        await ready(agent)
        assert.ok(port > 0)
        assert.ok(agent.lines.indexOf(agent.lines.find((l) => nodeUpRe.test(l))) <
                  agent.lines.indexOf(agent.lines.find((l) => statusLineRe.test(l))))

        const health = await http(port, '/healthz')
        assert.equal(health.status, 200)
        assert.equal(health.body, '{"ok":true}')
        assert.equal(health.headers['content-type'], 'application/json')
        assert.equal(health.headers['content-length'], '11')

        const status = JSON.parse((await http(port, '/status')).body)
        assert.deepEqual(Object.keys(status), ['role', 'agent_version', 'libp2p_peer_id', 'velthorne_peer_id',
          'uptime_secs', 'network', 'transfers', 'economy'])
        assert.equal(status.role, role)
        assert.equal(status.agent_version, '0.3.20')
        assert.equal(status.libp2p_peer_id, libp2p)
        assert.equal(status.velthorne_peer_id, velthorne)
        assert.ok(status.network.listen_addrs.some((a) => a.startsWith('/ip4/127.0.0.1/tcp/')), status.network.listen_addrs)

        for (const [p, check] of [
          ['/status/', (b) => assert.equal(b.role, role)],
          ['/status?x=1', (b) => assert.equal(b.libp2p_peer_id, libp2p)],
          ['/status/dht', (b) => { assert.ok(Array.isArray(b.peers)); assert.deepEqual(b.known_providers, []) }],
          ['/status/peers', (b) => assert.ok(Array.isArray(b))],
          ['/status/swarm', (b) => assert.deepEqual(Object.keys(b), ['known_models', 'known_providers'])],
          ['/status/share', (b) => assert.ok(['list', 'all'].includes(b.share_mode))],
          ['/status/economy', (b) => assert.deepEqual(Object.keys(b).slice(0, 3), ['role', 'reputation', 'credit'])],
          ['/status/transfers', (b) => assert.equal(b.requests_served, 0)]
        ]) {
          const r = await http(port, p)
          assert.equal(r.status, 200, `${p}: ${r.body}`)
          check(JSON.parse(r.body))
        }
        const unknown = await http(port, '/STATUS')
        assert.equal(unknown.status, 404)
        assert.equal(unknown.body, '{"error":"unknown path"}')
        const post = await http(port, '/status', { method: 'POST' })
        assert.equal(post.status, 405)
        assert.equal(post.body, '{"error":"GET only"}')
      } finally {
        await agent.stop()
      }
    })

    test('VELTHORNE_STATUS_TOKEN makes the bearer token required', async () => {
      const agent = start({ VELTHORNE_STATUS_TOKEN: 'Tok-3n' })
      try {
        const port = Number((await cameUp(name, agent, agent.waitForLine(statusLineRe)))[1])
        await ready(agent)
        for (const [headers, want] of [
          [{}, 401],
          [{ authorization: 'Bearer Tok-3n' }, 200],
          [{ authorization: 'bearer Tok-3n' }, 200],
          [{ authorization: 'Bearer tok-3n' }, 401],
          [{ authorization: 'Bearer Tok-3n-and-more' }, 401]
        ]) {
          const r = await http(port, '/healthz', { headers })
          assert.equal(r.status, want, JSON.stringify(headers))
        }
        assert.equal((await http(port, '/status', { method: 'POST' })).status, 405)
      } finally {
        await agent.stop()
      }
    })
  })
}

describe('status bind', () => {
  let home, engine
  before(async () => {
    home = scratchHome()
    engine = await startFakeEngine(['m'])
  })
  after(async () => {
    await engine?.close()
    home?.remove()
  })

  test('a busy --status-bind port ends the command after node up', async () => {
    const holder = createServer()
    holder.listen(0, '127.0.0.1')
    await once(holder, 'listening')
    const taken = `127.0.0.1:${holder.address().port}`
    try {
      const r = await runAgent(home.dir, [...nodeArgs(home.dir), '--status-bind', taken, 'provide',
        '--engine-kind', 'openai', '--engine', engine.url])
      assert.equal(r.code, 1, r.stderr)
      // The node-up line on standard output (where the desktop reads it), the error on standard error.
      assert.match(r.stdout.trim(), nodeUpRe)
      const lines = r.stderr.trim().split('\n').filter((l) => l.startsWith('velthorne-agent: '))
      assert.equal(lines.at(-1), `velthorne-agent: status bind ${taken}: Address already in use (os error 98)`)
    } finally {
      holder.close()
    }
  })
})

describe('serve', () => {
  let home
  before(() => { home = scratchHome() })
  after(() => home?.remove())

  test('starts the node and the status endpoint before the gateway', async () => {
    const agent = startAgent(home.dir, [...nodeArgs(home.dir), '--status-bind', '127.0.0.1:0', 'serve',
      '--bind', '127.0.0.1:0'], { VELTHORNE_API_KEY: '' }, { oneStream: true })
    try {
      const listening = /^velthorne-agent: gateway listening on http:\/\/127\.0\.0\.1:[1-9]\d* \(auth: open\)$/
      await cameUp('serve', agent, agent.waitForLine(listening))
      // Node, status endpoint, the key warning, then the gateway: in this order
      // (read from one stream: node up goes to standard output, the rest to
      // standard error).
      const order = [nodeUpRe, statusLineRe,
        /^velthorne-agent: WARNING — VELTHORNE_API_KEY is set but empty; treating it as unset/, listening]
      const at = order.map((re) => agent.lines.findIndex((l) => re.test(l)))
      assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), `lines missing or out of order (${at}):\n${agent.lines.join('\n')}`)
    } finally {
      await agent.stop()
    }
  })

  test('/metrics of a running gateway passes promtool', async (t) => {
    try { execFileSync('promtool', ['--version'], { stdio: 'ignore' }) } catch { return t.skip('promtool is not installed (scripts/install-deps)') }
    const agent = startAgent(home.dir, [...nodeArgs(home.dir), 'serve', '--bind', '127.0.0.1:0'])
    try {
      const port = Number((await cameUp('serve', agent, agent.waitForLine(gatewayListeningRe)))[1])
      const r = await http(port, '/metrics')
      assert.equal(r.status, 200)
      assert.match(r.headers['content-type'], /^text\/plain/)
      assert.match(r.body, /^velthorne_chat_requests_total 0$/m)
      const check = spawnSync('promtool', ['check', 'metrics'], { input: r.body, encoding: 'utf8' })
      assert.equal(check.status, 0, check.stdout + check.stderr)
      assert.equal(check.stdout + check.stderr, '')
    } finally {
      await agent.stop()
    }
  })
})
