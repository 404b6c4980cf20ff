// Proves the interop harness itself: js-libp2p peers talk to each other on
// loopback, the LLM client libraries complete requests against a local
// server, and child processes are started and stopped by pid. Later suites
// copy these patterns.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'

import Anthropic from '@anthropic-ai/sdk'
import { noise } from '@chainsafe/libp2p-noise'
import { quic } from '@chainsafe/libp2p-quic'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'
import OpenAI from 'openai'

import { startHttpServer, startProcess, writeSse } from './lib/harness.mjs'
import { pingService } from './lib/ping.mjs'

function makeNode () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: pingService() }
  })
}

describe('js-libp2p peers over TCP + Noise + Yamux', () => {
  let a
  let b

  before(async () => {
    [a, b] = await Promise.all([makeNode(), makeNode()])
  })
  after(async () => {
    await Promise.all([a?.stop(), b?.stop()])
  })

  test('connect, identify and ping both ways', async () => {
    const identified = new Promise((resolve) => {
      a.addEventListener('peer:identify', (evt) => {
        if (evt.detail.peerId.equals(b.peerId)) resolve(evt.detail)
      })
    })
    const addr = b.getMultiaddrs().find((ma) => ma.toString().startsWith('/ip4/127.0.0.1/tcp/'))
    assert.ok(addr, `b listens on loopback: ${b.getMultiaddrs()}`)

    const conn = await a.dial(addr)
    assert.ok(conn.remotePeer.equals(b.peerId))
    assert.equal(conn.encryption, '/noise')
    assert.equal(conn.multiplexer, '/yamux/1.0.0')

    const info = await identified
    assert.ok(info.protocols.includes('/ipfs/ping/1.0.0'), `protocols: ${info.protocols}`)
    assert.ok(info.protocols.includes('/ipfs/id/1.0.0'), `protocols: ${info.protocols}`)
    assert.match(info.agentVersion, /libp2p/)
    // identify lists listen addresses without the /p2p/<id> suffix dialled above
    const bare = addr.toString().replace(/\/p2p\/[^/]+$/, '')
    assert.deepEqual(info.listenAddrs.map(String), [bare])

    for (const [from, to] of [[a, b], [b, a]]) {
      const rtt = await from.services.ping.ping(to.peerId)
      assert.equal(typeof rtt, 'number')
      assert.ok(rtt >= 0)
    }
  })

  test('custom protocol stream: send, read to end, close', async () => {
    const protocol = '/velthorne-test/echo/1.0.0'
    await b.handle(protocol, async (stream) => {
      for await (const chunk of stream) {
        if (!stream.send(chunk.subarray())) await stream.onDrain()
      }
      await stream.close()
    })
    const stream = await a.dialProtocol(b.peerId, protocol)
    const message = new TextEncoder().encode('hello over yamux')
    if (!stream.send(message)) await stream.onDrain()
    await stream.close()
    const received = []
    for await (const chunk of stream) received.push(...chunk.subarray())
    assert.deepEqual(Uint8Array.from(received), message)
    await b.unhandle(protocol)
  })
})

// The QUIC transport ships a native module; this proves the pinned build
// loads and handshakes on this machine.
test('js-libp2p peers over QUIC (quic-v1) connect and ping', async () => {
  const make = () => createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
    transports: [quic()],
    services: { identify: identify(), ping: pingService() }
  })
  const [a, b] = await Promise.all([make(), make()])
  try {
    const addr = b.getMultiaddrs().find((ma) => ma.toString().includes('/quic-v1'))
    assert.ok(addr, `b listens on QUIC: ${b.getMultiaddrs()}`)
    const conn = await a.dial(addr)
    assert.ok(conn.remotePeer.equals(b.peerId))
    assert.match(conn.remoteAddr.toString(), /^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1/)
    assert.equal(typeof await a.services.ping.ping(b.peerId), 'number')
  } finally {
    await Promise.all([a.stop(), b.stop()])
  }
})

describe('LLM client libraries against a local server', () => {
  let server

  before(async () => {
    server = await startHttpServer((req, body, res) => {
      const json = body ? JSON.parse(body) : null
      if (req.method === 'POST' && req.url === '/v1/chat/completions') {
        if (json.stream) {
          const chunk = (delta, finish = null) => ({
            id: 'chatcmpl-test', object: 'chat.completion.chunk', created: 1, model: json.model,
            choices: [{ index: 0, delta, finish_reason: finish }]
          })
          return writeSse(res, [
            { data: chunk({ role: 'assistant', content: 'Hel' }) },
            { data: chunk({ content: 'lo' }) },
            { data: chunk({}, 'stop') },
            { data: '[DONE]' }
          ])
        }
        res.writeHead(200, { 'content-type': 'application/json' })
        return res.end(JSON.stringify({
          id: 'chatcmpl-test',
          object: 'chat.completion',
          created: 1,
          model: json.model,
          choices: [{
            index: 0,
            message: { role: 'assistant', content: `echo: ${json.messages.at(-1).content}` },
            finish_reason: 'stop'
          }],
          usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 }
        }))
      }
      if (req.method === 'POST' && req.url === '/v1/messages') {
        if (json.stream) {
          return writeSse(res, [
            {
              event: 'message_start',
              data: {
                type: 'message_start',
                message: {
                  id: 'msg_test', type: 'message', role: 'assistant', model: json.model, content: [],
                  stop_reason: null, stop_sequence: null, usage: { input_tokens: 3, output_tokens: 0 }
                }
              }
            },
            { event: 'content_block_start', data: { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } } },
            { event: 'content_block_delta', data: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Hel' } } },
            { event: 'content_block_delta', data: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'lo' } } },
            { event: 'content_block_stop', data: { type: 'content_block_stop', index: 0 } },
            { event: 'message_delta', data: { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 2 } } },
            { event: 'message_stop', data: { type: 'message_stop' } }
          ])
        }
        res.writeHead(200, { 'content-type': 'application/json' })
        return res.end(JSON.stringify({
          id: 'msg_test',
          type: 'message',
          role: 'assistant',
          model: json.model,
          content: [{ type: 'text', text: `echo: ${json.messages.at(-1).content}` }],
          stop_reason: 'end_turn',
          stop_sequence: null,
          usage: { input_tokens: 3, output_tokens: 2 }
        }))
      }
      res.writeHead(404, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ error: { type: 'not_found', message: `no route ${req.method} ${req.url}` } }))
    })
  })
  after(async () => {
    await server?.close()
  })

  test('openai: chat completion, plain and streamed', async () => {
    const client = new OpenAI({ baseURL: `${server.url}/v1`, apiKey: 'test-key-openai', maxRetries: 0 })
    const reply = await client.chat.completions.create({
      model: 'test-model',
      messages: [{ role: 'user', content: 'ping' }]
    })
    assert.equal(reply.choices[0].message.content, 'echo: ping')
    assert.equal(reply.usage.total_tokens, 5)
    const seen = server.requests.at(-1)
    assert.equal(seen.headers.authorization, 'Bearer test-key-openai')
    assert.deepEqual(JSON.parse(seen.body).messages, [{ role: 'user', content: 'ping' }])

    const stream = await client.chat.completions.create({
      model: 'test-model',
      messages: [{ role: 'user', content: 'ping' }],
      stream: true
    })
    let text = ''
    let finish = null
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? ''
      finish = chunk.choices[0]?.finish_reason ?? finish
    }
    assert.equal(text, 'Hello')
    assert.equal(finish, 'stop')
  })

  test('anthropic: message, plain and streamed', async () => {
    const client = new Anthropic({ baseURL: server.url, apiKey: 'test-key-anthropic', maxRetries: 0 })
    const reply = await client.messages.create({
      model: 'test-model',
      max_tokens: 16,
      messages: [{ role: 'user', content: 'ping' }]
    })
    assert.equal(reply.content[0].text, 'echo: ping')
    assert.equal(reply.stop_reason, 'end_turn')
    const seen = server.requests.at(-1)
    // 1.x sends the key as a bearer token (0.x used x-api-key).
    assert.equal(seen.headers.authorization, 'Bearer test-key-anthropic')
    assert.ok(seen.headers['anthropic-version'], 'client sends anthropic-version')
    assert.equal(JSON.parse(seen.body).max_tokens, 16)

    const stream = client.messages.stream({
      model: 'test-model',
      max_tokens: 16,
      messages: [{ role: 'user', content: 'ping' }]
    })
    let text = ''
    stream.on('text', (t) => { text += t })
    const final = await stream.finalMessage()
    assert.equal(text, 'Hello')
    assert.equal(final.content[0].text, 'Hello')
    assert.equal(final.stop_reason, 'end_turn')
  })

  test('error replies surface as typed API errors', async () => {
    const client = new OpenAI({ baseURL: `${server.url}/v1/missing`, apiKey: 'k', maxRetries: 0 })
    await assert.rejects(
      client.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'x' }] }),
      (err) => err instanceof OpenAI.NotFoundError && err.status === 404
    )
  })
})

describe('child processes', () => {
  test('start, wait for a line, stop by pid', async () => {
    // Stands in for one of our programs: prints where it listens, then waits.
    const script = `
      const s = require('node:net').createServer().listen(0, '127.0.0.1', () => {
        console.log('listening on 127.0.0.1:' + s.address().port)
      })`
    const proc = startProcess(process.execPath, ['-e', script])
    const [, port] = await proc.waitForLine(/listening on 127\.0\.0\.1:(\d+)/)
    assert.ok(Number(port) > 0)
    const { code, signal } = await proc.stop()
    assert.equal(signal, 'SIGTERM')
    assert.equal(code, null)
  })

  test('waitForLine rejects when the process exits first', async () => {
    const proc = startProcess(process.execPath, ['-e', 'console.error("boom"); process.exit(3)'])
    await assert.rejects(proc.waitForLine(/never printed/), /exited \(3\)[\s\S]*boom/)
    assert.equal((await proc.exit).code, 3)
  })
})
