// Crashes: a provider and a gateway, each killed with SIGKILL in the middle
// of a loop of streamed chats, then restarted on the same --db. The file
// must open again, every receipt the provider said it ledgered must be in it
// and verify, and no row may be half-written; the gateway's reputation file
// likewise. Files are read with ledger-check, which trusts none of the
// store's own readers.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import { cameUp, eventually, gatewayListeningRe, http, ledgerCheck, ledgerRows, logTail, nodeUpRe, scratchHome, servingRe, startAgent, statusLineRe } from './lib/agent.mjs'
import { pacedPieces, startPacedEngine, streamChat } from './lib/paced_engine.mjs'

const PIECES = 20
const id = (home) => ['--identity', `${home}/id.key`, '--listen', '/ip4/127.0.0.1/tcp/0']
const ledgeredRe = /^velthorne-agent: ledgered receipt \(/

const wholeAnswer = (r, marker) => r.status === 200 && r.done && r.text === pacedPieces(marker, PIECES).join('')

// The first chat after a start: discovery takes a moment, so it is tried
// until it is answered whole or `ms` have passed. Resolves with the last
// result.
async function firstChat (port, marker, ms = 20000) {
  const end = Date.now() + ms
  for (let i = 0; ; ++i) {
    const r = await streamChat(port, 'm', `${marker}-${i}`)
    if (wholeAnswer(r, `${marker}-${i}`) || Date.now() > end) return { ...r, marker: `${marker}-${i}` }
    await new Promise((resolve) => setTimeout(resolve, 250))
  }
}

// The gateway's reputation rows: { peer (hex), score, updated (ms) }.
const reputationRows = (db) => ledgerRows(db, 'peer_reputation').map(({ key, value }) => {
  const v = Buffer.from(value, 'hex')
  return { peer: key, score: v.readDoubleLE(0), updated: Number(v.readBigUInt64LE(8)) }
})

const whyNot = (r) => r.error ?? `status ${r.status}: ${r.raw.slice(0, 200)}`

// The first chat must go through: anything else is a fault of the roles.
const assertFirst = (r, ...agents) => assert.ok(wholeAnswer(r, r.marker),
  `no chat went through the gateway: ${whyNot(r)}\n${agents.map((a) => logTail(a)).join('\n---\n')}`)

describe('crashes', () => {
  let engine
  before(async () => {
    engine = await startPacedEngine({ pieces: PIECES, intervalMs: 10 })
  })
  after(async () => {
    await engine?.close()
  })

  // Each test has homes of its own (provider a, gateway b): what one test
  // left in a file is never taken for the other's.
  function homes (t) {
    const a = scratchHome()
    const b = scratchHome()
    t.after(() => { a.remove(); b.remove() })
    const providerDb = `${a.dir}/ledger.db`
    const gatewayDb = `${b.dir}/reputation.db`

    // A provider with its status endpoint; resolves with { agent, bootstrap }.
    async function startProvider () {
      const agent = startAgent(a.dir, [...id(a.dir), '--status-bind', '127.0.0.1:0', 'provide',
        '--engine-kind', 'openai', '--engine', engine.url, '--db', providerDb])
      const { libp2p, statusPort } = await cameUp('the provider', agent, (async () => {
        const [, libp2p] = await agent.waitForLine(nodeUpRe)
        const statusPort = Number((await agent.waitForLine(statusLineRe))[1])
        await agent.waitForLine(servingRe)
        await agent.waitForLine(new RegExp(`^velthorne-agent: receipt ledger at ${providerDb}$`))
        return { libp2p, statusPort }
      })())
      const status = JSON.parse((await http(statusPort, '/status')).body)
      const tcp = status.network.listen_addrs.find((x) => x.startsWith('/ip4/127.0.0.1/tcp/'))
      return { agent, bootstrap: `${tcp}/p2p/${libp2p}` }
    }

    async function startGateway (bootstrap) {
      const agent = startAgent(b.dir, [...id(b.dir), '--bootstrap', bootstrap, 'serve', '--bind', '127.0.0.1:0',
        '--db', gatewayDb])
      const port = await cameUp('the gateway', agent, (async () => {
        await agent.waitForLine(new RegExp(`^velthorne-agent: reputation persisted at ${gatewayDb}$`))
        return Number((await agent.waitForLine(gatewayListeningRe))[1])
      })())
      return { agent, port }
    }
    return { providerDb, gatewayDb, startProvider, startGateway }
  }

  // Streams chats one after another through the gateway until `ready()`
  // holds, then kills `victim` as the next answer's first piece arrives.
  // Resolves with the number of answers that came back whole.
  async function loopThenKill (port, victim, ready) {
    let whole = 0
    let killed = false
    for (let i = 0; i < 60 && !killed; ++i) {
      const marker = `loop-${i}`
      const last = ready()
      const r = await streamChat(port, 'm', marker, { onFirstPiece: last ? () => { killed = process.kill(victim.pid, 'SIGKILL') } : undefined })
      if (!last && wholeAnswer(r, marker)) ++whole
      if (last && !killed) assert.fail(`the answer to kill on never started: ${whyNot(r)}`)
    }
    assert.ok(killed, `still not ready to kill after 60 answers (${whole} whole)`)
    const { signal } = await victim.exit
    assert.equal(signal, 'SIGKILL')
    return whole
  }

  test('a provider killed mid-loop reopens its ledger with every receipt whole', async (t) => {
    const { providerDb, startProvider, startGateway } = homes(t)
    const p = await startProvider()
    let g
    try {
      g = await startGateway(p.bootstrap)
      assertFirst(await firstChat(g.port, 'warm'), p.agent, g.agent)

      const ledgered = () => p.agent.lines.filter((l) => ledgeredRe.test(l)).length
      const whole = await loopThenKill(g.port, p.agent, () => ledgered() >= 3)
      const said = ledgered()
      assert.ok(whole >= 2, `only ${whole} answers came back whole before the kill`)

      // Opens at once (no stale lock), nothing half-written, nothing the
      // provider reported is missing. At most the receipts of the two
      // answers around the kill may be in the file without their line.
      const c1 = await ledgerCheck(providerDb)
      assert.equal(c1.code, 0, c1.stdout)
      assert.equal(c1.report.integrity, 'ok')
      assert.deepEqual(c1.report.receipts_bad, [])
      assert.ok(c1.report.receipts >= said && c1.report.receipts <= said + 2, `${c1.report.receipts} receipts, ${said} reported`)
      assert.equal(c1.report.receipts_without_nonce, 0)
      assert.equal(c1.report.ledger_rows_bad, 0)

      // The same file serves again, keeps what it had, and takes the new
      // chat's receipt.
      const again = await startProvider()
      try {
        const r = await firstChat(g.port, 'after-restart')
        assert.ok(wholeAnswer(r, r.marker), whyNot(r))
        assert.ok(await eventually(() => again.agent.lines.some((l) => ledgeredRe.test(l))),
          `the restarted provider ledgered no receipt\n${logTail(again.agent)}`)
      } finally {
        await again.agent.stop()
      }
      const c2 = await ledgerCheck(providerDb)
      assert.equal(c2.code, 0, c2.stdout)
      assert.deepEqual(c2.report.receipts_bad, [])
      for (const key of c1.report.receipt_keys) assert.ok(c2.report.receipt_keys.includes(key), `receipt ${key} lost on reopen`)
      assert.ok(c2.report.receipt_keys.some((key) => !c1.report.receipt_keys.includes(key)),
        'no receipt was written after the restart')
    } finally {
      await g?.agent.stop()
      await p.agent.stop()
    }
  })

  test('a gateway killed mid-loop reopens its reputation file whole', async (t) => {
    const { gatewayDb, startProvider, startGateway } = homes(t)
    const p = await startProvider()
    let g
    try {
      g = await startGateway(p.bootstrap)
      assertFirst(await firstChat(g.port, 'warm'), p.agent, g.agent)

      let n = 0
      const whole = await loopThenKill(g.port, g.agent, () => ++n > 5)
      assert.ok(whole >= 4, `only ${whole} answers came back whole before the kill`)

      const c = await ledgerCheck(gatewayDb)
      assert.equal(c.code, 0, c.stdout)
      assert.equal(c.report.integrity, 'ok')
      assert.equal(c.report.reputation, 1, 'the one provider it used has no reputation row of its own')
      assert.equal(c.report.reputation_bad, 0)
      assert.equal(c.report.ledger_rows_bad, 0)
      assert.deepEqual(c.report.receipts_bad, [])
      const [before] = reputationRows(gatewayDb)
      const beforeKeys = new Set(c.report.receipt_keys.map((k) => k.toLowerCase()))

      g = await startGateway(p.bootstrap)
      const r = await firstChat(g.port, 'after-restart')
      assert.ok(wholeAnswer(r, r.marker), whyNot(r))
      assert.equal(g.agent.lines.filter((l) => l.includes('could not rehydrate')).join('\n'), '')
      // The chat after the restart is booked on top of what the file held:
      // the score goes on from the one before (a fresh one would start at
      // the neutral 50), and the chat's receipt is written.
      const moved = await eventually(() => {
        const [now] = reputationRows(gatewayDb)
        return now && now.updated > before.updated ? now : null
      })
      assert.ok(moved, 'the chat after the restart left the reputation row as it was')
      assert.equal(moved.peer, before.peer)
      assert.ok(moved.score > before.score, `score ${moved.score} after the restart, ${before.score} before`)
      assert.ok(await eventually(() => ledgerRows(gatewayDb, 'receipts').some((row) => !beforeKeys.has(row.key.toLowerCase()))),
        'no receipt was written after the restart')
    } finally {
      await g?.agent.stop()
      await p.agent.stop()
    }
  })
})
