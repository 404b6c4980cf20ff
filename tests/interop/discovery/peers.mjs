// Helpers for the discovery interop suite: js-libp2p peers with Kademlia
// (our protocol name, a validator and selector for the "/test/" namespace)
// and gossipsub, our p2p-peer in both modes, and a hand-encoded gossipsub RPC
// for messages js-libp2p's own router would refuse to send.
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { gossipsub } from '@libp2p/gossipsub'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'
// kad-dht's own CID library (installed with it).
import { CID } from 'multiformats/cid'
import * as Digest from 'multiformats/hashes/digest'

import { programPath, startProcess } from '../lib/harness.mjs'
import { pingService } from '../lib/ping.mjs'

export const KAD = '/velthorne/kad/1.0.0'
export const MESHSUB = '/meshsub/1.1.0'

const utf8 = (s) => new TextEncoder().encode(s)

// A js peer: Kademlia server on KAD and/or gossipsub, on 127.0.0.1.
export async function makeJsPeer ({ dht = true, pubsub = false, privateKey } = {}) {
  const services = { identify: identify(), ping: pingService() }
  if (dht) {
    services.dht = kadDHT({
      protocol: KAD,
      clientMode: false,
      // Loopback addresses are what this suite has.
      peerInfoMapper: passthroughMapper,
      validators: { test: async () => {} },
      selectors: { test: () => 0 }
    })
  }
  if (pubsub) services.pubsub = gossipsub({ allowPublishToZeroTopicPeers: false })
  return createLibp2p({
    ...(privateKey ? { privateKey } : {}),
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services
  })
}

export function loopbackAddr (node) {
  const a = node.getMultiaddrs().find((ma) => ma.toString().startsWith('/ip4/127.0.0.1/tcp/'))
  if (!a) throw new Error(`no loopback address in ${node.getMultiaddrs()}`)
  return a.toString()
}

// Polls `pred` until it holds; the error names what was awaited. The limit
// only keeps a broken peer from hanging the suite.
export async function waitFor (pred, what, limitMs = 20000) {
  const until = Date.now() + limitMs
  for (;;) {
    if (await pred()) return
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 25))
  }
}

export async function drain (events) {
  const out = []
  for await (const e of events) out.push(e)
  return out
}

// Connects js to `addr` and waits until its Kademlia routing table has a peer.
export async function joinDht (node, addr) {
  const { multiaddr } = await import('@multiformats/multiaddr')
  await node.dial(multiaddr(addr))
  await waitFor(() => node.services.dht.routingTable.size > 0, 'js routing table entry')
}

export async function jsGet (node, key) {
  try {
    const events = await drain(node.services.dht.get(utf8(key)))
    const v = events.filter((e) => e.name === 'VALUE').pop()
    return v ? new TextDecoder().decode(v.value) : null
  } catch (err) {
    if (err.name === 'NotFoundError') return null
    throw err
  }
}

export async function jsPut (node, key, value) {
  await drain(node.services.dht.put(utf8(key), utf8(value)))
}

// Provider keys: js-libp2p reads them as a multihash, so a text key must be
// one. "\x12 " + 32 characters is a SHA-256 multihash and plain UTF-8.
export function providerKey (name) {
  return '\u0012 ' + name.padEnd(32, '.').slice(0, 32)
}

export function cidOf (key) {
  return CID.createV1(0x55, Digest.decode(utf8(key)))
}

export async function jsProvide (node, key) {
  await drain(node.services.dht.provide(cidOf(key)))
}

export async function jsFindProviders (node, key) {
  const events = await drain(node.services.dht.findProviders(cidOf(key)))
  return events.filter((e) => e.name === 'PROVIDER').flatMap((e) => e.providers.map((p) => p.id.toString()))
}

// Our listening peer with extra flags; resolves once it printed its address.
export async function startOurListener (flags = [], options = {}) {
  const proc = startProcess(programPath('p2p-peer'), ['listen', '--listen', '/ip4/127.0.0.1/tcp/0', ...flags], options)
  const [line] = await proc.waitForLine(/^\/ip4\/127\.0\.0\.1\/tcp\/\d+\/p2p\/\w+$/)
  return { proc, addr: line, peerId: line.split('/p2p/')[1] }
}

// The JSON lines a process printed so far.
export function jsonLines (proc) {
  return proc.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l))
}

// Runs `p2p-peer dial ...` to completion.
export async function runOurDialer (args) {
  const proc = startProcess(programPath('p2p-peer'), ['dial', ...args])
  const { code } = await proc.exit
  return { code, events: jsonLines(proc), lines: proc.lines }
}

// Starts `p2p-peer dial ...` and returns the process (for steps that wait).
export function startOurDialer (args) {
  return startProcess(programPath('p2p-peer'), ['dial', ...args])
}

// js knows a peer's subscriptions (its stream to us) before its own stream to
// that peer is open, and publishes only where that stream is; the router keeps
// those streams in `streamsOutbound` (@libp2p/gossipsub 17.x).
export function jsCanSendTo (node, peerId) {
  return node.services.pubsub.streamsOutbound.has(peerId)
}

// --- a gossipsub RPC by hand (protobuf) ---

function varint (n) {
  const out = []
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  out.push(n)
  return Uint8Array.from(out)
}

function concat (parts) {
  const n = parts.reduce((s, p) => s + p.length, 0)
  const out = new Uint8Array(n)
  let off = 0
  for (const p of parts) { out.set(p, off); off += p.length }
  return out
}

function bytesField (no, bytes) {
  return concat([varint((no << 3) | 2), varint(bytes.length), bytes])
}

// Message fields: from 1, data 2, seqno 3, topic 4, signature 5, key 6.
function encodeMessage (m) {
  const parts = []
  if (m.from) parts.push(bytesField(1, m.from))
  if (m.data) parts.push(bytesField(2, m.data))
  if (m.seqno) parts.push(bytesField(3, m.seqno))
  if (m.topic) parts.push(bytesField(4, utf8(m.topic)))
  if (m.signature) parts.push(bytesField(5, m.signature))
  if (m.key) parts.push(bytesField(6, m.key))
  return concat(parts)
}

// RPC: subscriptions 1 (subscribe 1, topicid 2), publish 2. Length-prefixed.
export function rpcFrame ({ subscribe = [], publish = [] }) {
  const parts = []
  for (const t of subscribe) parts.push(bytesField(1, concat([Uint8Array.of(0x08, 0x01), bytesField(2, utf8(t))])))
  for (const m of publish) parts.push(bytesField(2, encodeMessage(m)))
  const body = concat(parts)
  return concat([varint(body.length), body])
}

export function seqno (n, length = 8) {
  const b = new Uint8Array(length)
  for (let i = length - 1; i >= 0; i--) { b[i] = n & 0xff; n = Math.floor(n / 256) }
  return b
}

// A message signed the way gossipsub signs: "libp2p-pubsub:" + the message
// without signature and key. `signed` overrides what the signature covers.
export async function signedMessage (privateKey, fromId, topic, data, { seq = 1, seqLength = 8, signedData } = {}) {
  const m = { from: fromId.toMultihash().bytes, data: utf8(data), seqno: seqno(seq, seqLength), topic }
  const covered = encodeMessage({ ...m, data: utf8(signedData ?? data) })
  m.signature = await privateKey.sign(concat([utf8('libp2p-pubsub:'), covered]))
  return m
}

export { generateKeyPair }
