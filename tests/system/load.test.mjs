// Load: 500 concurrent streamed chats through one gateway to two providers,
// twice. Every chat gets its own answer whole (each answer carries its
// request's marker at both ends, so a lost, cut or crossed stream shows), and
// the second round leaves every process where the first left it: resident
// memory flat and not one thread more. And a provider whose every worker is
// held by a long generation: each client still gets its pieces as the engine
// makes them, and the chats beyond the pool end whole too.
import assert from 'node:assert/strict'
import { readFileSync, readdirSync } from 'node:fs'
import { describe, test } from 'node:test'

import OpenAI from 'openai'

import { startMesh } from './lib/agent.mjs'
import { startEngine } from './lib/engines.mjs'
import { streamChat } from './lib/paced_engine.mjs'

const CHATS = 500
const answer = (marker) => [`<${marker}>`, ' lorem', ' ipsum', ' dolor', ` </${marker}>`]
// How often an engine was asked for each marker's answer: every request
// reaches an engine once. (The consumer's audit probes carry no marker.)
const served = new Map()
const counted = (engine) => (prompt) => {
  if (!prompt.startsWith('Verification probe')) served.set(prompt, [...(served.get(prompt) ?? []), engine])
  return answer(prompt)
}

const rssKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m)[1])
const threads = (pid) => readdirSync(`/proc/${pid}/task`).length

async function round (openai, tag) {
  const results = await Promise.all(Array.from({ length: CHATS }, async (_, i) => {
    const marker = `${tag}-${i}`
    const stream = await openai.chat.completions.create({ model: 'm', stream: true, messages: [{ role: 'user', content: marker }] })
    let text = ''
    for await (const c of stream) text += c.choices[0]?.delta?.content ?? ''
    return { marker, text }
  }))
  const wrong = results.filter((r) => r.text !== answer(r.marker).join(''))
  assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} of ${CHATS} answers lost, cut or mixed`)
}

describe('load', () => {
  test(`${CHATS} concurrent streamed chats, two rounds`, { timeout: 300000 }, async (t) => {
    const engines = [await startEngine('openai', { answer: counted(0) }), await startEngine('openai', { answer: counted(1) })]
    let mesh
    t.after(async () => { await mesh?.stop(); await Promise.all(engines.map((e) => e.close())) })
    mesh = await startMesh(engines, { provider: { args: ['--max-concurrency', '128'] } })

    const openai = new OpenAI({ baseURL: `${mesh.gateway.url}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 120000 })
    const pids = [mesh.gateway.agent.pid, ...mesh.providers.map((p) => p.agent.pid)]
    await round(openai, 'warm')
    const warm = pids.map((pid) => ({ rss: rssKiB(pid), threads: threads(pid) }))
    await round(openai, 'load')
    const loaded = pids.map((pid) => ({ rss: rssKiB(pid), threads: threads(pid) }))

    assert.equal(served.size, 2 * CHATS)
    const twice = [...served].filter(([, by]) => by.length !== 1)
    assert.deepEqual(twice.slice(0, 5), [], `${twice.length} requests reached an engine more than once`)
    const byEngine = [0, 1].map((e) => [...served.values()].filter((by) => by[0] === e).length)
    assert.ok(byEngine.every((n) => n > 0), `one provider took every chat: ${byEngine}`)
    for (const [i, role] of ['gateway', 'provider 1', 'provider 2'].entries()) {
      assert.ok(loaded[i].threads <= warm[i].threads, `${role}: ${warm[i].threads} threads after warm-up, ${loaded[i].threads} after`)
      // Flat: the second round may reuse what the first allocated, not add to it
      // (10% or 4 MiB of allocator slack).
      const slack = Math.max(warm[i].rss * 0.1, 4096)
      assert.ok(loaded[i].rss <= warm[i].rss + slack, `${role}: RSS ${warm[i].rss} KiB after warm-up, ${loaded[i].rss} KiB after`)
    }
  })

  test('every worker generating: running streams get their pieces as they are made', { timeout: 120000 }, async (t) => {
    const PIECES = 10
    const GAP_MS = 400
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
    const prompts = []            // chat n (1-based) asked for prompts[n - 1]
    const sent = new Map()        // prompt -> when the engine sent each piece
    const engine = await startEngine('openai', {
      answer: (prompt) => { prompts.push(prompt); return Array.from({ length: PIECES }, (_, i) => `${prompt}:${i} `) },
      gate: async (i, n) => {
        if (i > 0) await sleep(GAP_MS)
        const prompt = prompts[n - 1]
        sent.set(prompt, [...(sent.get(prompt) ?? []), performance.now()])
      }
    })
    const mesh = await startMesh([engine], { provider: { args: ['--max-concurrency', '3'] } })
    t.after(async () => { await mesh.stop(); await engine.close() })
    const whole = (marker) => Array.from({ length: PIECES }, (_, i) => `${marker}:${i} `).join('')
    // The gateway finds the provider first.
    let warm = null
    let through = false
    for (let i = 0, end = Date.now() + 20000; !through && Date.now() < end; ++i) {
      warm = await streamChat(mesh.gateway.port, 'm', `warm-${i}`)
      through = warm.done && warm.text === whole(`warm-${i}`)
      if (!through) await sleep(250)
    }
    assert.ok(through, `no chat went through: ${warm?.error ?? warm?.status}`)

    // Three chats hold the three workers; two more wait for one.
    const firstAt = new Map()
    const markers = ['busy-0', 'busy-1', 'busy-2', 'more-0', 'more-1']
    const results = await Promise.all(markers.map((m) =>
      streamChat(mesh.gateway.port, 'm', m, { onFirstPiece: () => firstAt.set(m, performance.now()) })))
    for (const [i, m] of markers.entries()) {
      assert.equal(results[i].text, whole(m), `${m}: ${results[i].error ?? 'cut'}`)
      assert.ok(results[i].done, `${m} ended without [DONE]`)
      const engineSent = sent.get(m)
      assert.equal(engineSent?.length, PIECES, `${m} reached the engine ${engineSent ? 'partly' : 'never'}`)
      // Within a few polls of the engine's first piece: before its third.
      assert.ok(firstAt.get(m) < engineSent[2],
        `${m}: first piece ${(firstAt.get(m) - engineSent[0]).toFixed(0)} ms after the engine's, its third came after ${(engineSent[2] - engineSent[0]).toFixed(0)} ms`)
    }
  })
})
