// The js-libp2p side of the transport benchmarks, mirroring p2p-bench
// (p2p/bench/transport.sh) and quic-bench (network/bench/quic.sh):
//
//   node --import tests/interop/polyfill.mjs bench.mjs [--transport tcp|quic] listen
//   ... bench.mjs [--transport tcp|quic] bulk MULTIADDR BYTES
//   ... bench.mjs [--transport tcp|quic] setups MULTIADDR SECONDS
//
// A node with one transport: tcp (the default) is TCP + Noise + Yamux, quic is
// @chainsafe/libp2p-quic. The listener serves "/bench/sink/1.0.0" (reads a
// stream to its end, answers the byte count as 8 bytes big-endian). Results
// are one JSON object per line on stdout. The packages are the ones pinned in
// tests/interop; only the chosen transport's are loaded, so the other's do not
// count in the node's memory.
import { existsSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const modules = process.env.VELTHORNE_INTEROP_MODULES ?? join(here, '../../../tests/interop/node_modules')

// Resolves a package's ESM entry inside tests/interop/node_modules.
async function load (name) {
  const dir = join(modules, name)
  if (!existsSync(dir)) throw new Error(`${name} not installed in ${modules} (run npm ci in tests/interop)`)
  const pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'))
  const dot = pkg.exports?.['.']
  const entry = typeof dot === 'string' ? dot : (dot?.import ?? dot?.default ?? pkg.module ?? pkg.main)
  return import(pathToFileURL(join(dir, entry)).href)
}

// What each transport adds to the node's options.
const TRANSPORTS = {
  tcp: async () => {
    const { tcp } = await load('@libp2p/tcp')
    const { noise } = await load('@chainsafe/libp2p-noise')
    const { yamux } = await load('@chainsafe/libp2p-yamux')
    return {
      listen: '/ip4/127.0.0.1/tcp/0',
      options: { transports: [tcp()], connectionEncrypters: [noise()], streamMuxers: [yamux()] }
    }
  },
  quic: async () => {
    const { quic } = await load('@chainsafe/libp2p-quic')
    return { listen: '/ip4/127.0.0.1/udp/0/quic-v1', options: { transports: [quic()] } }
  }
}

const SINK = '/bench/sink/1.0.0'

function print (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

let createLibp2p, multiaddr, transport

async function makeNode (listen) {
  const { listen: addr, options } = await transport()
  return createLibp2p({
    addresses: { listen: listen ? [addr] : [] },
    ...options,
    // The benchmarks open many connections from one host on purpose.
    connectionManager: {
      maxConnections: 100000,
      inboundConnectionThreshold: 100000,
      maxIncomingPendingConnections: 100000
    }
  })
}

async function listen () {
  const node = await makeNode(true)
  await node.handle(SINK, async (stream) => {
    try {
      let total = 0n
      for await (const chunk of stream) total += BigInt(chunk.byteLength)
      const out = new Uint8Array(8)
      new DataView(out.buffer).setBigUint64(0, total)
      stream.send(out)
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  })
  for (const a of node.getMultiaddrs()) process.stdout.write(a.toString() + '\n')
}

async function bulk (addr, bytes) {
  const node = await makeNode(false)
  await node.dial(multiaddr(addr))
  const t0 = process.hrtime.bigint()
  const stream = await node.dialProtocol(multiaddr(addr), SINK)
  const chunk = new Uint8Array(64 * 1024).fill(0x5a)
  let left = bytes
  const reading = (async () => {
    const parts = []
    for await (const c of stream) parts.push(Buffer.from(c.subarray()))
    return Buffer.concat(parts)
  })()
  while (left > 0) {
    const piece = left >= chunk.length ? chunk : chunk.subarray(0, left)
    if (!stream.send(piece)) await stream.onDrain()
    left -= piece.length
  }
  await stream.close()
  const ack = await reading
  const secs = Number(process.hrtime.bigint() - t0) / 1e9
  const got = ack.length === 8 ? Number(ack.readBigUInt64BE(0)) : -1
  if (got !== bytes) throw new Error(`peer counted ${got} bytes, sent ${bytes}`)
  print({ event: 'bulk', bytes, seconds: secs, bytes_per_second: bytes / secs })
  await node.stop()
}

async function setups (addr, seconds) {
  const node = await makeNode(false)
  const ma = multiaddr(addr)
  const t0 = process.hrtime.bigint()
  const end = t0 + BigInt(Math.round(seconds * 1e9))
  let count = 0
  while (process.hrtime.bigint() < end) {
    const conn = await node.dial(ma, { force: true })
    await conn.close()
    count++
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9
  print({ event: 'setups', count, seconds: secs, per_second: count / secs })
  await node.stop()
}

const argv = process.argv.slice(2)
let kind = 'tcp'
if (argv[0] === '--transport') {
  kind = argv[1]
  argv.splice(0, 2)
}
const [mode, addr, value] = argv
transport = Object.hasOwn(TRANSPORTS, kind) ? TRANSPORTS[kind] : undefined
try {
  if (transport === undefined) usage()
  ;({ createLibp2p } = await load('libp2p'))
  ;({ multiaddr } = await load('@multiformats/multiaddr'))
  if (mode === 'listen') await listen()
  else if (mode === 'bulk' && addr) await bulk(addr, Number(value ?? 256 * 1024 * 1024))
  else if (mode === 'setups' && addr) await setups(addr, Number(value ?? 3))
  else usage()
} catch (err) {
  print({ event: 'error', message: String(err?.message ?? err) })
  process.exit(1)
}
if (mode !== 'listen') process.exit(0)

function usage () {
  process.stderr.write('usage: bench.mjs [--transport tcp|quic] listen | bulk MULTIADDR BYTES | setups MULTIADDR SECONDS\n')
  process.exit(2)
}
