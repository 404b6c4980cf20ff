// Two of our nodes (node-peer: the node's own swarm) behind separate
// masquerading routers, and a third on the public segment that relays for
// others: B reserves at the relay, A sends a proxy request to B's circuit
// address, and DCUtR then gives a direct connection between the two
// routers' addresses, over which the next request travels.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { programPath } from '../interop/lib/harness.mjs'
import { dropUnsolicited, events, rigSkip, rigUp, waitForEvent } from './lib/rig.mjs'

describe('two NATed nodes through a relaying node', { skip: rigSkip }, () => {
  let rig, relay, a, b, rAddr, bId
  const node = (host, args) => rig.start(host, programPath('node-peer'), ['run', ...args])
  const send = (p, line) => p.child.stdin.write(line + '\n')

  before(async () => {
    rig = await rigUp()
    dropUnsolicited(rig)
    relay = node('relay', ['--listen', `/ip4/${rig.ip.relay}/tcp/4001`, '--peer-relay'])
    rAddr = (await waitForEvent(relay, (e) => e.event === 'listen' && e.addr.includes(rig.ip.relay))).addr
    b = node('b', ['--listen', `/ip4/${rig.ip.b}/tcp/4001`, '--reserve', rAddr])
    bId = (await waitForEvent(b, (e) => e.event === 'peer')).peer
    await waitForEvent(b, (e) => e.event === 'reserved')
    a = node('a', ['--listen', `/ip4/${rig.ip.a}/tcp/4001`])
  })
  after(async () => { await rig?.down() })

  test('relayed first, then direct between the routers', async () => {
    send(a, `proxy ${rAddr}/p2p-circuit/p2p/${bId} over the relay`)
    const first = await waitForEvent(a, (e) => e.event === 'proxy_response')
    assert.equal(first.data, 'over the relay')
    const relayed = events(a).find((e) => e.event === 'connected' && e.peer === bId)
    assert.match(relayed.addr, /\/p2p-circuit\//)

    const up = await waitForEvent(a, (e) => e.event === 'dcutr' && e.peer === bId)
    assert.equal(up.status, 'upgraded', a.lines.join('\n'))
    assert.equal(up.addr, `/ip4/${rig.ip.rb}/tcp/4001`)
    const direct = await waitForEvent(a, (e) => e.event === 'connected' && e.peer === bId && !e.addr.includes('p2p-circuit'))
    assert.equal(direct.addr, `/ip4/${rig.ip.rb}/tcp/4001`)
    // B sees the same connection from A's router.
    const upB = await waitForEvent(b, (e) => e.event === 'dcutr' && e.status === 'upgraded')
    assert.equal(upB.addr, `/ip4/${rig.ip.ra}/tcp/4001`)

    send(a, `proxy ${bId} after the upgrade`)
    const second = await waitForEvent(a, (e) => e.event === 'proxy_response' && e.id !== first.id)
    assert.equal(second.data, 'after the upgrade')
  })
})
