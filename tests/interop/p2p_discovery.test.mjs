// Kademlia, gossipsub and mDNS of our p2p-peer against js-libp2p
// (@libp2p/kad-dht on our protocol name, @libp2p/gossipsub), both directions:
// values and provider records through a third node of either
// implementation, signed gossip each way, forged gossip dropped by us, and
// two of our peers finding each other by mDNS in a network namespace.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { after, before, describe, test } from 'node:test'

import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'

import { namespaceProblem, programPath, startProcess } from './lib/harness.mjs'
import {
  KAD, MESHSUB, generateKeyPair, jsCanSendTo, jsFindProviders, jsGet, jsProvide, jsPut, joinDht, jsonLines, loopbackAddr,
  makeJsPeer, providerKey, rpcFrame, runOurDialer, signedMessage, startOurDialer, startOurListener, waitFor
} from './discovery/peers.mjs'

const kadFlags = ['--kad-protocol', KAD]

function stopAll (nodes) {
  return Promise.all(nodes.filter(Boolean).map((n) => (n.proc ? n.proc.stop() : n.stop())))
}

describe('Kademlia through our peer as the third node', () => {
  let ours, js1, js2
  before(async () => {
    // Its log names every peer that connects (the dialers' ids).
    ours = await startOurListener([...kadFlags, '--kad-server'],
      { env: { ...process.env, VELTHORNE_LOG: 'warn,p2p-peer=info' } })
    js1 = await makeJsPeer()
    js2 = await makeJsPeer()
    await joinDht(js1, ours.addr)
    await joinDht(js2, ours.addr)
  })
  after(() => stopAll([js1, js2, ours]))

  test('a value js puts is got by ours, and ours by js', async () => {
    await jsPut(js1, '/test/from-js', 'js value')
    const { code, events, lines } = await runOurDialer([ours.addr, ...kadFlags,
      '--get', '/test/from-js', '--put', '/test/from-ours=our value', '--get', '/test/absent'])
    assert.equal(code, 0, lines.join('\n'))
    const kad = events.filter((e) => ['get', 'put'].includes(e.event))
    assert.deepEqual(kad, [
      { event: 'get', key: '/test/from-js', value: 'js value' },
      { event: 'put', key: '/test/from-ours', ok: true },
      { event: 'get', key: '/test/absent', value: null }
    ])
    assert.equal(await jsGet(js2, '/test/from-ours'), 'our value')
  })

  test('provider records: js provides, ours finds; ours provides, js finds', async () => {
    const fromJs = providerKey('provided-by-js-via-ours')
    const fromOurs = providerKey('provided-by-ours-via-ours')
    await jsProvide(js1, fromJs)
    const { code, events, lines } = await runOurDialer([ours.addr, ...kadFlags,
      '--find-providers', fromJs, '--provide', fromOurs])
    assert.equal(code, 0, lines.join('\n'))
    const found = events.find((e) => e.event === 'providers')
    assert.equal(found.key, fromJs)
    assert.ok(found.peers.includes(js1.peerId.toString()), `providers: ${found.peers}`)
    assert.deepEqual(events.find((e) => e.event === 'provide'), { event: 'provide', key: fromOurs, ok: true })
    const providers = await jsFindProviders(js2, fromOurs)
    assert.equal(providers.length, 1, `providers: ${providers}`)
    // The provider is our dialer: a peer our listener saw connect, not js.
    const connected = ours.proc.lines.map((l) => l.match(/connected: (\w+) via/)?.[1]).filter(Boolean)
    assert.ok(connected.includes(providers[0]), `provider ${providers[0]}, connected: ${connected}`)
    assert.ok(![js1, js2].some((n) => n.peerId.toString() === providers[0]))
  })
})

describe('Kademlia through a js peer as the third node', () => {
  let hub, js
  before(async () => {
    hub = await makeJsPeer()
    js = await makeJsPeer()
    await joinDht(js, loopbackAddr(hub))
  })
  after(() => stopAll([js, hub]))

  test('a value ours puts is got by js, and js\'s by ours', async () => {
    const hubAddr = loopbackAddr(hub)
    const put = await runOurDialer([hubAddr, ...kadFlags, '--put', '/test/ours-via-js=our value'])
    assert.equal(put.code, 0, put.lines.join('\n'))
    assert.deepEqual(put.events.find((e) => e.event === 'put'), { event: 'put', key: '/test/ours-via-js', ok: true })
    assert.equal(await jsGet(js, '/test/ours-via-js'), 'our value')

    await jsPut(js, '/test/js-via-js', 'js value')
    const get = await runOurDialer([hubAddr, ...kadFlags, '--get', '/test/js-via-js'])
    assert.equal(get.code, 0, get.lines.join('\n'))
    assert.deepEqual(get.events.find((e) => e.event === 'get'), { event: 'get', key: '/test/js-via-js', value: 'js value' })
  })

  test('provider records across: ours provides, js finds; js provides, ours finds', async () => {
    const hubAddr = loopbackAddr(hub)
    const fromOurs = providerKey('provided-by-ours-via-js')
    const fromJs = providerKey('provided-by-js-via-js')
    const prov = await runOurDialer([hubAddr, ...kadFlags, '--provide', fromOurs])
    assert.equal(prov.code, 0, prov.lines.join('\n'))
    assert.deepEqual(prov.events.find((e) => e.event === 'provide'), { event: 'provide', key: fromOurs, ok: true })
    const providers = await jsFindProviders(js, fromOurs)
    assert.equal(providers.length, 1, `providers: ${providers}`)

    await jsProvide(js, fromJs)
    const find = await runOurDialer([hubAddr, ...kadFlags, '--find-providers', fromJs])
    assert.equal(find.code, 0, find.lines.join('\n'))
    assert.deepEqual(find.events.find((e) => e.event === 'providers'),
      { event: 'providers', key: fromJs, peers: [js.peerId.toString()] })
  })
})

describe('gossipsub with js-libp2p', () => {
  const topic = 'interop-topic'
  let ours, js
  before(async () => {
    ours = await startOurListener(['--subscribe', topic])
    js = await makeJsPeer({ dht: false, pubsub: true })
  })
  after(() => stopAll([js, ours]))

  test('a message js publishes reaches our listener, signature checked', async () => {
    await js.dial(multiaddr(ours.addr))
    await waitFor(() => js.services.pubsub.getSubscribers(topic).some((p) => p.toString() === ours.peerId),
      'our subscription at js')
    await waitFor(() => jsCanSendTo(js, ours.peerId), 'js stream to our peer')
    await js.services.pubsub.publish(topic, new TextEncoder().encode('hello from js'))
    await ours.proc.waitForLine(/"event":"message"/)
    assert.deepEqual(jsonLines(ours.proc).filter((e) => e.event === 'message'),
      [{ event: 'message', topic, from: js.peerId.toString(), data: 'hello from js' }])
  })

  test('our dialer publishes to js, js verifies and answers, ours gets the answer', async () => {
    js.services.pubsub.subscribe(topic)
    const received = new Promise((resolve) => {
      js.services.pubsub.addEventListener('message', function onMessage (evt) {
        if (evt.detail.topic !== topic || evt.detail.from.toString() === ours.peerId) return
        js.services.pubsub.removeEventListener('message', onMessage)
        resolve(evt.detail)
      })
    })
    const connects = []
    const onConnect = (evt) => connects.push(evt.detail.toString())
    js.addEventListener('peer:connect', onConnect)
    const dialer = startOurDialer([loopbackAddr(js), '--subscribe', topic,
      '--publish', `${topic}=hello from ours`, '--wait-messages', '1'])
    const msg = await received
    // js accepted it under its strict signing policy: signed, from our key.
    assert.equal(msg.type, 'signed')
    assert.equal(new TextDecoder().decode(msg.data), 'hello from ours')
    await waitFor(() => js.services.pubsub.getSubscribers(topic).some((p) => p.equals(msg.from)), 'dialer subscription')
    await waitFor(() => jsCanSendTo(js, msg.from.toString()), 'js stream to our dialer')
    await js.services.pubsub.publish(topic, new TextEncoder().encode('answer from js'))
    const { code } = await dialer.exit
    const events = jsonLines(dialer)
    assert.equal(code, 0, dialer.lines.join('\n'))
    const connected = events.find((e) => e.event === 'connected')
    assert.equal(connected.peer, js.peerId.toString())
    assert.deepEqual(events.find((e) => e.event === 'published'), { event: 'published', topic })
    assert.deepEqual(events.filter((e) => e.event === 'message'),
      [{ event: 'message', topic, from: js.peerId.toString(), data: 'answer from js' }])
    // The author js verified is the peer that dialled it.
    js.removeEventListener('peer:connect', onConnect)
    assert.deepEqual(connects, [msg.from.toString()])
  })
})

describe('forged gossip sent to our peer', () => {
  const topic = 'forgery'
  let ours, raw, key, other
  before(async () => {
    ours = await startOurListener(['--subscribe', topic])
    key = await generateKeyPair('Ed25519')
    other = peerIdFromPrivateKey(await generateKeyPair('Ed25519'))
    // A plain js peer: its gossipsub RPCs are written by hand.
    raw = await makeJsPeer({ dht: false, privateKey: key })
  })
  after(() => stopAll([raw, ours]))

  test('messages with a bad signature, no signature, another author or a short seqno are dropped', async () => {
    const me = raw.peerId
    const bad = [
      await signedMessage(key, me, topic, 'forged data', { seq: 1, signedData: 'other data' }),
      { ...(await signedMessage(key, me, topic, 'unsigned', { seq: 2 })), signature: undefined },
      await signedMessage(key, other, topic, 'another author', { seq: 3 }),
      await signedMessage(key, me, topic, 'short seqno', { seq: 4, seqLength: 4 })
    ]
    const good = await signedMessage(key, me, topic, 'genuine', { seq: 5 })
    const stream = await raw.dialProtocol(multiaddr(ours.addr), MESHSUB)
    stream.send(rpcFrame({ subscribe: [topic] }))
    for (const m of bad) stream.send(rpcFrame({ publish: [m] }))
    stream.send(rpcFrame({ publish: [good] }))
    // Frames are read in order: once the genuine one shows, the rest were judged.
    await ours.proc.waitForLine(/"data":"genuine"/)
    assert.deepEqual(jsonLines(ours.proc).filter((e) => e.event === 'message'),
      [{ event: 'message', topic, from: me.toString(), data: 'genuine' }])
    await stream.close()
  })
})

// --- mDNS: two of our peers in a namespace this test makes ---

const skipMdns = namespaceProblem()

describe('mDNS in a network namespace', { skip: skipMdns ?? false }, () => {
  const ns = `vel-disc-mdns-${process.pid}`
  const peers = []
  const removeNs = () => { try { execFileSync('ip', ['netns', 'del', ns], { stdio: 'ignore' }) } catch {} }
  before(() => {
    process.on('exit', removeNs)
    execFileSync('ip', ['netns', 'add', ns])
    // Loopback only, with multicast on so the two peers hear each other.
    execFileSync('ip', ['-n', ns, 'link', 'set', 'lo', 'up', 'multicast', 'on'])
  })
  after(async () => {
    await Promise.all(peers.map((p) => p.stop()))
    removeNs()
  })

  test('two of our peers find each other', async () => {
    const start = () => {
      const p = startProcess('ip', ['netns', 'exec', ns, programPath('p2p-peer'), 'listen', '--mdns',
        '--listen', '/ip4/127.0.0.1/tcp/0'])
      peers.push(p)
      return p
    }
    const a = start()
    const b = start()
    const [la] = await a.waitForLine(/^\/ip4\/127\.0\.0\.1\/tcp\/\d+\/p2p\/\w+$/)
    const [lb] = await b.waitForLine(/^\/ip4\/127\.0\.0\.1\/tcp\/\d+\/p2p\/\w+$/)
    const idA = la.split('/p2p/')[1]
    const idB = lb.split('/p2p/')[1]
    await a.waitForLine(new RegExp(`"event":"mdns","peer":"${idB}"`))
    await b.waitForLine(new RegExp(`"event":"mdns","peer":"${idA}"`))
    const seenByA = jsonLines(a).find((e) => e.event === 'mdns' && e.peer === idB)
    const seenByB = jsonLines(b).find((e) => e.event === 'mdns' && e.peer === idA)
    const bare = (a) => a.replace(/\/p2p\/\w+$/, '')
    assert.ok(seenByA.addrs.includes(bare(lb)), `addrs: ${seenByA.addrs}`)
    assert.ok(seenByB.addrs.includes(bare(la)), `addrs: ${seenByB.addrs}`)
  })
})
