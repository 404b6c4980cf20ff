// Our node (node-peer: the swarm exactly as the node composes it) against
// js-libp2p, in a network namespace of the test's own: identify over TCP and
// QUIC names our protocol version and protocols, a js gossipsub message on
// the events topic reaches a second node through the first, and js peers put
// and get a record on our Kademlia protocol through our node.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { events, listenAddr, makeNamespace, namespaceSkip, waitForEvent } from './node/netns.mjs'

const TOPIC = 'velthorne/swarm/v1/events'

describe('js-libp2p with our node', { skip: namespaceSkip }, () => {
  let ns, ours, tcpAddr, quicAddr
  before(async () => {
    ns = makeNamespace('node-js')
    ours = ns.node(['--listen', '/ip4/127.0.0.1/tcp/0', '--listen', '/ip4/127.0.0.1/udp/0/quic-v1',
      '--kad-server', '--kad-store'])
    tcpAddr = await listenAddr(ours, /\/tcp\//)
    quicAddr = await listenAddr(ours, /\/quic-v1\//)
  })
  after(async () => { await ns?.stop() })

  for (const [name, addr] of [['TCP', () => tcpAddr], ['QUIC', () => quicAddr]]) {
    test(`identify over ${name}: our version and protocols`, async () => {
      const js = ns.js(['identify', addr()])
      const { code } = await js.exit
      assert.equal(code, 0, js.lines.join('\n'))
      const id = events(js).find((e) => e.event === 'identify')
      assert.equal(id.protocol_version, 'velthorne/0.1.0')
      for (const p of ['/velthorne/kad/1.0.0', '/velthorne/tensor/1.0.0', '/meshsub/1.1.0', '/ipfs/id/1.0.0']) {
        assert.ok(id.protocols.includes(p), `${p} missing from ${id.protocols}`)
      }
      assert.ok(!id.protocols.includes('/velthorne/registry/1.0.0'), 'the registry is outbound only')
      assert.ok(!id.protocols.includes('/ipfs/kad/1.0.0'))
    })
  }

  test('a js gossip message reaches a second node through the first', async () => {
    const second = ns.node(['--dial', tcpAddr])
    await waitForEvent(second, (e) => e.event === 'connected', 'connection to the first node')
    const js = ns.js(['publish', tcpAddr, TOPIC, 'hello from js'])
    const ready = await waitForEvent(js, (e) => e.event === 'ready', 'js ready')
    const got = await waitForEvent(second, (e) => e.event === 'gossip', 'gossip at the second node')
    await js.stop()
    assert.equal(got.topic, TOPIC)
    assert.match(got.data, /^hello from js \d+$/)
    assert.equal(got.from, ready.peer)  // authored (signed) by js
    assert.equal(got.via, tcpAddr.split('/p2p/')[1])  // forwarded by the first node
  })

  test('js peers put and get a record on our Kademlia protocol', async () => {
    const put = ns.js(['kad-put', tcpAddr, '/test/from-js', 'js value'])
    assert.equal((await put.exit).code, 0, put.lines.join('\n'))
    await waitForEvent(ours, (e) => e.event === 'kad_stored' && e.key === '/test/from-js', 'record stored')
    const get = ns.js(['kad-get', tcpAddr, '/test/from-js'])
    assert.equal((await get.exit).code, 0, get.lines.join('\n'))
    assert.deepEqual(events(get).find((e) => e.event === 'get'), { event: 'get', key: '/test/from-js', value: 'js value' })
  })
})
