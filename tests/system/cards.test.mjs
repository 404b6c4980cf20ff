// Cards: the provider exports a signed card for a model it shares globally
// (its engine found by detection on the usual Ollama port), the card
// verifies, and a gateway given only a cards file holding it (no bootstrap
// address) gets its answers from that provider.
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import { describe, test } from 'node:test'

import OpenAI from 'openai'

import { runAgent, scratchHome, startGateway, startProvider } from './lib/agent.mjs'
import { startEngine } from './lib/engines.mjs'

describe('cards', () => {
  test('a consumer with a cards file reaches the provider without bootstrap', async (t) => {
    const homeA = scratchHome()
    const homeB = scratchHome()
    // Detection probes Ollama's usual port; the suite's namespace has it free.
    const engine = await startEngine('ollama', { port: 11434, answer: (p) => ['card', 'ed ', p] })
    let a, b
    t.after(async () => {
      await b?.agent.stop()
      await a?.agent.stop()
      await engine.close()
      homeA.remove()
      homeB.remove()
    })
    const policy = `${homeA.dir}/policy.json`
    writeFileSync(policy, JSON.stringify({ mode: 'all' }))
    const identity = ['--identity', `${homeA.dir}/provider.key`]

    const exported = await runAgent(homeA.dir, [...identity, 'card', 'export', '--model', 'm', '--share-policy-file', policy])
    assert.equal(exported.code, 0, exported.stderr)
    const { card, magnet } = JSON.parse(exported.stdout)
    assert.equal(card.model_id, 'm')
    assert.match(magnet, /^velthorne:card:[A-Za-z0-9_-]+=*$/)
    const verified = await runAgent(homeB.dir, ['card', 'verify', '--magnet', magnet])
    assert.equal(verified.code, 0, verified.stderr)
    assert.equal(verified.stdout.trim(), `OK: model "m" served by ${card.libp2p_peer_id} (velthorne id ${card.velthorne_peer_id}), expires ${card.expires_at}`)

    a = await startProvider(homeA.dir, engine, { args: ['--share-policy-file', policy] })
    assert.equal(card.libp2p_peer_id, a.id)

    const cards = `${homeB.dir}/cards.json`
    writeFileSync(cards, JSON.stringify([card]))
    b = await startGateway(homeB.dir, { args: ['--cards-file', cards] })
    assert.ok(b.agent.lines.includes(`velthorne-agent: card imports at ${cards}`), b.agent.lines.join('\n'))

    const openai = new OpenAI({ baseURL: `${b.url}/v1`, apiKey: 'unused', maxRetries: 0 })
    const r = await openai.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'hi' }] })
    assert.equal(r.choices[0].message.content, 'carded hi')
    assert.equal(engine.chats, 1)
  })
})
