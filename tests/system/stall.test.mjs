// A provider whose engine stalls ends the stream with the stall error at the
// stall deadline: twice 120 s, because the request runs once more after a
// failure that showed the client nothing. (A file of its own: at four
// minutes it would bound the suite's time behind the failover tests.)
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'

import OpenAI from 'openai'

import { startMesh, streamChat } from './lib/agent.mjs'
import { startEngine } from './lib/engines.mjs'

describe('stall', () => {
  // Nothing arrives, so the stream stalls after 120 s without progress; no
  // text reached the client, so the request forgets what discovery found
  // and runs once more, and that second stream to the same provider stalls
  // too. The client sees the stall error after two stall windows.
  test('a stalled engine ends the stream with the stall error at its deadline', {
    timeout: 330000
  }, async (t) => {
    const engine = await startEngine('openai', { gate: () => new Promise(() => {}) })
    let mesh
    t.after(async () => { await mesh?.stop(); await engine.close() })
    mesh = await startMesh([engine])

    const started = Date.now()
    const { text, error } = await streamChat(new OpenAI({ baseURL: `${mesh.gateway.url}/v1`, apiKey: 'unused', maxRetries: 0 }))
    const waited = (Date.now() - started) / 1000
    assert.equal(text, '')
    assert.ok(error, 'a stalled stream ended without an error')
    assert.match(String(error.message), /stream stalled \(no progress before deadline\)/)
    // Each pass gives up after 120 s without progress, not before.
    assert.ok(waited >= 239 && waited < 300, `stalled for ${waited} s`)
    assert.equal(engine.chats, 2, 'the fresh lookup asks the provider once more')
  })
})
