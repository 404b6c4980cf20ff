// A js-libp2p peer serving AutoNAT v2 (@libp2p/autonat-v2), for rig tests.
//   node --import tests/interop/polyfill.mjs --import tests/nat/lib/resolve.mjs \
//        js-autonat-server.mjs LISTEN_MULTIADDR
// prints {"event":"listening","peer":ID,"addrs":[...]} once up, then one
// {"event":"connection","remote":ADDR} per inbound connection.
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { autoNATv2 } from '@libp2p/autonat-v2'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

import { pingService } from '../../interop/lib/ping.mjs'

const listen = process.argv[2] ?? '/ip4/0.0.0.0/tcp/0'
const node = await createLibp2p({
  addresses: { listen: [listen] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: pingService(), autonat: autoNATv2() }
})
node.addEventListener('connection:open', (evt) => {
  console.log(JSON.stringify({ event: 'connection', remote: evt.detail.remoteAddr.toString(), direction: evt.detail.direction }))
})
console.log(JSON.stringify({ event: 'listening', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) }))
process.on('SIGTERM', async () => { await node.stop(); process.exit(0) })
