// Helpers for the p2p core interop suite: a js-libp2p peer with an echo
// protocol, our p2p-peer program in both modes, and stream helpers.
import { randomBytes } from 'node:crypto'

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

import { programPath, startProcess } from '../lib/harness.mjs'

export const ECHO = '/test/echo/1.0.0'

export async function makeJsPeer () {
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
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

export function loopbackAddr (node) {
  const a = node.getMultiaddrs().find((ma) => ma.toString().startsWith('/ip4/127.0.0.1/tcp/'))
  if (!a) throw new Error(`no loopback address in ${node.getMultiaddrs()}`)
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
export async function startOurListener () {
  const proc = startProcess(programPath('p2p-peer'), ['listen', '--listen', '/ip4/127.0.0.1/tcp/0'])
  const [line] = await proc.waitForLine(/^\/ip4\/127\.0\.0\.1\/tcp\/\d+\/p2p\/\w+$/)
  return { proc, addr: line, peerId: line.split('/p2p/')[1] }
}

// Runs `p2p-peer dial ...` to completion: exit code and the JSON lines it printed.
export async function runOurDialer (args) {
  const proc = startProcess(programPath('p2p-peer'), ['dial', ...args])
  const { code } = await proc.exit
  const events = proc.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l))
  return { code, events, lines: proc.lines }
}
