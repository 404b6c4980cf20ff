// The p2p core interop suite, run over one transport: js-libp2p dials our
// p2p-peer and ours dials js, checking peer ids, identify fields, ping, a
// 10 MiB echo, 100 concurrent streams on one connection, and a dial whose
// peer proves another id. `suffix` ends the describe names (" over QUIC").
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { multiaddr } from '@multiformats/multiaddr'

import { ECHO, echoOver, loopbackAddr, makeJsPeer, randomData, runOurDialer, startOurListener } from './peers.mjs'

const TEN_MIB = 10 * 1024 * 1024
const bare = (addr) => addr.toString().replace(/\/p2p\/\w+$/, '')

// `expectConnection(conn)`: what js's connection to us must show on this
// transport beyond the peer id (e.g. the upgrade TCP negotiated).
export function coreSuite (transport, { suffix = '', expectConnection = () => {} } = {}) {
  const loopbackOnly = new RegExp(`${transport.loopback.source}$`)

  describe(`js-libp2p dials our peer${suffix}`, () => {
    let ours
    let js

    before(async () => {
      ours = await startOurListener(transport)
      js = await makeJsPeer(transport)
    })
    after(async () => {
      await js?.stop()
      await ours?.proc.stop()
    })

    test('connects to the peer id in the address and identifies it', async () => {
      const identified = new Promise((resolve) => {
        js.addEventListener('peer:identify', (evt) => {
          if (evt.detail.peerId.toString() === ours.peerId) resolve(evt.detail)
        })
      })
      const conn = await js.dial(multiaddr(ours.addr))
      assert.equal(conn.remotePeer.toString(), ours.peerId)
      assert.match(conn.remoteAddr.toString(), transport.loopback)
      expectConnection(conn)

      const info = await identified
      assert.equal(info.protocolVersion, 'ipfs/0.1.0')
      assert.equal(info.agentVersion, 'p2p-peer/0.1.0')
      for (const p of ['/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0', '/ipfs/ping/1.0.0', ECHO]) {
        assert.ok(info.protocols.includes(p), `protocols: ${info.protocols}`)
      }
      assert.deepEqual(info.listenAddrs.map(String), [bare(ours.addr)])
      // We report the address we see js at: its side of this very connection.
      assert.ok(info.observedAddr, 'observed address present')
      assert.match(info.observedAddr.toString(), loopbackOnly)
      assert.ok(info.publicKey, 'public key present')
    })

    test('ping', async () => {
      for (let i = 0; i < 3; i++) {
        const rtt = await js.services.ping.ping(multiaddr(ours.addr))
        assert.equal(typeof rtt, 'number')
      }
    })

    test('10 MiB echo comes back intact', async () => {
      const data = randomData(TEN_MIB)
      const stream = await js.dialProtocol(multiaddr(ours.addr), ECHO)
      const back = await echoOver(stream, data)
      assert.equal(back.length, data.length)
      assert.ok(back.equals(data), 'echoed bytes equal')
    })

    test('100 concurrent streams on one connection', async () => {
      const conns = js.getConnections().filter((c) => c.remotePeer.toString() === ours.peerId)
      assert.equal(conns.length, 1)
      const results = await Promise.all(Array.from({ length: 100 }, async (_, i) => {
        const data = randomData(32 * 1024 + i)
        const stream = await conns[0].newStream(ECHO, { maxOutboundStreams: 256 })
        const back = await echoOver(stream, data)
        return back.equals(data)
      }))
      assert.equal(results.filter(Boolean).length, 100)
      assert.equal(js.getConnections().filter((c) => c.remotePeer.toString() === ours.peerId).length, 1)
    })
  })

  describe(`our peer dials js-libp2p${suffix}`, () => {
    let js

    before(async () => { js = await makeJsPeer(transport) })
    after(async () => { await js?.stop() })

    test('connects, identifies both ways, pings and echoes 10 MiB', async () => {
      const addr = loopbackAddr(js, transport)
      const jsSawUs = new Promise((resolve) => {
        js.addEventListener('peer:identify', (evt) => resolve(evt.detail))
      })
      const { code, events, lines } = await runOurDialer([addr.toString(), '--ping', '3', '--echo-bytes', String(TEN_MIB)])
      assert.equal(code, 0, lines.join('\n'))

      const connected = events.find((e) => e.event === 'connected')
      assert.equal(connected.peer, js.peerId.toString())
      assert.match(connected.addr, transport.loopback)

      const id = events.find((e) => e.event === 'identify')
      assert.equal(id.peer, js.peerId.toString())
      assert.equal(id.protocol_version, 'ipfs/0.1.0')
      assert.match(id.agent_version, /^js-libp2p\//)
      for (const p of ['/ipfs/id/1.0.0', '/ipfs/ping/1.0.0', ECHO]) {
        assert.ok(id.protocols.includes(p), `protocols: ${id.protocols}`)
      }
      assert.ok(id.listen_addrs.includes(bare(addr)), `listen_addrs: ${id.listen_addrs}`)
      // js appends our peer id to the address it observed.
      assert.match(id.observed_addr, new RegExp(`${transport.loopback.source}(/p2p/\\w+)?$`))

      const pings = events.filter((e) => e.event === 'ping')
      assert.equal(pings.length, 3)
      for (const p of pings) assert.equal(typeof p.rtt_ms, 'number')

      assert.deepEqual(events.find((e) => e.event === 'echo'), { event: 'echo', bytes: TEN_MIB, streams: 1, ok: true })

      const info = await jsSawUs
      assert.equal(info.agentVersion, 'p2p-peer/0.1.0')
      assert.ok(info.protocols.includes(ECHO), `protocols: ${info.protocols}`)
    })

    test('100 concurrent echo streams on one connection', async () => {
      const { code, events, lines } = await runOurDialer([loopbackAddr(js, transport).toString(), '--echo-bytes', '65536', '--streams', '100'])
      assert.equal(code, 0, lines.join('\n'))
      assert.deepEqual(events.find((e) => e.event === 'echo'), { event: 'echo', bytes: 65536, streams: 100, ok: true })
    })

    test('a peer proving another peer id than the one dialled is refused', async () => {
      const other = await makeJsPeer(transport)
      try {
        // js's address with the other peer's id: the handshake's proof names js, not `other`.
        const { code, events } = await runOurDialer([`${bare(loopbackAddr(js, transport))}/p2p/${other.peerId}`])
        assert.equal(code, 1)
        const err = events.find((e) => e.event === 'error')
        assert.match(err.message, /peer id mismatch/)
        assert.equal(events.find((e) => e.event === 'connected'), undefined)
      } finally {
        await other.stop()
      }
    })
  })
}
