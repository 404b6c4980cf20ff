// The event loop through two NATs, over TCP and over QUIC: whole nodes
// (event-loop-node) A and B behind masquerading routers, with relay R on the
// public segment as their built-in relay. B reserves at R, A dials B through
// R, DCUtR upgrades the connection to a direct one between the routers'
// addresses, and about 25 s later the event loop closes the relayed
// connection it no longer needs ("C-N1"), leaving the direct path alone.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { programPath } from '../interop/lib/harness.mjs'
import { dropUnsolicited, rigSkip, rigUp, waitForEvent } from './lib/rig.mjs'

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
