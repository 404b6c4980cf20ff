// UPnP: our peer behind router A (miniupnpd) maps its listen port; the
// external address it reports is reachable from the public segment (AutoNAT
// v2 through js-libp2p's server confirms it, and a dial from the public host
// connects); on SIGTERM the mapping is removed before the peer exits. Behind
// router B (no IGD) the search reports no gateway; a gateway whose own WAN
// address is in the shared (carrier-grade NAT) range is reported as
// non-routable and nothing is mapped.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { programPath, startProcess } from '../interop/lib/harness.mjs'
import { rigSkip, rigUp, startJsAutonatServer, waitForEvent } from './lib/rig.mjs'

describe('UPnP on miniupnpd in the NAT rig', { skip: rigSkip }, () => {
  let rig
  let server

  before(async () => {
    rig = await rigUp({ upnp: 'a' })
    server = await startJsAutonatServer(rig, 'relay')
  })
  after(async () => { await rig?.down() })

  test('maps the listen port, is reachable through it, removes it on shutdown', async () => {
    const p = rig.start('a', programPath('p2p-peer'),
      ['listen', '--listen', '/ip4/0.0.0.0/tcp/4001', '--upnp', '--autonat-server', server.addr])
    const [, peerId] = await p.waitForLine(/^\/ip4\/.*\/p2p\/(\w+)$/)
    const added = await waitForEvent(p, (e) => e.event === 'upnp_new_external_addr')
    assert.equal(added.addr, `/ip4/${rig.ip.ra}/tcp/4001`)
    assert.equal(added.listen_addr, `/ip4/${rig.ip.a}/tcp/4001`)
    assert.deepEqual(rig.upnpList('a'), [`tcp 4001 -> ${rig.ip.a}:4001`])

    const ok = await waitForEvent(p, (e) => e.event === 'autonat_confirmed')
    assert.equal(ok.addr, added.addr)

    const dialer = startProcess('ip', ['netns', 'exec', rig.ns.s, programPath('p2p-peer'),
      'dial', `${added.addr}/p2p/${peerId}`, '--ping', '1'])
    const { code } = await dialer.exit
    assert.equal(code, 0, dialer.lines.join('\n'))

    process.kill(p.pid, 'SIGTERM')
    const exit = await p.exit
    assert.equal(exit.code, 0, p.lines.join('\n'))
    await waitForEvent(p, (e) => e.event === 'upnp_shutdown')
    assert.deepEqual(rig.upnpList('a'), [])
  })

  test('no gateway behind a router without an IGD', async () => {
    const p = rig.start('b', programPath('p2p-peer'), ['listen', '--listen', '/ip4/0.0.0.0/tcp/4001', '--upnp'])
    const e = await waitForEvent(p, (x) => x.event === 'upnp_gateway_not_found')
    assert.ok(e.reason.length > 0)
    await p.stop()
  })
})

describe('UPnP behind a gateway with a non-routable WAN address', { skip: rigSkip }, () => {
  let rig
  before(async () => { rig = await rigUp({ upnp: 'a', pub: '100.64.0' }) })
  after(async () => { await rig?.down() })

  test('is reported and maps nothing', async () => {
    const p = rig.start('a', programPath('p2p-peer'), ['listen', '--listen', '/ip4/0.0.0.0/tcp/4001', '--upnp'])
    await waitForEvent(p, (e) => e.event === 'upnp_non_routable_gateway')
    assert.deepEqual(rig.upnpList('a'), [])
    process.kill(p.pid, 'SIGTERM')
    assert.equal((await p.exit).code, 0, p.lines.join('\n'))
    assert.ok(!p.lines.some((l) => l.includes('upnp_new_external_addr')), p.lines.join('\n'))
  })
})
