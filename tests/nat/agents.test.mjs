// The product through two NATs: `provide` on host A and `serve` on host B,
// each behind its own masquerading router, and a `--peer-relay` node R on the
// public segment that both are bootstrapped to. B's first chat reaches A only
// through R's relay; once DCUtR has punched a direct path between the
// routers and the relayed connection is gone, the next chat goes over the
// direct one (B's status shows that path to A before and after it). The
// official client talks to B's gateway from inside B's namespace.
import assert from 'node:assert/strict'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'

import { programPath } from '../interop/lib/harness.mjs'
import { cameUp, chatOnceAdvertised, logTail, roleLog } from '../system/lib/roles.mjs'
import { dropUnsolicited, rigSkip, rigUp, waitForEvent } from './lib/rig.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const inNs = path.join(here, '../system/lib/in-ns.mjs')
const nodeUpRe = /^velthorne-agent: node up — libp2p=(\w+) /

describe('provide and serve through two NATs and a relay', { skip: rigSkip }, () => {
  let rig
  before(async () => {
    rig = await rigUp()
    dropUnsolicited(rig)
  })
  after(async () => { await rig?.down() })

  // A helper run of in-ns.mjs on `host`; its one JSON result.
  async function helper (host, args) {
    const p = rig.start(host, process.execPath, ['--import', path.join(here, 'lib/resolve.mjs'), inNs, ...args])
    return waitForEvent(p, (e) => typeof e.event === 'string')
  }
  const peers = async () => JSON.parse((await helper('b', ['get', '9464', '/status/peers'])).body)

  test('relayed first, then direct after the hole punch; the chat works in both', { timeout: 180000 }, async () => {
    const home = (h) => `${rig.dir}/${h}-home`
    rig.run('relay', 'mkdir', ['-p', home('relay'), home('a'), home('b')])
    const agent = (host, args) => rig.start(host, programPath('velthorne-agent'),
      ['--identity', `${home(host)}/id.key`, '--listen', `/ip4/${rig.ip[host]}/tcp/4001`, ...args],
      { env: { ...process.env, HOME: home(host), VELTHORNE_API_KEY: '', VELTHORNE_LOG: roleLog } })

    const r = agent('relay', ['--peer-relay', 'serve', '--bind', '127.0.0.1:0'])
    const rAddr = `/ip4/${rig.ip.relay}/tcp/4001/p2p/${(await cameUp('the relay', r, r.waitForLine(nodeUpRe)))[1]}`

    const engine = await helper('a', ['engine'])
    // With no DHT server among the nodes, B learns of A's model from A's
    // adverts, relayed by R from A's first re-announcement after B joined.
    const a = agent('a', ['--bootstrap', rAddr, 'provide', '--engine-kind', 'openai', '--engine', engine.url,
      '--reannounce-secs', '2'])
    const aId = (await cameUp('the provider', a, a.waitForLine(nodeUpRe)))[1]
    await cameUp('the provider', a, a.waitForLine(/^velthorne-agent: serving inbound requests/))

    const b = agent('b', ['--bootstrap', rAddr, '--status-bind', '127.0.0.1:9464', 'serve', '--bind', '127.0.0.1:16527'])
    await cameUp('the gateway', b, b.waitForLine(/^velthorne-agent: gateway listening on /))
    const logs = () => `\nB:\n${logTail(b)}\nA:\n${logTail(a)}\nR:\n${logTail(r)}`

    const first = await chatOnceAdvertised(() => helper('b', ['chat', 'http://127.0.0.1:16527', 'one']))
    assert.deepEqual(first, { event: 'chat', text: 'via the one', error: null }, logs())
    const relayed = (await peers()).find((p) => p.peer_id === aId)
    assert.ok(relayed && relayed.tcp_relay > 0, `B path to A: ${JSON.stringify(relayed)}`)

    // DCUtR runs on the relayed connection; wait until the direct path is
    // B's only one to A (the relayed connection closed after the upgrade).
    let toA
    for (const end = Date.now() + 60000; Date.now() < end;) {
      toA = (await peers()).find((p) => p.peer_id === aId)
      if (toA?.path === 'direct') break
      await new Promise((resolve) => setTimeout(resolve, 500))
    }
    assert.equal(toA?.path, 'direct', `B's path to A after the hole punch: ${JSON.stringify(toA)}${logs()}`)
    assert.ok(toA.tcp_direct > 0 && toA.tcp_relay === 0, JSON.stringify(toA))

    const second = await helper('b', ['chat', 'http://127.0.0.1:16527', 'two'])
    assert.deepEqual(second, { event: 'chat', text: 'via the two', error: null }, logs())
    // Still direct only: the chat did not open a relayed connection again.
    const later = (await peers()).find((p) => p.peer_id === aId)
    assert.equal(later?.path, 'direct', `B's path to A after the second chat: ${JSON.stringify(later)}`)
  })
})
