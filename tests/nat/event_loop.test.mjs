// The event loop through two NATs, over TCP and over QUIC: whole nodes
// (event-loop-node) A and B behind masquerading routers, with relay R on the
// public segment as their built-in relay. B reserves at R, A dials B through
// R, DCUtR upgrades the connection to a direct one between the routers'
// addresses, and about 25 s later the event loop closes the relayed
// connection it no longer needs ("C-N1"), leaving the direct path alone.
// Then the node's reachability: on the public segment, AutoNAT v2 (through
// js-libp2p's server, which the node finds by identify) confirms its listen
// address and the loop turns Kademlia to server mode; behind a router with
// an IGD, the UPnP mapping becomes an external address the node advertises.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { programPath } from '../interop/lib/harness.mjs'
import { dropUnsolicited, rigSkip, rigUp, startJsAutonatServer, waitForEvent } from './lib/rig.mjs'

const node = () => programPath('event-loop-node')
const env = { ...process.env, VELTHORNE_LOG: 'network.event_loop=info' }

for (const { name, listen, quic } of [
  { name: 'TCP', listen: (ip) => `/ip4/${ip}/tcp/4001`, quic: false },
  { name: 'QUIC', listen: (ip) => `/ip4/${ip}/udp/4001/quic-v1`, quic: true }
]) {
  describe(`event loop through two NATs over ${name}`, { skip: rigSkip }, () => {
    let rig
    before(async () => {
      rig = await rigUp()
      dropUnsolicited(rig)
    })
    after(async () => { await rig?.down() })

    test('relayed, then direct, then the relayed connection is closed by the loop', async () => {
      const home = (h) => `${rig.dir}/${h}-home`
      rig.run('relay', 'mkdir', ['-p', home('relay'), home('a'), home('b')])
      const r = rig.start('relay', node(), ['--home', home('relay'), '--listen', listen(rig.ip.relay), '--relay-server'], { env })
      const raddr = (await waitForEvent(r, (e) => e.event === 'listening')).addr

      const b = rig.start('b', node(), ['--home', home('b'), '--listen', listen(rig.ip.b), '--relay', raddr], { env })
      const bid = (await waitForEvent(b, (e) => e.event === 'started')).peer_id
      const reservation = await waitForEvent(b, (e) => e.event === 'reserved')
      assert.match(reservation.addr, /\/p2p-circuit/)

      const a = rig.start('a', node(), ['--home', home('a'), '--listen', listen(rig.ip.a), '--relay', raddr,
        '--dial', `${raddr}/p2p-circuit/p2p/${bid}`], { env })
      const dial = await waitForEvent(a, (e) => e.event === 'dial')
      assert.equal(dial.ok, true, dial.error)

      await waitForEvent(a, (e) => e.event === 'peer' && e.peer_id === bid && e.tcp_relay >= 1)
      const direct = quic ? (e) => e.quic_direct_v4 >= 1 : (e) => e.tcp_direct >= 1
      await waitForEvent(a, (e) => e.event === 'peer' && e.peer_id === bid && direct(e))
      // The relayed connection goes; the direct one stays.
      const settled = await waitForEvent(a, (e) => e.event === 'peer' && e.peer_id === bid && e.tcp_relay === 0)
      assert.equal(settled.path, 'direct')
      assert.ok(direct(settled))
      const closedBy = [...a.lines, ...b.lines].find((l) => l.includes('C-N1: closed relay connection(s) — direct path stabilized'))
      assert.ok(closedBy, [...a.lines, ...b.lines].join('\n'))
      assert.ok([...a.lines, ...b.lines].some((l) => l.includes('DCUtR: direct connection established (hole punch success)')))
    })
  })
}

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
