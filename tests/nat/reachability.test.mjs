// The event loop's view of how reachable its node is, with whole nodes
// (event-loop-node) in the NAT rig: on the public segment, AutoNAT v2
// (through js-libp2p's server, which the node finds by identify) confirms
// the listen address and the loop turns Kademlia to server mode; behind a
// router with an IGD, the UPnP mapping becomes an external address the node
// advertises.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { programPath } from '../interop/lib/harness.mjs'
import { rigSkip, rigUp, startJsAutonatServer, waitForEvent } from './lib/rig.mjs'

const node = () => programPath('event-loop-node')
const env = { ...process.env, VELTHORNE_LOG: 'network.event_loop=info' }

describe('the event loop learns how reachable the node is', { skip: rigSkip }, () => {
  let rig
  let server
  before(async () => {
    rig = await rigUp({ upnp: 'a' })
    server = await startJsAutonatServer(rig, 's')
  })
  after(async () => { await rig?.down() })

  test('AutoNAT v2 confirms a public listen address: Kademlia server, NAT open', async () => {
    const home = `${rig.dir}/pub-home`
    rig.run('relay', 'mkdir', ['-p', home])
    const listen = `/ip4/${rig.ip.relay}/tcp/4001`
    const n = rig.start('relay', node(), ['--home', home, '--listen', listen, '--bootstrap', server.addr], { env })
    const nat = await waitForEvent(n, (e) => e.event === 'nat' && e.kad_server_mode)
    assert.ok(nat.external_addrs.includes(listen), JSON.stringify(nat))
    assert.equal(nat.nat_type, 'open')
    assert.equal(nat.is_public, true)
    assert.equal(nat.autonat_private, false)
    assert.ok(n.lines.some((l) => l.includes('R-DHT-11: AutoNAT v2 confirmed reachable')), n.lines.join('\n'))
    await n.stop()
  })

  test('a UPnP mapping becomes an external address: Kademlia server', async () => {
    const home = `${rig.dir}/upnp-home`
    rig.run('a', 'mkdir', ['-p', home])
    const n = rig.start('a', node(), ['--home', home, '--listen', '/ip4/0.0.0.0/tcp/4001'], { env })
    const mapped = `/ip4/${rig.ip.ra}/tcp/4001`
    const nat = await waitForEvent(n, (e) => e.event === 'nat' && e.external_addrs.includes(mapped))
    await waitForEvent(n, (e) => e.event === 'nat' && e.kad_server_mode)
    assert.equal(nat.is_public, true)
    assert.ok(n.lines.some((l) => l.includes('R-DHT-4: UPnP mapped a public address')), n.lines.join('\n'))
    await n.stop()
  })
})
