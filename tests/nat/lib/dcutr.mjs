// The DCUtR rig test, run over one transport: A and B sit behind separate
// masquerading routers; B reserves at relay R on the public segment, A dials
// B through R, and the hole punch gives a direct connection between the two
// routers' addresses, from and to the ports A and B listen on. Bytes are then
// echoed over the direct connection alone; the same echo over the relayed
// connection first gives the relayed-vs-direct comparison (printed, not
// asserted).
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { programPath } from '../../interop/lib/harness.mjs'
import { dropUnsolicitedInbound, events, rigSkip, rigUp, waitForEvent } from './rig.mjs'

const esc = (s) => s.replaceAll('.', '\\.')

// `listen(ip)`: the address a peer on `ip` listens on (port 4001);
// `label` starts the printed timing line.
export function dcutrSuite ({ describeName, testName, listen, label }) {
  describe(describeName, { skip: rigSkip }, () => {
    let rig
    let b
    let circuit

    before(async () => {
      rig = await rigUp()
      dropUnsolicitedInbound(rig)
      const relay = rig.start('relay', programPath('p2p-peer'), ['listen', '--listen', listen(rig.ip.relay), '--relay-server'])
      const [raddr] = await relay.waitForLine(new RegExp(`^${esc(listen(rig.ip.relay))}/p2p/\\w+$`))
      b = rig.start('b', programPath('p2p-peer'), ['listen', '--listen', listen(rig.ip.b), '--reserve', raddr, '--dcutr'])
      ;[circuit] = await b.waitForLine(new RegExp(`^${esc(raddr)}/p2p-circuit/p2p/\\w+$`))
    })
    after(async () => { await rig?.down() })

    test(testName, async () => {
      const bytes = 4 * 1024 * 1024
      const a = rig.start('a', programPath('p2p-peer'), [
        'dial', circuit, '--dcutr', '--dcutr-listen', listen(rig.ip.a),
        '--dcutr-echo-bytes', String(bytes), '--timeout-ms', '90000'
      ])
      const { code } = await a.exit
      assert.equal(code, 0, a.lines.join('\n'))
      const ev = events(a)
      assert.match(ev.find((e) => e.event === 'connected').addr, /\/p2p-circuit\//)

      // A's final connection goes to B's router, to the port B listens on.
      const up = ev.find((e) => e.event === 'dcutr' && e.status === 'upgraded')
      assert.ok(up, a.lines.join('\n'))
      assert.equal(up.addr, listen(rig.ip.rb))
      assert.ok(!up.addr.includes('p2p-circuit'))
      // B sees the same connection from A's router.
      const upB = await waitForEvent(b, (e) => e.event === 'dcutr' && e.status === 'upgraded')
      assert.equal(upB.addr, listen(rig.ip.ra))

      // Both directions over the direct connection alone (the relayed one is gone).
      const echo = ev.find((e) => e.event === 'dcutr_echo')
      assert.equal(echo?.ok, true, a.lines.join('\n'))
      assert.equal(echo.bytes, bytes)
      const mbps = (ms) => (bytes * 8 / 1e6 / (ms / 1000)).toFixed(1)
      console.log(`${label}: upgrade ${up.ms_since_relayed.toFixed(1)} ms after the relayed connection; ` +
        `echo of ${bytes} bytes relayed ${echo.relayed_ms.toFixed(1)} ms (${mbps(echo.relayed_ms)} Mbit/s), ` +
        `direct ${echo.direct_ms.toFixed(1)} ms (${mbps(echo.direct_ms)} Mbit/s)`)
    })
  })
}
