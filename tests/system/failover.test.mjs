// Failover with two providers of one model behind one gateway: a provider
// killed (SIGKILL) before any output leaves the answer to the other one; a
// provider killed after output leaves the client its partial text and an
// error, and no second provider is asked (text already reached the client).
// Either way the kill is noticed through the polls that fail (six of them,
// 2 s apart), long before a stream without progress would stall (120 s;
// stall.test.mjs).
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'

import OpenAI from 'openai'

import { eventually, logTail, startMesh, streamChat } from './lib/agent.mjs'
import { startEngine } from './lib/engines.mjs'

// Two engines answering "<tag>-a", "<tag>-b", "<tag>-c"; the first chat to
// reach either one stops before piece `stopAt` until release() is called.
async function twoEngines (stopAt) {
  let hit
  const first = new Promise((resolve) => { hit = resolve })
  let release
  const released = new Promise((resolve) => { release = resolve })
  let chosen = null
  const engines = []
  for (const tag of ['one', 'two']) {
    const engine = await startEngine('openai', {
      answer: () => [`${tag}-a`, `${tag}-b`, `${tag}-c`],
      gate: async (i, n) => {
        if (i !== stopAt || n !== 1 || (chosen && chosen !== engine)) return
        if (!chosen) {
          chosen = engine
          hit(engine)
        }
        await released
      }
    })
    engines.push(engine)
  }
  return { engines, first, release, close: () => Promise.all(engines.map((e) => e.close())) }
}

// What a stream poll to a killed provider ends with, and a bound on how long
// after the kill that comes: six failed polls, 2 s apart, each after the
// node's dial to the dead peer has failed (direct, then by relay: some
// seconds here), end well before a stall would (120 s without progress).
const pollsDropped = /stream poll dropped past retry budget/
const noticedWithinSecs = 100

// The gateway's WARN for the killed provider's attempt, once it is there.
async function attemptFailedLine (gateway) {
  const found = await eventually(() => gateway.agent.lines.find((l) => l.includes('provider attempt failed') && pollsDropped.test(l)), 5000)
  return found ?? `none in:\n${logTail(gateway.agent)}`
}

const client = (mesh) => new OpenAI({ baseURL: `${mesh.gateway.url}/v1`, apiKey: 'unused', maxRetries: 0 })

describe('failover', () => {
  test('a provider killed before any output: the other one answers', async (t) => {
    const rig = await twoEngines(0)
    let mesh
    t.after(async () => { rig.release(); await mesh?.stop(); await rig.close() })
    mesh = await startMesh(rig.engines)

    const answer = streamChat(client(mesh))
    const victim = await rig.first
    const survivor = rig.engines.find((e) => e !== victim)
    const victimProvider = mesh.providers[rig.engines.indexOf(victim)]
    process.kill(victimProvider.agent.pid, 'SIGKILL')
    const killed = Date.now()
    await victimProvider.agent.exit
    rig.release()

    const { text, error } = await answer
    const waited = (Date.now() - killed) / 1000
    assert.equal(error, null, String(error))
    const tag = survivor === rig.engines[0] ? 'one' : 'two'
    assert.equal(text, `${tag}-a${tag}-b${tag}-c`)
    assert.equal(survivor.chats, 1)
    t.diagnostic(`answered ${waited} s after the kill`)
    assert.ok(waited < noticedWithinSecs, `the other provider answered ${waited} s after the kill`)
    assert.match(await attemptFailedLine(mesh.gateway), pollsDropped)
  })

  test('a provider killed after output: partial text and an error, no second provider', async (t) => {
    const rig = await twoEngines(1)
    let mesh
    t.after(async () => { rig.release(); await mesh?.stop(); await rig.close() })
    mesh = await startMesh(rig.engines)

    let sawFirst
    const firstText = new Promise((resolve) => { sawFirst = resolve })
    const answer = streamChat(client(mesh), (text) => sawFirst(text))
    const victim = await rig.first
    const tag = victim === rig.engines[0] ? 'one' : 'two'
    assert.equal(await firstText, `${tag}-a`)
    const victimProvider = mesh.providers[rig.engines.indexOf(victim)]
    process.kill(victimProvider.agent.pid, 'SIGKILL')
    const killed = Date.now()
    await victimProvider.agent.exit

    const { text, error } = await answer
    const waited = (Date.now() - killed) / 1000
    assert.equal(text, `${tag}-a`)
    assert.ok(error, 'the stream ended as if complete')
    assert.match(String(error.message), pollsDropped)
    t.diagnostic(`the error came ${waited} s after the kill`)
    assert.ok(waited < noticedWithinSecs, `the error came ${waited} s after the kill`)
    assert.equal(rig.engines.find((e) => e !== victim).chats, 0, 'a second provider was asked after output')
  })
})
