// Our QUIC transport (p2p-peer over quic-v1: TLS 1.3 with the libp2p
// certificate, QUIC streams) against js-libp2p's @chainsafe/libp2p-quic, both
// directions: peer ids, identify, ping, a 10 MiB echo, 100 concurrent
// streams on one connection, and a dial whose peer proves another id.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

import { programPath, startProcess } from './lib/harness.mjs'
import { ECHO, echoOver, randomData, runOurDialer } from './p2p/peers.mjs'

const TEN_MIB = 10 * 1024 * 1024
const QUIC_LOOPBACK = /^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1/

async function makeJsQuicPeer () {
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
    transports: [quic()],
    services: { identify: identify(), ping: ping() }
  })
  await node.handle(ECHO, async (stream) => {
    try {
      for await (const chunk of stream) {
        if (!stream.send(chunk.subarray())) await stream.onDrain()
      }
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  }, { maxInboundStreams: 256, maxOutboundStreams: 256 })
  return node
}

function jsQuicAddr (node) {
  const a = node.getMultiaddrs().find((ma) => QUIC_LOOPBACK.test(ma.toString()))
  if (!a) throw new Error(`no loopback QUIC address in ${node.getMultiaddrs()}`)
  return a
}

async function startOurQuicListener () {
  const proc = startProcess(programPath('p2p-peer'), ['listen', '--listen', '/ip4/127.0.0.1/udp/0/quic-v1'])
  const [line] = await proc.waitForLine(/^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1\/p2p\/\w+$/)
  return { proc, addr: line, peerId: line.split('/p2p/')[1] }
}

describe('js-libp2p dials our peer over QUIC', () => {
  let ours
  let js

  before(async () => {
    ours = await startOurQuicListener()
    js = await makeJsQuicPeer()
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
    assert.match(conn.remoteAddr.toString(), QUIC_LOOPBACK)

    const info = await identified
    assert.equal(info.protocolVersion, 'ipfs/0.1.0')
    assert.equal(info.agentVersion, 'velthorne-p2p/0.1.0')
    for (const p of ['/ipfs/id/1.0.0', '/ipfs/ping/1.0.0', ECHO]) {
      assert.ok(info.protocols.includes(p), `protocols: ${info.protocols}`)
    }
    assert.deepEqual(info.listenAddrs.map(String), [ours.addr.replace(/\/p2p\/\w+$/, '')])
    assert.ok(info.observedAddr, 'observed address present')
    assert.match(info.observedAddr.toString(), /^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1$/)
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

describe('our peer dials js-libp2p over QUIC', () => {
  let js

  before(async () => { js = await makeJsQuicPeer() })
  after(async () => { await js?.stop() })

  test('connects, identifies both ways, pings and echoes 10 MiB', async () => {
    const addr = jsQuicAddr(js)
    const jsSawUs = new Promise((resolve) => {
      js.addEventListener('peer:identify', (evt) => resolve(evt.detail))
    })
    const { code, events, lines } = await runOurDialer([addr.toString(), '--ping', '3', '--echo-bytes', String(TEN_MIB)])
    assert.equal(code, 0, lines.join('\n'))

    const connected = events.find((e) => e.event === 'connected')
    assert.equal(connected.peer, js.peerId.toString())
    assert.match(connected.addr, QUIC_LOOPBACK)

    const id = events.find((e) => e.event === 'identify')
    assert.equal(id.peer, js.peerId.toString())
    assert.match(id.agent_version, /^js-libp2p\//)
    for (const p of ['/ipfs/id/1.0.0', '/ipfs/ping/1.0.0', ECHO]) {
      assert.ok(id.protocols.includes(p), `protocols: ${id.protocols}`)
    }
    assert.ok(id.listen_addrs.includes(addr.toString().replace(/\/p2p\/\w+$/, '')), `listen_addrs: ${id.listen_addrs}`)
    assert.match(id.observed_addr, /^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1(\/p2p\/\w+)?$/)

    const pings = events.filter((e) => e.event === 'ping')
    assert.equal(pings.length, 3)
    assert.deepEqual(events.find((e) => e.event === 'echo'), { event: 'echo', bytes: TEN_MIB, streams: 1, ok: true })

    const info = await jsSawUs
    assert.equal(info.agentVersion, 'velthorne-p2p/0.1.0')
    assert.ok(info.protocols.includes(ECHO), `protocols: ${info.protocols}`)
  })

  test('100 concurrent echo streams on one connection', async () => {
    const { code, events, lines } = await runOurDialer([jsQuicAddr(js).toString(), '--echo-bytes', '65536', '--streams', '100'])
    assert.equal(code, 0, lines.join('\n'))
    assert.deepEqual(events.find((e) => e.event === 'echo'), { event: 'echo', bytes: 65536, streams: 100, ok: true })
  })

  test('a peer proving another peer id than the one dialled is refused', async () => {
    const other = await makeJsQuicPeer()
    try {
      const bare = jsQuicAddr(js).toString().replace(/\/p2p\/\w+$/, '')
      const { code, events } = await runOurDialer([`${bare}/p2p/${other.peerId}`])
      assert.equal(code, 1)
      const err = events.find((e) => e.event === 'error')
      assert.match(err.message, /peer id mismatch/)
      assert.equal(events.find((e) => e.event === 'connected'), undefined)
    } finally {
      await other.stop()
    }
  })
})
