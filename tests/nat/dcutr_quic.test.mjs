// DCUtR over QUIC through two NATs: A and B sit behind separate masquerading
// routers; B reserves at relay R (reached over QUIC) on the public segment,
// A dials B through R, and the hole punch (B sends random UDP packets from its
// listening port towards A's observed address while A dials B's) gives a
// direct QUIC connection between the two routers' addresses. Bytes are then
// echoed over the direct connection alone.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { programPath } from '../interop/lib/harness.mjs'
import { events, rigSkip, rigUp, waitForEvent } from './lib/rig.mjs'

const esc = (s) => s.replaceAll('.', '\\.')
const quic = (ip) => `/ip4/${ip}/udp/4001/quic-v1`

describe('DCUtR hole punch over QUIC between two NATed peers', { skip: rigSkip }, () => {
  let rig
  let b
  let circuit

  before(async () => {
    rig = await rigUp()
    // Unsolicited inbound traffic to the routers themselves is dropped, as home
    // routers do: B's first punch packets reach A's router before A's own
    // mapping exists, and a conntrack entry they left behind would take A's
    // port, so A's router would map A's dial to another port.
    for (const r of ['ra', 'rb']) {
      rig.run(r, 'nft', ['add', 'table', 'ip', 'punch'])
      rig.run(r, 'nft', ['add', 'chain', 'ip', 'punch', 'in', '{ type filter hook input priority 0 ; policy accept ; }'])
      rig.run(r, 'nft', ['add', 'rule', 'ip', 'punch', 'in', 'iifname', 'wan', 'ct', 'state', 'new', 'drop'])
    }
    const relay = rig.start('relay', programPath('p2p-peer'), ['listen', '--listen', quic(rig.ip.relay), '--relay-server'])
    const [raddr] = await relay.waitForLine(new RegExp(`^${esc(quic(rig.ip.relay))}/p2p/\\w+$`))
    b = rig.start('b', programPath('p2p-peer'), ['listen', '--listen', quic(rig.ip.b), '--reserve', raddr, '--dcutr'])
    ;[circuit] = await b.waitForLine(new RegExp(`^${esc(raddr)}/p2p-circuit/p2p/\\w+$`))
  })
  after(async () => { await rig?.down() })

  test('A dials B through the relay and the connection becomes direct QUIC', async () => {
    const bytes = 4 * 1024 * 1024
    const a = rig.start('a', programPath('p2p-peer'), [
      'dial', circuit, '--dcutr', '--dcutr-listen', quic(rig.ip.a),
      '--dcutr-echo-bytes', String(bytes), '--timeout-ms', '90000'
    ])
    const { code } = await a.exit
    assert.equal(code, 0, a.lines.join('\n'))
    const ev = events(a)
    assert.match(ev.find((e) => e.event === 'connected').addr, /\/p2p-circuit\//)

    // A's direct connection goes to B's router, to the port B listens on.
    const up = ev.find((e) => e.event === 'dcutr' && e.status === 'upgraded')
    assert.ok(up, a.lines.join('\n'))
    assert.equal(up.addr, quic(rig.ip.rb))
    // B, which punched, sees it from A's router.
    const upB = await waitForEvent(b, (e) => e.event === 'dcutr' && e.status === 'upgraded')
    assert.equal(upB.addr, quic(rig.ip.ra))

    const echo = ev.find((e) => e.event === 'dcutr_echo')
    assert.equal(echo?.ok, true, a.lines.join('\n'))
    assert.equal(echo.bytes, bytes)
    const mbps = (ms) => (bytes * 8 / 1e6 / (ms / 1000)).toFixed(1)
    console.log(`dcutr over QUIC: upgrade ${up.ms_since_relayed.toFixed(1)} ms after the relayed connection; ` +
      `echo relayed ${echo.relayed_ms.toFixed(1)} ms (${mbps(echo.relayed_ms)} Mbit/s), ` +
      `direct ${echo.direct_ms.toFixed(1)} ms (${mbps(echo.direct_ms)} Mbit/s)`)
  })
})
