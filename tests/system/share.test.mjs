// Share and use, as a person does it: provider A shares a (stand-in) engine,
// gateway B is bootstrapped to A, and the official `openai` and
// `@anthropic-ai/sdk` clients talk to B as if the engine were local. One
// table row per engine kind; afterwards A's and B's ledgers each hold the
// same co-signed receipt per answer (both signatures verify in both copies),
// B's ledger a usage row per answer and A's earned credit, the credit moved
// both ways (A spent by B, B earned by A), and B rates A above where every
// provider starts.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'

import Anthropic from '@anthropic-ai/sdk'
import OpenAI from 'openai'

import { eventually, http, ledgerCheck, ledgerRows, logTail, scratchHome, startGateway, startProvider } from './lib/agent.mjs'
import { PNG, engineKinds, startEngine } from './lib/engines.mjs'

const pieces = (prompt) => ['Hel', 'lo', ', ', prompt, '!']

// Streamed deltas must be the engine's pieces in order: each delta is one
// piece or several consecutive ones joined, never a piece cut or reordered.
function assertPiecesInOrder (deltas, expected) {
  assert.equal(deltas.join(''), expected.join(''))
  let i = 0
  for (const d of deltas) {
    assert.ok(d.length > 0, 'an empty delta')
    let taken = ''
    while (taken.length < d.length && i < expected.length) taken += expected[i++]
    assert.equal(taken, d, `delta ${JSON.stringify(d)} does not end on a piece boundary (${JSON.stringify(deltas)})`)
  }
  assert.equal(i, expected.length)
}

const imageRe = new RegExp(`^!\\[p\\d+\\.png\\]\\(data:image/png;base64,${PNG.toString('base64').replace(/[+/]/g, '\\$&')}\\)$`)

// Where the consumer's reputation of a provider starts.
const NEUTRAL = 50

async function economy (statusPort) {
  return JSON.parse((await http(statusPort, '/status/economy')).body)
}

describe('share and use', () => {
  for (const kind of (process.env.KINDS?.split(',') ?? engineKinds)) {
    test(`${kind} engine through the gateway`, async (t) => {
      const homeA = scratchHome()
      const homeB = scratchHome()
      const engine = await startEngine(kind, { answer: pieces })
      let a, b
      t.after(async () => {
        await b?.agent.stop()
        await a?.agent.stop()
        await engine.close()
        homeA.remove()
        homeB.remove()
      })
      a = await startProvider(homeA.dir, engine)
      b = await startGateway(homeB.dir, { nodeArgs: ['--bootstrap', a.addr] })
      const logs = () => `\nA:\n${logTail(a.agent)}\nB:\n${logTail(b.agent)}`

      const openai = new OpenAI({ baseURL: `${b.url}/v1`, apiKey: 'unused', maxRetries: 0 })
      const anthropic = new Anthropic({ baseURL: b.url, apiKey: 'unused', maxRetries: 0 })

      // A gateway learns the network's models from the providers' adverts a
      // moment after it joined: /v1/models shows when A's has arrived.
      const listed = await eventually(async () => {
        const page = await openai.models.list()
        return page.data.some((m) => m.id === 'm') && page.data
      })
      assert.ok(listed, `B never listed A's model "m" (${JSON.stringify(await openai.models.list().then((p) => p.data))})${logs()}`)

      let answers = 0
      const plain = await openai.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'one' }] })
      ++answers
      assert.equal(plain.object, 'chat.completion')
      assert.equal(plain.choices[0].message.role, 'assistant')
      assert.equal(plain.choices[0].finish_reason, 'stop')

      const stream = await openai.chat.completions.create({ model: 'm', stream: true, messages: [{ role: 'user', content: 'two' }] })
      const deltas = []
      for await (const chunk of stream) {
        assert.equal(chunk.object, 'chat.completion.chunk')
        const d = chunk.choices[0]?.delta?.content
        if (d) deltas.push(d)
      }
      ++answers

      if (kind === 'comfyui') {
        // An image engine answers with the picture as a data URL.
        assert.match(plain.choices[0].message.content, imageRe)
        assert.match(deltas.join(''), imageRe)
      } else {
        assert.equal(plain.choices[0].message.content, pieces('one').join(''))
        assertPiecesInOrder(deltas, pieces('two'))

        const msg = await anthropic.messages.create({ model: 'm', max_tokens: 64, messages: [{ role: 'user', content: 'three' }] })
        ++answers
        assert.equal(msg.type, 'message')
        assert.equal(msg.role, 'assistant')
        assert.deepEqual(msg.content.map((c) => c.type), ['text'])
        assert.equal(msg.content[0].text, pieces('three').join(''))
        assert.equal(msg.stop_reason, 'end_turn')

        const events = await anthropic.messages.create({ model: 'm', max_tokens: 64, stream: true, messages: [{ role: 'user', content: 'four' }] })
        const texts = []
        const types = []
        for await (const e of events) {
          types.push(e.type)
          if (e.type === 'content_block_delta' && e.delta.type === 'text_delta') texts.push(e.delta.text)
        }
        ++answers
        assert.equal(types[0], 'message_start')
        assert.equal(types.at(-1), 'message_stop')
        assertPiecesInOrder(texts, pieces('four'))
      }
      assert.equal(engine.chats, answers, 'every answer came from the engine once')

      // Receipts are settled after each answer: wait until A ledgered them all.
      const settled = await eventually(async () => {
        const s = JSON.parse((await http(a.statusPort, '/status/transfers')).body)
        return s.receipts_ledgered >= answers && s
      })
      assert.ok(settled, `A did not ledger a receipt for every answer${logs()}`)
      assert.equal(settled.requests_served, answers)

      // Each role publishes its economy every 2 s: wait for the pass after the last receipt.
      let ecoA, ecoB, bAtA, aAtB
      await eventually(async () => {
        [ecoA, ecoB] = await Promise.all([economy(a.statusPort), economy(b.statusPort)])
        bAtA = ecoA.credit.find((c) => c.libp2p_peer_id === b.id)
        aAtB = ecoB.credit.find((c) => c.libp2p_peer_id === a.id)
        return bAtA && aAtB && ecoB.reputation.length === 1
      })
      assert.ok(bAtA && bAtA.balance < 5000, `A's credit for B: ${JSON.stringify(ecoA.credit)}`)
      assert.ok(aAtB && aAtB.balance > 5000, `B's credit for A: ${JSON.stringify(ecoB.credit)}`)
      assert.ok(ecoB.reputation.length === 1 && ecoB.reputation[0].score > NEUTRAL, JSON.stringify(ecoB.reputation))
      // B keeps its copy of each receipt right after A co-signed it.
      const kept = await eventually(async () => {
        try { return ledgerRows(b.db, 'receipts').length >= answers } catch { return false }
      })
      assert.ok(kept, `B did not keep a receipt for every answer${logs()}`)

      await b.agent.stop()
      await a.agent.stop()
      // Both ledgers survive the stop and hold the same receipts, each once,
      // both signatures verifying in either copy.
      for (const [who, db] of [['A', a.db], ['B', b.db]]) {
        const c = await ledgerCheck(db)
        assert.equal(c.code, 0, `${who}: ${c.stdout}`)
        assert.equal(c.report.receipts, answers, `${who}: ${c.stdout}`)
        assert.deepEqual(c.report.receipts_bad, [], who)
        assert.equal(c.report.receipts_without_nonce, 0, who)
      }
      const receipts = ledgerRows(a.db, 'receipts')
      assert.equal(new Set(receipts.map((r) => r.value)).size, answers)
      assert.deepEqual(ledgerRows(b.db, 'receipts'), receipts, 'B holds other receipts than A')
      assert.equal(ledgerRows(b.db, 'ledger_rows').length, answers)
      const credit = ledgerRows(b.db, 'peer_credit').map((r) => Buffer.from(r.key, 'hex').toString('utf8'))
      assert.deepEqual(credit, [a.id])
    })
  }
})
