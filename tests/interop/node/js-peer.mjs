// A js-libp2p peer for the node suite, run inside the test's network
// namespace (ip netns exec ... node --import polyfill.mjs js-peer.mjs ...).
// It does one thing and prints JSON lines on stdout:
//   identify ADDR                  dials ADDR (TCP or QUIC), prints what identify learnt
//   publish ADDR TOPIC TEXT        gossipsub: dials ADDR, then publishes "TEXT N" every
//                                  500 ms (N counting up) until stopped
//   kad-put ADDR KEY VALUE         Kademlia client on /velthorne/kad/1.0.0: joins through
//   kad-get ADDR KEY               ADDR, puts or gets KEY (namespace "test")
// Exit 0 when done, 1 with {"event":"error"} on failure.
import { noise } from '@chainsafe/libp2p-noise'
import { quic } from '@chainsafe/libp2p-quic'
import { yamux } from '@chainsafe/libp2p-yamux'
import { gossipsub } from '@libp2p/gossipsub'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

import { pingService } from '../lib/ping.mjs'

const KAD = '/velthorne/kad/1.0.0'
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const utf8 = (s) => new TextEncoder().encode(s)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function waitFor (pred, what, limitMs = 30000) {
  const until = Date.now() + limitMs
  while (!(await pred())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`)
    await sleep(25)
  }
}

async function drain (it) {
  const out = []
  for await (const e of it) out.push(e)
  return out
}

const [action, addr, ...rest] = process.argv.slice(2)
const services = { identify: identify(), ping: pingService() }
if (action === 'publish') services.pubsub = gossipsub({ allowPublishToZeroTopicPeers: false })
if (action === 'kad-put' || action === 'kad-get') {
  services.dht = kadDHT({
    protocol: KAD,
    clientMode: true,
    peerInfoMapper: passthroughMapper,
    validators: { test: async () => {} },
    selectors: { test: () => 0 }
  })
}
const node = await createLibp2p({
  addresses: { listen: [] },
  transports: [tcp(), quic()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services
})

try {
  const target = multiaddr(addr)
  const peer = target.getComponents().findLast((c) => c.name === 'p2p').value
  if (action === 'identify') {
    const seen = new Promise((resolve) => {
      node.addEventListener('peer:identify', (evt) => {
        if (evt.detail.peerId.toString() === peer) resolve(evt.detail)
      })
    })
    await node.dial(target)
    const r = await seen
    print({ event: 'identify', peer, protocol_version: r.protocolVersion, protocols: r.protocols })
  } else if (action === 'publish') {
    const [topic, text] = rest
    node.services.pubsub.subscribe(topic)
    await node.dial(target)
    await waitFor(() => node.services.pubsub.getSubscribers(topic).some((p) => p.toString() === peer), 'subscription')
    await waitFor(() => node.services.pubsub.streamsOutbound.has(peer), 'gossip stream')
    print({ event: 'ready', peer: node.peerId.toString() })
    for (let n = 1; ; n++) {
      await node.services.pubsub.publish(topic, utf8(`${text} ${n}`))
      await sleep(500)
    }
  } else if (action === 'kad-put' || action === 'kad-get') {
    await node.dial(target)
    await waitFor(() => node.services.dht.routingTable.size > 0, 'routing table entry')
    const [key, value] = rest
    if (action === 'kad-put') {
      await drain(node.services.dht.put(utf8(key), utf8(value)))
      print({ event: 'put', key })
    } else {
      let got = null
      try {
        const v = (await drain(node.services.dht.get(utf8(key)))).filter((e) => e.name === 'VALUE').pop()
        got = v ? new TextDecoder().decode(v.value) : null
      } catch (err) {
        if (err.name !== 'NotFoundError') throw err
      }
      print({ event: 'get', key, value: got })
    }
  } else {
    throw new Error(`unknown action ${action}`)
  }
  await node.stop()
  process.exit(0)
} catch (err) {
  print({ event: 'error', message: String(err?.stack ?? err) })
  process.exit(1)
}
