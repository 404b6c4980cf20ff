// Three nodes: provider A and gateway C each have a link only to R, which
// forwards no packets but relays for others (`--peer-relay`). Both are
// bootstrapped to R; C's chat reaches A over a circuit through R, and C's
// status shows its one path to A as relayed.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'

import { agentPath, cameUp, eventually, gatewayListeningRe, logTail, nodeUpRe, roleLog, scratchHome, servingRe } from './lib/agent.mjs'
import { chatOnceAdvertised } from './lib/roles.mjs'
import { lineOfNamespaces } from './lib/netns.mjs'

const probe = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../nat/lib/tcp-probe.mjs')

describe('through a relay', () => {
  test('consumer C reaches provider A only through relay R', { timeout: 120000 }, async (t) => {
    const line = lineOfNamespaces('relay')
    const homes = { a: scratchHome(), r: scratchHome(), c: scratchHome() }
    t.after(async () => {
      await line.remove()
      for (const h of Object.values(homes)) h.remove()
    })
    const agent = (host, listenIp, args) => line.start(host, agentPath(),
      ['--identity', `${homes[host].dir}/id.key`, '--listen', `/ip4/${listenIp}/tcp/4001`, ...args],
      { env: { ...process.env, HOME: homes[host].dir, VELTHORNE_API_KEY: '', VELTHORNE_LOG: roleLog } })
    // R reaches A, C does not: the line forwards nothing.
    const listener = line.start('a', process.execPath, [probe, 'listen', '4002'])
    await listener.waitForLine(/^listening$/)
    const connect = (host) => {
      try {
        return execFileSync('ip', ['netns', 'exec', line.ns[host], process.execPath, probe, 'connect', line.ip.a, '4002'], { encoding: 'utf8' }).trim()
      } catch (err) { return String(err.stdout).trim() }
    }
    assert.equal(connect('r'), 'ok')
    assert.match(connect('c'), /^error E(NETUNREACH|HOSTUNREACH|TIMEDOUT)$/)
    await listener.stop()

    const r = agent('r', '0.0.0.0', ['--peer-relay', 'serve', '--bind', '127.0.0.1:0'])
    const rId = (await cameUp('the relay', r, r.waitForLine(nodeUpRe)))[1]
    const engine = await line.helper('a', ['engine'])
    // On private addresses no node serves the DHT: C learns of A's model from
    // A's adverts, which R forwards once its gossip mesh holds C (its first
    // heartbeat) and A re-announces (made short here).
    const a = agent('a', line.ip.a, ['--bootstrap', `/ip4/${line.ip.ra}/tcp/4001/p2p/${rId}`, '--status-bind', '127.0.0.1:9465',
      'provide', '--engine-kind', 'openai', '--engine', engine.url, '--reannounce-secs', '2'])
    const aId = (await cameUp('the provider', a, a.waitForLine(nodeUpRe)))[1]
    await cameUp('the provider', a, a.waitForLine(servingRe))
    // A takes its reservation at R a few seconds after start; until then a
    // circuit to it is refused. C starts once A can be reached through R.
    const circuit = await eventually(async () => {
      const status = await line.helper('a', ['get', '9465', '/status'])
      if (status.status !== 200) return null
      return JSON.parse(status.body).network.listen_addrs.find((x) => x.includes('/p2p-circuit'))
    }, 60000)
    assert.ok(circuit, `A never listened through R:\n${logTail(a)}\nR:\n${logTail(r)}`)
    const c = agent('c', line.ip.c, ['--bootstrap', `/ip4/${line.ip.rc}/tcp/4001/p2p/${rId}`, '--status-bind', '127.0.0.1:9464',
      'serve', '--bind', '127.0.0.1:16527'])
    await cameUp('the gateway', c, c.waitForLine(gatewayListeningRe))

    const chat = await chatOnceAdvertised(() => line.helper('c', ['chat', 'http://127.0.0.1:16527', 'relayed']))
    assert.deepEqual(chat, { event: 'chat', text: 'via the relayed', error: null },
      `chat: ${JSON.stringify(chat)}\nC:\n${logTail(c)}\nA:\n${logTail(a)}\nR:\n${logTail(r)}`)
    const peers = JSON.parse((await line.helper('c', ['get', '9464', '/status/peers'])).body)
    const toA = peers.find((p) => p.peer_id === aId)
    assert.ok(toA, JSON.stringify(peers))
    assert.equal(toA.path, 'relay')
    assert.equal(toA.tcp_direct, 0)
    assert.ok(toA.tcp_relay > 0)
  })
})
