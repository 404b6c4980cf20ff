// Circuit relay v2 between our p2p-peer and js-libp2p
// (@libp2p/circuit-relay-v2): our client reserving at and dialling through a
// js relay, and js clients reserving at and dialling through ours; bytes are
// echoed end to end over the relayed connection (Noise + Yamux inside).
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

import { programPath, startProcess } from './lib/harness.mjs'
import { ECHO, echoOver, loopbackAddr, randomData, runOurDialer, serveEcho } from './p2p/peers.mjs'

const CIRCUIT_LINE = /^\/ip4\/127\.0\.0\.1\/tcp\/\d+\/p2p\/\w+\/p2p-circuit\/p2p\/\w+$/

async function makeJsRelay () {
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      // No js default limit (128 KiB, 2 min) in the way of the echo.
      relay: circuitRelayServer({ reservations: { applyDefaultLimit: false } })
    }
  })
  return node
}

// A js peer that can dial circuits and, given a relay address, listens through it.
async function makeJsClient (relayAddr) {
  const node = await createLibp2p({
    addresses: { listen: relayAddr ? [`${relayAddr}/p2p-circuit`] : [] },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() }
  })
  await serveEcho(node, { runOnLimitedConnection: true })
  return node
}

async function waitForCircuitAddr (node) {
  for (;;) {
    const a = node.getMultiaddrs().find((ma) => ma.toString().includes('/p2p-circuit'))
    if (a) return a
    await new Promise((resolve) => node.addEventListener('self:peer:update', resolve, { once: true }))
  }
}

function jsonLines (proc) {
  return proc.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l))
}

describe('our relay client through a js relay server', () => {
  let relay
  let ours

  before(async () => {
    relay = await makeJsRelay()
    const raddr = loopbackAddr(relay).toString()
    ours = startProcess(programPath('p2p-peer'), ['listen', '--reserve', raddr])
  })
  after(async () => {
    await ours?.stop()
    await relay?.stop()
  })

  test('reserves, announces the circuit address and is reached through it', async () => {
    const [line] = await ours.waitForLine(CIRCUIT_LINE)
    assert.ok(line.startsWith(loopbackAddr(relay).toString() + '/p2p-circuit/p2p/'), line)
    // The reservation event and the circuit address are printed in either order.
    await ours.waitForLine(/^\{.*"event":"reservation"/)
    const reservation = jsonLines(ours).find((e) => e.event === 'reservation')
    assert.equal(reservation.status, 'accepted')
    assert.equal(reservation.relay, relay.peerId.toString())
    assert.equal(relay.services.relay.reservations.size, 1)

    // Our dialer through the js relay: a Noise + Yamux connection inside the circuit.
    const { code, events, lines } = await runOurDialer([line, '--echo-bytes', '300000'])
    assert.equal(code, 0, lines.join('\n'))
    const connected = events.find((e) => e.event === 'connected')
    assert.equal(connected.peer, line.split('/p2p/').pop())
    assert.match(connected.addr, /\/p2p-circuit\//)
    assert.deepEqual(events.find((e) => e.event === 'echo'), { event: 'echo', bytes: 300000, streams: 1, ok: true })
  })

  test('a js client dials our peer through the js relay', async () => {
    const [line] = await ours.waitForLine(CIRCUIT_LINE)
    const js = await makeJsClient()
    try {
      const stream = await js.dialProtocol(multiaddr(line), ECHO, { runOnLimitedConnection: true })
      const data = randomData(200000)
      const back = await echoOver(stream, data)
      assert.ok(back.equals(data), 'echoed bytes equal')
    } finally {
      await js.stop()
    }
  })
})

describe('js relay clients through our relay server', () => {
  let relay
  let raddr

  before(async () => {
    relay = startProcess(programPath('p2p-peer'), ['listen', '--relay-server'])
    ;[raddr] = await relay.waitForLine(/^\/ip4\/127\.0\.0\.1\/tcp\/\d+\/p2p\/\w+$/)
  })
  after(async () => { await relay?.stop() })

  test('a js peer reserves at our relay and our dialer reaches it', async () => {
    const js = await makeJsClient(raddr)
    try {
      const circuit = await waitForCircuitAddr(js)
      assert.ok(circuit.toString().startsWith(raddr + '/p2p-circuit'), circuit.toString())
      await relay.waitForLine(new RegExp(`"kind":"reservation_accepted","peer":"${js.peerId}"`))

      const target = `${raddr}/p2p-circuit/p2p/${js.peerId}`
      const { code, events, lines } = await runOurDialer([target, '--echo-bytes', '300000'])
      assert.equal(code, 0, lines.join('\n'))
      assert.equal(events.find((e) => e.event === 'connected').peer, js.peerId.toString())
      assert.deepEqual(events.find((e) => e.event === 'echo'), { event: 'echo', bytes: 300000, streams: 1, ok: true })
      const [line] = await relay.waitForLine(new RegExp(`^\\{"dst":"${js.peerId}".*"kind":"circuit_accepted".*\\}$`))
      const accepted = JSON.parse(line)
      assert.equal(accepted.event, 'relay_server')
      assert.match(accepted.src, /^12D3KooW\w+$/)
    } finally {
      await js.stop()
    }
  })

  test('a js dialer reaches another js peer through our relay', async () => {
    const listener = await makeJsClient(raddr)
    const dialer = await makeJsClient()
    try {
      const circuit = await waitForCircuitAddr(listener)
      const stream = await dialer.dialProtocol(circuit, ECHO, { runOnLimitedConnection: true })
      const data = randomData(250000)
      const back = await echoOver(stream, data)
      assert.ok(back.equals(data), 'echoed bytes equal')
      // Our relay reports the circuit with its peers.
      const [line] = await relay.waitForLine(new RegExp(`^\\{"dst":"${listener.peerId}".*"kind":"circuit_accepted","src":"${dialer.peerId}"\\}$`))
      assert.equal(JSON.parse(line).event, 'relay_server')
    } finally {
      await dialer.stop()
      await listener.stop()
    }
  })
})
