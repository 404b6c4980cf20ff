// A peer that opens connections to a gateway's libp2p port without end, past
// every connection limit and past the gateway's open-file limit (1,024
// here, soft and hard): the gateway keeps its descriptors for its clients,
// so a chat, the model list and the status endpoint are answered while the
// flood goes on, none of them waiting for the flood's connections to reach
// their upgrade deadline (10 s: a request that needed one of their
// descriptors could not be answered sooner), and the accept loops do not
// spin on failed accepts. And a role raises its soft open-file limit to the
// hard one as it starts.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import net from 'node:net'
import { describe, test } from 'node:test'

import OpenAI from 'openai'

import { http, logTail, scratchHome, startGateway, startMesh } from './lib/agent.mjs'
import { startEngine } from './lib/engines.mjs'
import { chatOnceAdvertised } from './lib/roles.mjs'

const kUpgradeDeadlineMs = 10000
const kOpenFiles = 1024

// Keeps `count` TCP connections open to port, opening each again a moment
// after the other side closed it. Sends nothing: each is a connection that
// never finishes its handshake. { opened, stop() }
function flood (port, count) {
  const sockets = new Set()
  const flooding = { on: true, opened: 0 }
  const open = () => {
    if (!flooding.on) return
    const s = net.connect({ host: '127.0.0.1', port })
    sockets.add(s)
    s.on('connect', () => { flooding.opened++ })
    s.on('error', () => {})
    s.on('close', () => {
      sockets.delete(s)
      setTimeout(open, 500)
    })
  }
  for (let i = 0; i < count; i++) open()
  flooding.stop = () => {
    flooding.on = false
    for (const s of sockets) s.destroy()
  }
  return flooding
}

const chat = async (openai, content) => {
  try {
    const r = await openai.chat.completions.create({ model: 'm', messages: [{ role: 'user', content }] })
    return { text: r.choices[0].message.content, error: null }
  } catch (error) {
    return { text: null, error: String(error) }
  }
}

describe('connection flood', () => {
  test('a chat, the model list and the status endpoint are answered while a peer floods the libp2p port', async (t) => {
    const engine = await startEngine('openai', { answer: (prompt) => ['ans', 'wer ', prompt] })
    let mesh
    let hostile
    t.after(async () => { hostile?.stop(); await mesh?.stop(); await engine.close() })
    mesh = await startMesh([engine], { gateway: { openFiles: kOpenFiles } })
    const gateway = mesh.gateway
    const openai = new OpenAI({ baseURL: `${gateway.url}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 120000 })
    const before = await chatOnceAdvertised(() => chat(openai, 'before'))
    assert.equal(before.error, null, `${before.error}\n${logTail(gateway.agent)}`)
    assert.equal(before.text, 'answer before')

    const status = JSON.parse((await http(gateway.statusPort, '/status')).body)
    const tcp = status.network.listen_addrs.find((a) => /^\/ip4\/127\.0\.0\.1\/tcp\/\d+$/.test(a))
    const p2pPort = Number(tcp.split('/').pop())
    const acceptFailuresBefore = gateway.agent.lines.filter((l) => l.includes('accept failed')).length

    hostile = flood(p2pPort, 3 * kOpenFiles)
    // In place once more connections were made than the gateway may hold descriptors.
    for (let i = 0; i < 600 && hostile.opened < 2 * kOpenFiles; i++) await new Promise((resolve) => setTimeout(resolve, 50))
    assert.ok(hostile.opened >= 2 * kOpenFiles, `only ${hostile.opened} connections were made`)

    const start = Date.now()
    const during = await chat(openai, 'during')
    const models = await http(gateway.port, '/v1/models')
    const statusDuring = await http(gateway.statusPort, '/status')
    const took = Date.now() - start
    const stillFlooding = hostile.on
    hostile.stop()

    assert.ok(stillFlooding)
    assert.equal(during.error, null, `${during.error}\n${logTail(gateway.agent)}`)
    assert.equal(during.text, 'answer during')
    assert.equal(models.status, 200)
    assert.ok(JSON.parse(models.body).data.some((m) => m.id === 'm'))
    assert.equal(statusDuring.status, 200)
    assert.ok(took < kUpgradeDeadlineMs, `the answers took ${took} ms under the flood`)
    // Each accept loop says at most once that accepts fail, rather than once per try.
    const acceptFailures = gateway.agent.lines.filter((l) => l.includes('accept failed')).length - acceptFailuresBefore
    assert.ok(acceptFailures <= 3, `${acceptFailures} "accept failed" lines\n${logTail(gateway.agent)}`)

    // And it goes on serving once the flood ends.
    const after = await chat(openai, 'after')
    assert.equal(after.error, null, after.error)
    assert.equal(after.text, 'answer after')
  })

  test('a role raises its open-file limit to the hard limit', async (t) => {
    const home = scratchHome()
    let gateway
    t.after(async () => { await gateway?.agent.stop(); home.remove() })
    gateway = await startGateway(home.dir, { openFiles: `${kOpenFiles}:${4 * kOpenFiles}` })
    const line = readFileSync(`/proc/${gateway.agent.pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'))
    assert.deepEqual(line.split(/\s+/).slice(3, 5), [String(4 * kOpenFiles), String(4 * kOpenFiles)], line)
  })
})
