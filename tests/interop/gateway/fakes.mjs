// Stand-ins the gateway tests talk to: the in-process gateway with scripted
// network workers (bin/gateway_fake_server), and hosted services on
// 127.0.0.1 (an Anthropic Messages API and an OpenAI embeddings API).
import { programPath, startHttpServer, startProcess, writeSse } from '../lib/harness.mjs'

// The gateway with scripted workers; `args` are its flags (served models
// "m,tools" unless they say --models).
export async function startFakeGateway (args = []) {
  const models = args.includes('--models') ? [] : ['--models', 'm,tools']
  const proc = startProcess(programPath('gateway_fake_server'), [...models, ...args])
  const [, port] = await proc.waitForLine(/^listening (\d+)$/)
  return { proc, port: Number(port), url: `http://127.0.0.1:${port}`, stop: () => proc.stop() }
}

// An Anthropic Messages API that streams `pieces` and records every request.
export async function startFakeAnthropic (pieces = ['Bonjour', ' le monde']) {
  return startHttpServer((req, body, res) => {
    const events = [
      { event: 'message_start', data: { type: 'message_start', message: { usage: { input_tokens: 11, output_tokens: 1 } } } },
      ...pieces.map((text) => ({ event: 'content_block_delta', data: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } })),
      { event: 'message_delta', data: { type: 'message_delta', usage: { output_tokens: pieces.length } } },
      { event: 'message_stop', data: { type: 'message_stop' } }
    ]
    writeSse(res, events)
  })
}

// An OpenAI-compatible embeddings API answering with its data out of order.
export async function startFakeEmbeddings () {
  return startHttpServer((req, body, res) => {
    const { input } = JSON.parse(body)
    const data = input.map((t, i) => ({ object: 'embedding', index: i, embedding: [t.length, i + 0.5] })).reverse()
    res.writeHead(200, { 'content-type': 'application/json' })
    res.end(JSON.stringify({ object: 'list', data, usage: { prompt_tokens: 4, total_tokens: 4 } }))
  })
}
