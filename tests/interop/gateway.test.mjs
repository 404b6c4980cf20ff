// The gateway's HTTP face against the official client libraries (openai 6,
// @anthropic-ai/sdk), curl and raw sockets, with scripted network workers
// behind it (bin/gateway_fake_server) and hosted services faked on 127.0.0.1.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import net from 'node:net'
import OpenAI from 'openai'
import Anthropic from '@anthropic-ai/sdk'
import { startFakeGateway, startFakeEmbeddings, startFakeAnthropic } from './gateway/fakes.mjs'

const openai = (url, apiKey = 'unused') => new OpenAI({ baseURL: `${url}/v1`, apiKey, maxRetries: 0 })
const anthropic = (url, apiKey = 'unused') => new Anthropic({ baseURL: url, apiKey, maxRetries: 0 })
const chat = (content, extra = {}) => ({ model: 'm', messages: [{ role: 'user', content }], ...extra })

describe('openai client', () => {
  let gw, emb, byok
  before(async () => {
    emb = await startFakeEmbeddings()
    byok = await startFakeAnthropic()
    gw = await startFakeGateway(['--embedding-url', emb.url, '--embedding-model', 'text-embed', '--embedding-key', 'EMBKEY',
      '--anthropic-url', byok.url, '--anthropic-key', 'OPKEY', '--byok-anthropic-model', 'claude-x'])
  })
  after(async () => { await gw.stop(); await emb.close(); await byok.close() })

  test('models.list lists the alias first, then the served ids', async () => {
    const list = await openai(gw.url).models.list()
    assert.deepEqual(list.data.map((m) => m.id), ['velthorne/auto', 'm', 'tools'])
    assert.equal(list.data[0].owned_by, 'velthorne')
  })

  test('a non-streamed chat', async () => {
    const r = await openai(gw.url).chat.completions.create(chat('hi'))
    assert.equal(r.object, 'chat.completion')
    assert.equal(r.choices[0].message.content, 'Hello from m')
    assert.equal(r.choices[0].finish_reason, 'stop')
    assert.equal(r.usage.total_tokens, 10)
    assert.ok(r.velthorne.pipeline && r.velthorne.hops_ms)
  })

  test('a streamed chat: role chunk first, deltas, the final chunk with timing and usage', async () => {
    const stream = await openai(gw.url).chat.completions.create(chat('hi', { stream: true, stream_options: { include_usage: true } }))
    const chunks = []
    for await (const c of stream) chunks.push(c)
    assert.deepEqual(chunks[0].choices[0].delta, { role: 'assistant' })
    assert.equal(chunks.slice(1, -1).map((c) => c.choices[0].delta.content).join(''), 'Hello from m')
    const last = chunks.at(-1)
    assert.equal(last.choices[0].finish_reason, 'stop')
    assert.ok(last.velthorne)
    assert.equal(last.usage.total_tokens, last.usage.prompt_tokens + last.usage.completion_tokens)
    assert.equal(new Set(chunks.map((c) => c.id)).size, 1)
  })

  test('tool calls arrive whole in the last chunk', async () => {
    const r = await openai(gw.url).chat.completions.create({ ...chat('weather?'), model: 'tools' })
    assert.equal(r.choices[0].finish_reason, 'tool_calls')
    assert.equal(r.choices[0].message.tool_calls[0].function.name, 'get_weather')
    assert.deepEqual(JSON.parse(r.choices[0].message.tool_calls[0].function.arguments), { city: 'Paris' })
  })

  test('the stream helper assembles streamed tool calls, one and two', async () => {
    const tools = ['get_weather', 'get_time'].map((name) => ({ type: 'function', function: { name, parameters: { type: 'object' } } }))
    const cases = [
      ['tools', [{ id: 'call_1', name: 'get_weather', args: { city: 'Paris' } }]],
      ['tools-2', [{ id: 'call_1', name: 'get_weather', args: { city: 'Paris' } }, { id: 'call_2', name: 'get_time', args: { zone: 'CET' } }]]
    ]
    for (const [model, expected] of cases) {
      const stream = openai(gw.url).chat.completions.stream({ ...chat('weather and time?'), model, tools })
      const final = await stream.finalChatCompletion()
      assert.equal(final.choices[0].finish_reason, 'tool_calls', model)
      const calls = (final.choices[0].message.tool_calls ?? []).map((c) =>
        ({ id: c.id, type: c.type, name: c.function.name, args: JSON.parse(c.function.arguments) }))
      assert.deepEqual(calls, expected.map((c) => ({ ...c, type: 'function' })), model)
    }
  })

  test('embeddings through the embeddings back-end, renumbered in order', async () => {
    const r = await openai(gw.url).embeddings.create({ model: 'text-embed', input: ['ab', 'cde'], encoding_format: 'float' })
    assert.deepEqual(r.data.map((d) => d.index), [0, 1])
    assert.deepEqual(r.data.map((d) => d.embedding), [[2, 0.5], [3, 1.5]])
    assert.deepEqual(r.usage, { prompt_tokens: 4, total_tokens: 4 })
    const sent = emb.requests.at(-1)
    assert.equal(sent.url, '/v1/embeddings')
    assert.equal(sent.headers.authorization, 'Bearer EMBKEY')
  })

  test('embeddings with the client\'s defaults (base64 on the wire) give the same vectors', async () => {
    const client = openai(gw.url)
    const asFloats = await client.embeddings.create({ model: 'text-embed', input: ['ab', 'cde'], encoding_format: 'float' })
    const byDefault = await client.embeddings.create({ model: 'text-embed', input: ['ab', 'cde'] })
    assert.deepEqual(byDefault.data.map((d) => d.embedding), asFloats.data.map((d) => d.embedding))
    assert.deepEqual(byDefault.data.map((d) => d.embedding), [[2, 0.5], [3, 1.5]])
    // The service itself is asked for its default, floats, both times.
    assert.ok(emb.requests.slice(-2).every((q) => !('encoding_format' in JSON.parse(q.body))))
    await assert.rejects(client.embeddings.create({ model: 'text-embed', input: 'x', encoding_format: 'int8' }),
      (e) => e instanceof OpenAI.BadRequestError && e.error?.type === 'invalid_request_error' && /encoding_format/.test(e.error?.message))
  })

  test('bring-your-own-key chat: the operator key goes to the service, x-provider-api-key overrides it', async () => {
    const before = byok.requests.length
    const r = await openai(gw.url).chat.completions.create({ ...chat('hi'), model: 'claude-x' })
    assert.equal(r.choices[0].message.content, 'Bonjour le monde')
    assert.equal(byok.requests.at(-1).headers['x-api-key'], 'OPKEY')
    await openai(gw.url).chat.completions.create({ ...chat('hi'), model: 'claude-x' }, { headers: { 'x-provider-api-key': 'MINE' } })
    assert.equal(byok.requests.at(-1).headers['x-api-key'], 'MINE')
    assert.equal(byok.requests.length, before + 2)
    // The service got the key and nothing else did: the embeddings fake never saw it.
    assert.ok(emb.requests.every((q) => !JSON.stringify(q.headers).includes('OPKEY')))
  })

  test('503 from a model nobody serves is the client\'s server error', async () => {
    await assert.rejects(openai(gw.url).chat.completions.create({ ...chat('hi'), model: 'no-provider' }),
      (e) => e instanceof OpenAI.InternalServerError && e.status === 503 && e.error?.type === 'no_provider')
  })

  test('a streamed answer cut short ends with an error chunk, not a normal end', async () => {
    const stream = await openai(gw.url).chat.completions.create({ ...chat('hi'), model: 'truncate', stream: true })
    const chunks = []
    await assert.rejects(async () => { for await (const c of stream) chunks.push(c) },
      (e) => /gateway worker produced no result/.test(e.message))
    assert.equal(chunks.map((c) => c.choices[0].delta.content ?? '').join(''), 'cut ')
  })
})

describe('client errors', () => {
  test('401 without the key, 429 past the rate', async () => {
    const gw = await startFakeGateway(['--api-key', 'K', '--rate-limit-rps', '1', '--rate-limit-burst', '1'])
    try {
      await assert.rejects(openai(gw.url, 'wrong').models.list(), (e) => e instanceof OpenAI.AuthenticationError && e.status === 401)
      await openai(gw.url, 'K').models.list()
      await assert.rejects(openai(gw.url, 'K').models.list(), (e) => e instanceof OpenAI.RateLimitError &&
        e.headers.get('retry-after') === '1')
    } finally { await gw.stop() }
  })
})

describe('anthropic client', () => {
  let gw
  before(async () => { gw = await startFakeGateway(['--models', 'm,tools,truncate,slow-first']) })
  after(async () => { await gw.stop() })

  test('a non-streamed message', async () => {
    const m = await anthropic(gw.url).messages.create({ model: 'm', max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] })
    assert.equal(m.type, 'message')
    assert.deepEqual(m.content, [{ type: 'text', text: 'Hello from m' }])
    assert.equal(m.stop_reason, 'end_turn')
    assert.match(m.id, /^msg_\d+$/)
  })

  test('a streamed message: the six kinds of event in order', async () => {
    const stream = anthropic(gw.url).messages.stream({ model: 'm', max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] })
    const kinds = []
    for await (const ev of stream) kinds.push(ev.type)
    const final = await stream.finalMessage()
    assert.deepEqual([...new Set(kinds)], ['message_start', 'content_block_start', 'content_block_delta', 'content_block_stop', 'message_delta', 'message_stop'])
    assert.equal(final.content[0].text, 'Hello from m')
  })

  test('a streamed message\'s head arrives as soon as the request is admitted, before a slow first piece', async (t) => {
    const t0 = performance.now()
    const stream = await anthropic(gw.url).messages.create({ model: 'slow-first', max_tokens: 64, stream: true, messages: [{ role: 'user', content: 'hi' }] })
    const tHead = performance.now()  // the promise settles with the response head
    let tFirst
    const kinds = []
    for await (const ev of stream) { tFirst ??= performance.now(); kinds.push(ev.type) }
    const seen = `head after ${Math.round(tHead - t0)} ms, first event ${Math.round(tFirst - tHead)} ms after the head`
    t.diagnostic(seen)
    assert.ok(tFirst - tHead > tHead - t0, seen)
    assert.equal(kinds[0], 'message_start')
    assert.equal(kinds.at(-1), 'message_stop')
  })

  test('a streamed message cut short ends with an error event, not a normal end', async () => {
    const stream = anthropic(gw.url).messages.stream({ model: 'truncate', max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] })
    stream.on('error', () => {})  // the iteration below sees it
    const kinds = []
    await assert.rejects(async () => { for await (const ev of stream) kinds.push(ev.type) },
      (e) => /gateway worker produced no result/.test(e.message))
    assert.deepEqual(kinds, ['message_start', 'content_block_start', 'content_block_delta'])
  })

  test('a tool_use round trip', async () => {
    const client = anthropic(gw.url)
    const tools = [{ name: 'get_weather', description: 'weather', input_schema: { type: 'object', properties: { city: { type: 'string' } } } }]
    const first = await client.messages.create({ model: 'tools', max_tokens: 64, tools, messages: [{ role: 'user', content: 'weather in Paris?' }] })
    assert.equal(first.stop_reason, 'tool_use')
    const use = first.content.find((b) => b.type === 'tool_use')
    assert.deepEqual(use.input, { city: 'Paris' })
    const second = await client.messages.create({
      model: 'm',
      max_tokens: 64,
      tools,
      messages: [{ role: 'user', content: 'weather in Paris?' }, { role: 'assistant', content: first.content },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: 'sunny' }] }]
    })
    assert.equal(second.content[0].text, 'Hello from m')
  })

  test('/help is answered without any provider', async () => {
    const lone = await startFakeGateway(['--models', ''])
    try {
      const m = await anthropic(lone.url).messages.create({ model: 'claude-sonnet', max_tokens: 64, messages: [{ role: 'user', content: '/help' }] })
      assert.match(m.content[0].text, /^Velthorne gateway commands:/)
      assert.equal(m.model, 'claude-sonnet')
      assert.ok(!lone.proc.lines.some((l) => l.startsWith('worker ended')))
    } finally { await lone.stop() }
  })
})

describe('raw streams', () => {
  let gw
  before(async () => { gw = await startFakeGateway() })
  after(async () => { await gw.stop() })

  test('curl -N sees the events and [DONE] last', () => {
    const r = spawnSync('curl', ['-sN', '--max-time', '10', `${gw.url}/v1/chat/completions`, '-H', 'content-type: application/json',
      '-d', JSON.stringify({ ...chat('hi'), stream: true })], { encoding: 'utf8' })
    assert.equal(r.status, 0, r.stderr)
    const data = r.stdout.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6))
    assert.equal(data.at(-1), '[DONE]')
    assert.equal(JSON.parse(data[0]).choices[0].delta.role, 'assistant')
    assert.ok('velthorne' in JSON.parse(data.at(-2)))
  })

  test('a client that leaves mid-stream: the worker is let go and its permit comes back', async () => {
    const body = JSON.stringify({ ...chat('hi'), model: 'slow', stream: true })
    const sock = net.connect(gw.port, '127.0.0.1')
    await new Promise((resolve) => sock.once('connect', resolve))
    sock.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`)
    let seen = ''
    await new Promise((resolve) => sock.on('data', (d) => { seen += d; if (seen.includes('tick')) resolve() }))
    sock.destroy()
    const [, pieces] = await gw.proc.waitForLine(/^worker abandoned after (\d+) pieces$/)
    assert.ok(Number(pieces) < 200)
    await gw.proc.waitForLine(/^worker ended permits_free=512$/)
  })
})
