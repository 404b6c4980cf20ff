// Our node as separate processes (node-peer: the node's own swarm) in a
// network namespace of the test's own: two nodes exchange proxy requests and
// gossip; three nodes reach each other through the one that relays for
// others; a node whose inbound budget a request overruns answers it with the
// overload reply and keeps serving.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { listenAddr, makeNamespace, namespaceSkip, send, waitForEvent } from './node/netns.mjs'

const idOf = (addr) => addr.split('/p2p/').pop()

describe('two nodes', { skip: namespaceSkip }, () => {
  let ns, a, b, aAddr
  before(async () => {
    ns = makeNamespace('node2')
    a = ns.node(['--listen', '/ip4/127.0.0.1/tcp/0'])
    aAddr = await listenAddr(a, /\/tcp\//)
    b = ns.node(['--listen', '/ip4/127.0.0.1/udp/0/quic-v1', '--dial', aAddr])
    await waitForEvent(b, (e) => e.event === 'identify' && e.peer === idOf(aAddr), 'identify of A')
  })
  after(async () => { await ns?.stop() })

  test('a proxy request and its answer', async () => {
    send(b, `proxy ${idOf(aAddr)} ping from B`)
    const r = await waitForEvent(b, (e) => e.event === 'proxy_response', 'proxy response')
    assert.deepEqual([r.peer, r.data], [idOf(aAddr), 'ping from B'])
  })

  test('gossip on the events topic, signed by its author', async () => {
    const bId = (await waitForEvent(b, (e) => e.event === 'peer')).peer
    // Published until the mesh forms (first heartbeat), each a new message.
    let n = 0
    const timer = setInterval(() => send(b, `publish note ${++n}`), 300)
    try {
      const g = await waitForEvent(a, (e) => e.event === 'gossip', 'gossip at A')
      assert.equal(g.from, bId)
      assert.match(g.data, /^note \d+$/)
    } finally {
      clearInterval(timer)
    }
  })
})

describe('three nodes through a relaying node', { skip: namespaceSkip }, () => {
  let ns, r, a, b, rAddr, bId
  before(async () => {
    ns = makeNamespace('node3')
    r = ns.node(['--listen', '/ip4/127.0.0.1/tcp/0', '--peer-relay'])
    rAddr = await listenAddr(r, /\/tcp\//)
    b = ns.node(['--reserve', rAddr])
    bId = (await waitForEvent(b, (e) => e.event === 'peer')).peer
    await waitForEvent(b, (e) => e.event === 'reserved', 'reservation at R')
    a = ns.node([])
  })
  after(async () => { await ns?.stop() })

  test('A reaches B only through R, and gets its answer', async () => {
    const circuit = `${rAddr}/p2p-circuit/p2p/${bId}`
    send(a, `proxy ${circuit} through the relay`)
    const resp = await waitForEvent(a, (e) => e.event === 'proxy_response', 'proxy response')
    assert.deepEqual([resp.peer, resp.data], [bId, 'through the relay'])
    const conn = await waitForEvent(a, (e) => e.event === 'connected' && e.peer === bId, 'connection to B')
    assert.match(conn.addr, /\/p2p-circuit\//)
  })
})

describe('a node over its inbound budget', { skip: namespaceSkip }, () => {
  let ns, a, b, aAddr
  before(async () => {
    ns = makeNamespace('nodebudget')
    // 1,000 bytes a peer, 2,000 in all.
    a = ns.node(['--listen', '/ip4/127.0.0.1/tcp/0', '--inbound-budget', '1000:2000'])
    aAddr = await listenAddr(a, /\/tcp\//)
    b = ns.node(['--dial', aAddr])
    await waitForEvent(b, (e) => e.event === 'identify', 'identify of A')
  })
  after(async () => { await ns?.stop() })

  test('answers the over-budget request overloaded and serves the next', async () => {
    send(b, `proxy ${idOf(aAddr)} ${'x'.repeat(1500)}`)
    const shed = await waitForEvent(b, (e) => e.event === 'proxy_response', 'overload reply')
    // A buffered serve body with one error frame.
    assert.equal(shed.data, '\u001b\u0000\u0000\u0000\u0003provider overloaded, retry')
    send(b, `proxy ${idOf(aAddr)} small`)
    const ok = await waitForEvent(b, (e) => e.event === 'proxy_response' && e.id !== shed.id, 'answer')
    assert.equal(ok.data, 'small')
  })
})
