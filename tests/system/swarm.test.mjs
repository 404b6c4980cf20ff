// The swarm as a network: twelve nodes, each on a host of its own (a
// namespace on one bridge this test makes), every node given only the seed as
// its bootstrap peer, as across networks. The seed relays for the others
// (`--peer-relay`) and provides a model of its own; eight providers each have
// their own engine and model; three gateways. Run with mDNS blocked (each
// host's multicast stays on its loopback: nodes on different networks) and
// open (one LAN). Every node listens on 0.0.0.0:4001, so the addresses they
// hand out include 127.0.0.1:4001, which on any other host is that host's
// own listener.
//
// Within one re-announce period plus a margin of the last node coming up,
// every gateway lists every provider's model and still does at the end of
// that window (after a sweep), then a chat to each provider from each
// gateway succeeds within the margin; two providers stopped then leave every
// gateway's routable list (the models its node can route to) within the
// margin. (The gateway's /v1/models keeps a model it saw for a while on its
// own account.)
//
// Each run also reports, per gateway, how many providers' announcements
// reached it in the last re-announce period of that window (every provider
// announces once in it) and how many providers it was connected to then.
// VELTHORNE_SWARM_PROVIDERS and VELTHORNE_SWARM_GATEWAYS make a larger swarm,
// where a gateway is not connected to every provider and only gossip can
// tell it of the others. VELTHORNE_SWARM_INBOUND=seed has every host but
// the seed's refuse new connections from anyone but the seed (hosts behind
// NATs, the seed public): then only the seed links them.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'

import { cameUp, gatewayListeningRe, logTail, nodeUpRe, roleLog, scratchHome, servingRe } from './lib/agent.mjs'
import { agentsOnBridge, bridgeOfHosts } from './lib/bridge.mjs'

const kReannounceSecs = 30
const kMarginSecs = 35
const kProviders = Number(process.env.VELTHORNE_SWARM_PROVIDERS) || 8
const kGateways = Number(process.env.VELTHORNE_SWARM_GATEWAYS) || 3
const hosts = 1 + kProviders + kGateways
const seedModel = 'swarm/seed'
const model = (i) => `swarm/p${i}`

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const secs = (ms) => (ms / 1000).toFixed(1)
// The event loop's debug lines say which providers' adverts arrived: by the
// record's peer id, or by its author's libp2p id when the copy was not news.
const nodeLog = `${roleLog},network.event_loop=debug`
const advertRe = new RegExp('^(\\S+Z) .*provider_pex: (?:(?:refreshed cached provider|learned new provider via gossip) ' +
  '.*peer_id=(\\w+)|advert not cached source_str=(\\w+))')

// How many providers' adverts reached a node in [from, to) (ms); `provider`
// maps either id of a provider to its number.
function advertsFrom (node, from, to, provider) {
  const got = new Set()
  for (const l of node.lines) {
    const m = advertRe.exec(l)
    if (!m) continue
    const at = Date.parse(m[1])
    const p = provider.get(m[2] ?? m[3])
    if (at >= from && at < to && p !== undefined) got.add(p)
  }
  return got.size
}

function swarmRun (mdns) {
  test(`mDNS ${mdns}: every gateway reaches every provider within one re-announce period`, { timeout: 300000 + hosts * 5000 }, async (t) => {
    const net = bridgeOfHosts(mdns === 'open' ? 'swo' : 'swb', hosts, { mdns })
    if (process.env.VELTHORNE_SWARM_INBOUND === 'seed') {
      for (let i = 1; i < hosts; i++) net.newConnectionsOnlyFrom(i, 0)
    }
    const homes = Array.from({ length: hosts }, () => scratchHome())
    t.after(async () => {
      await net.remove()
      for (const h of homes) h.remove()
    })
    const { agent, provide } = agentsOnBridge(net, homes, { log: nodeLog, period: kReannounceSecs })

    const seed = await provide(0, seedModel, ['--peer-relay'])
    const seedId = (await cameUp('the seed', seed, seed.waitForLine(nodeUpRe)))[1]
    const boot = ['--bootstrap', `/ip4/${net.addr[0]}/tcp/4001/p2p/${seedId}`]
    const providers = []
    for (let i = 1; i <= kProviders; i++) providers.push(await provide(i, model(i), boot))
    const gateways = []
    for (let g = 0; g < kGateways; g++) gateways.push(agent(1 + kProviders + g, [...boot, 'serve', '--bind', '127.0.0.1:8080']))
    const everyone = [seed, ...providers, ...gateways]
    const ended = (p) => p.child.exitCode !== null || p.child.signalCode !== null
      ? ` (ended: ${p.child.exitCode ?? p.child.signalCode})` : ''
    const tails = () => everyone.map((p, i) => `--- host ${i}${ended(p)} ---\n${logTail(p, 15)}`).join('\n')
    await cameUp('the seed', seed, seed.waitForLine(servingRe))
    for (const [i, p] of providers.entries()) await cameUp(`provider ${i + 1}`, p, p.waitForLine(servingRe))
    for (const [g, p] of gateways.entries()) await cameUp(`gateway ${g}`, p, p.waitForLine(gatewayListeningRe))
    const start = Date.now()
    const upIds = (p) => nodeUpRe.exec(p.lines.find((l) => nodeUpRe.test(l)) ?? '')
    const provider = new Map()
    const providerLibp2p = new Set()
    for (const [i, p] of providers.entries()) {
      const [, libp2p, velthorne] = upIds(p) ?? []
      provider.set(libp2p, i).set(velthorne, i)
      providerLibp2p.add(libp2p)
    }

    const models = [seedModel, ...providers.map((_, i) => model(i + 1))]
    const probe = (g, wanted) => net.helper(1 + kProviders + g, ['probe', 'http://127.0.0.1:8080', '9464', ...wanted])
    // Listing first, without a chat: a gateway that chatted with a provider
    // holds a connection to it, and a connected provider's records are kept
    // whatever their date. The window covers at least one 60 s sweep of
    // every node after it learned the records.
    const listedAll = new Array(kGateways).fill(null)  // when its node could first route to every model
    const missingAtEnd = new Array(kGateways).fill(null)
    const windowEnd = start + (kReannounceSecs + kMarginSecs) * 1000
    // One re-announce period, and a little for the timers' drift.
    const roundFrom = windowEnd - (kReannounceSecs + 2) * 1000
    const connectedInRound = new Array(kGateways).fill(0)
    for (;;) {
      const rs = await Promise.all(gateways.map((_, g) => probe(g, [])))
      const at = Date.now() - start
      for (const [g, r] of rs.entries()) {
        if (Date.now() >= roundFrom) {
          connectedInRound[g] = Math.max(connectedInRound[g], r.peers.filter((p) => providerLibp2p.has(p)).length)
        }
        if (listedAll[g] === null && models.every((m) => r.routable.includes(m) && r.listed.includes(m))) listedAll[g] = at
        missingAtEnd[g] = models.filter((m) => !r.routable.includes(m))
      }
      if (Date.now() > windowEnd) break
      await sleep(3000)
    }
    // Then a chat from each gateway to each provider, all at once.
    const chatOk = Array.from({ length: kGateways }, () => new Map())
    const lastErrors = Array.from({ length: kGateways }, () => new Map())
    const chatsFrom = Date.now()
    for (;;) {
      await Promise.all(gateways.map(async (_, g) => {
        const wanted = models.filter((m) => !chatOk[g].has(m))
        if (!wanted.length) return
        const r = await probe(g, wanted)
        for (const [m, c] of Object.entries(r.chats)) {
          if (c.error === null && c.text === `from ${m} hi`) chatOk[g].set(m, Date.now() - chatsFrom)
          else lastErrors[g].set(m, c.error ?? `text ${JSON.stringify(c.text)}`)
        }
      }))
      if (chatOk.every((m) => m.size === models.length) || Date.now() - chatsFrom > kMarginSecs * 1000) break
      await sleep(2000)
    }
    const rows = gateways.map((_, g) => {
      const times = [...chatOk[g].values()]
      return `| ${mdns} | gateway ${g} | ${listedAll[g] === null ? 'never' : secs(listedAll[g])} | ` +
        `${models.length - missingAtEnd[g].length}/${models.length} | ${chatOk[g].size}/${models.length} | ` +
        `${times.length ? secs(Math.max(...times)) : '-'} |`
    })
    const heard = gateways.map((p) => advertsFrom(p, roundFrom, windowEnd, provider))
    t.diagnostic(`| mDNS | gateway | providers' adverts received from ${secs(roundFrom - start)} to ` +
      `${secs(windowEnd - start)} s | most providers connected to then |`)
    for (let g = 0; g < kGateways; g++) {
      t.diagnostic(`| ${mdns} | gateway ${g} | ${heard[g]}/${kProviders} | ${connectedInRound[g]}/${kProviders} |`)
    }
    t.diagnostic('| mDNS | gateway | all models routable at (s) | routable at the window\'s end | chats ok | last chat ok after (s) |')
    for (const row of rows) t.diagnostic(row)
    for (let g = 0; g < kGateways; g++) {
      assert.equal(heard[g], kProviders, `gateway ${g}: adverts of ${heard[g]} of ${kProviders} providers in one round\n${tails()}`)
      assert.notEqual(listedAll[g], null, `gateway ${g} never listed every model\n${tails()}`)
      assert.deepEqual(missingAtEnd[g], [], `gateway ${g} lost models by ${kReannounceSecs + kMarginSecs} s\n${tails()}`)
      const missing = models.filter((m) => !chatOk[g].has(m)).map((m) => `${m}: ${lastErrors[g].get(m)}`)
      assert.deepEqual(missing, [], `gateway ${g}: chats\n${tails()}`)
    }

    // Two providers stop: they leave every gateway's list.
    const stopped = [model(1), model(2)]
    await providers[0].stop()
    await providers[1].stop()
    const stoppedAt = Date.now()
    let gone = null
    for (;;) {
      const lists = await Promise.all(gateways.map((_, g) => probe(g, [])))
      if (lists.every((r) => stopped.every((m) => !r.routable.includes(m)))) {
        gone = Date.now() - stoppedAt
        break
      }
      if (Date.now() - stoppedAt > kMarginSecs * 1000) break
      await sleep(1000)
    }
    t.diagnostic(`| ${mdns} | stopped providers gone from every routable list after (s) | ${gone === null ? 'never' : secs(gone)} |`)
    // What a busy node repeats is logged once per peer and cause: a few
    // lines per node, not one per stream or dial.
    const count = (re) => everyone.reduce((n, p) => n + p.lines.filter((l) => re.test(l)).length, 0)
    t.diagnostic(`| ${mdns} | lines: negotiation failed ${count(/negotiation failed/)}, handshake cut short ` +
      `${count(/handshake cut short/)}, warnings ${count(/ warning /)} |`)
    assert.notEqual(gone, null, `stopped providers still routable after ${kMarginSecs} s\n${tails()}`)
  })
}

// VELTHORNE_SWARM_MDNS=blocked (or open) runs one of the two.
describe(`a swarm of ${hosts} nodes bootstrapped to one seed`, () => {
  for (const mdns of (process.env.VELTHORNE_SWARM_MDNS ?? 'blocked,open').split(',')) swarmRun(mdns)
})
