// AutoNAT v2: our client asks js-libp2p's @libp2p/autonat-v2 server (on the
// relay host) about its addresses. A peer on the public segment has its
// listen address confirmed; a peer behind a NAT has the address the server
// observes (its router's, with the listen port kept by port reuse) rejected,
// and its private listen address is never offered. A second public address,
// other than the one the server sees us at, costs dial data first.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { programPath } from '../interop/lib/harness.mjs'
import { events, rigSkip, rigUp, startJsAutonatServer, waitForEvent } from './lib/rig.mjs'

describe('AutoNAT v2 against js-libp2p in the NAT rig', { skip: rigSkip }, () => {
  let rig
  let server

  before(async () => {
    rig = await rigUp()
    server = await startJsAutonatServer(rig, 'relay')
  })
  after(async () => { await rig?.down() })

  function peer (host) {
    return rig.start(host, programPath('p2p-peer'),
      ['listen', '--listen', '/ip4/0.0.0.0/tcp/4001', '--autonat-server', server.addr],
      { env: { ...process.env, VELTHORNE_LOG: 'warn,p2p.autonat=debug' } })
  }

  test('public addresses are confirmed, one after paying dial data', async () => {
    // A second address on the public host: the server sees us come from the
    // first, so before dialing the second it asks for dial data.
    const second = rig.ip.s.replace(/\.\d+$/, '.21')
    rig.run('s', 'ip', ['addr', 'add', `${second}/24`, 'dev', 'eth0'])
    const p = peer('s')
    for (const ip of [rig.ip.s, second]) {
      const ok = await waitForEvent(p, (e) => e.event === 'autonat_confirmed' && e.addr === `/ip4/${ip}/tcp/4001`)
      assert.equal(ok.server, server.peer)
    }
    assert.ok(!events(p).some((e) => e.event === 'autonat_rejected' || e.event === 'autonat_probe_failed'),
      p.lines.join('\n'))
    // The server asks for 30,000 to 100,000 bytes.
    const [, n] = await p.waitForLine(/sending (\d+) bytes of dial data/)
    assert.ok(Number(n) >= 30000 && Number(n) <= 100000, n)
    await p.stop()
  })

  test('a NATed address is rejected', async () => {
    const p = peer('a')
    const cand = await waitForEvent(p, (e) => e.event === 'autonat_candidate')
    assert.equal(cand.addr, `/ip4/${rig.ip.ra}/tcp/4001`)
    const no = await waitForEvent(p, (e) => e.event === 'autonat_rejected')
    assert.equal(no.addr, `/ip4/${rig.ip.ra}/tcp/4001`)
    assert.equal(no.server, server.peer)
    const all = events(p)
    assert.ok(!all.some((e) => e.event === 'autonat_confirmed'), p.lines.join('\n'))
    assert.ok(!all.some((e) => String(e.addr).includes(rig.ip.a)), p.lines.join('\n'))
    await p.stop()
  })
})
