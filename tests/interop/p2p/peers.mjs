// Helpers for the p2p core interop suites: the transports they run over, a
// js-libp2p peer with an echo protocol, our p2p-peer program in both modes,
// and stream helpers.
import { randomBytes } from 'node:crypto'

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

import { programPath, startProcess } from '../lib/harness.mjs'
import { pingService } from '../lib/ping.mjs'

export const ECHO = '/test/echo/1.0.0'

// What differs between transports: the loopback address to listen on, the
// shape of such an address (bare, as js reports it), and the js modules.
// QUIC's module is loaded only by the suites that use it.
export const TCP = {
  name: 'TCP',
  listen: '/ip4/127.0.0.1/tcp/0',
  loopback: /^\/ip4\/127\.0\.0\.1\/tcp\/\d+/,
  jsModules: async () => ({ transports: [tcp()], connectionEncrypters: [noise()], streamMuxers: [yamux()] })
}
export const QUIC = {
  name: 'QUIC',
  listen: '/ip4/127.0.0.1/udp/0/quic-v1',
  loopback: /^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1/,
  jsModules: async () => {
    const { quic } = await import('@chainsafe/libp2p-quic')
    return { transports: [quic()] }
  }
}

export async function makeJsPeer (transport = TCP) {
  const node = await createLibp2p({
    addresses: { listen: [transport.listen] },
    ...await transport.jsModules(),
    services: { identify: identify(), ping: pingService() }
  })
  await serveEcho(node, { maxInboundStreams: 256, maxOutboundStreams: 256 })
  return node
}

// Echoes every stream of protocol ECHO back to its sender (`options`: js's
// stream handler options).
export async function serveEcho (node, options) {
  await node.handle(ECHO, async (stream) => {
    try {
      for await (const chunk of stream) {
        if (!stream.send(chunk.subarray())) await stream.onDrain()
      }
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  }, options)
}

// The js peer's loopback address on `transport` (with its /p2p/ id).
export function loopbackAddr (node, transport = TCP) {
  const a = node.getMultiaddrs().find((ma) => transport.loopback.test(ma.toString()))
  if (!a) throw new Error(`no loopback ${transport.name} address in ${node.getMultiaddrs()}`)
  return a
}

// Sends `data` on `stream` with backpressure, closes the write side, and
// collects everything the peer sends back until it closes.
export async function echoOver (stream, data) {
  const reading = (async () => {
    const parts = []
    let n = 0
    for await (const chunk of stream) {
      const b = chunk.subarray()
      parts.push(Buffer.from(b))
      n += b.length
    }
    return Buffer.concat(parts, n)
  })()
  const piece = 64 * 1024
  for (let off = 0; off < data.length; off += piece) {
    if (!stream.send(data.subarray(off, off + piece))) await stream.onDrain()
  }
  await stream.close()
  return reading
}

export function randomData (n) {
  return randomBytes(n)
}

// Our listening peer; resolves once it printed its first listen address.
export async function startOurListener (transport = TCP) {
  const proc = startProcess(programPath('p2p-peer'), ['listen', '--listen', transport.listen])
  const line = new RegExp(`${transport.loopback.source}/p2p/\\w+$`)
  const [addr] = await proc.waitForLine(line)
  return { proc, addr, peerId: addr.split('/p2p/')[1] }
}

// Runs `p2p-peer dial ...` to completion: exit code and the JSON lines it printed.
export async function runOurDialer (args) {
  const proc = startProcess(programPath('p2p-peer'), ['dial', ...args])
  const { code } = await proc.exit
  const events = proc.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l))
  return { code, events, lines: proc.lines }
}
