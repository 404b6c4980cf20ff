// Stand-in inference engines on 127.0.0.1, one per kind the provider speaks
// to: each lists `models` in its own shape and answers a chat by streaming
// the pieces `answer(prompt)` gives (the last user message's text), one write
// per piece, in its own wire format. `gate(i, n)` (async) is awaited before
// piece i of chat n, so a test can stop a provider before or after output;
// `port` fixes the port (engine detection probes the usual ones).
import { startHttpServer } from '../../interop/lib/harness.mjs'

// 1x1 PNG: what the stand-in ComfyUI renders for every prompt.
export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')

export const engineKinds = ['ollama', 'openai', 'llama-cpp', 'exo', 'comfyui']

const lastUserText = (messages) => {
  const m = [...(messages ?? [])].reverse().find((x) => x.role === 'user')
  if (!m) return ''
  return typeof m.content === 'string' ? m.content : (m.content ?? []).map((p) => p.text ?? '').join('')
}

const json = (res, value, status = 200) => {
  res.writeHead(status, { 'content-type': 'application/json' })
  res.end(JSON.stringify(value))
}

async function streamOpenAi (res, model, pieces, gate) {
  res.writeHead(200, { 'content-type': 'text/event-stream' })
  for (const [i, text] of pieces.entries()) {
    await gate(i)
    res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta: i === 0 ? { role: 'assistant', content: text } : { content: text }, finish_reason: null }] })}\n\n`)
    await new Promise((resolve) => setImmediate(resolve))
  }
  res.write(`data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 5, completion_tokens: pieces.length, total_tokens: 5 + pieces.length } })}\n\n`)
  res.end('data: [DONE]\n\n')
}

async function streamOllama (res, model, pieces, gate) {
  res.writeHead(200, { 'content-type': 'application/x-ndjson' })
  for (const [i, text] of pieces.entries()) {
    await gate(i)
    res.write(JSON.stringify({ model, message: { role: 'assistant', content: text }, done: false }) + '\n')
    await new Promise((resolve) => setImmediate(resolve))
  }
  res.end(JSON.stringify({ model, message: { role: 'assistant', content: '' }, done: true, done_reason: 'stop', prompt_eval_count: 5, eval_count: pieces.length, eval_duration: 1000000, total_duration: 2000000 }) + '\n')
}

// { kind, url, port, requests, chats, close() }; `chats` counts chat calls.
export async function startEngine (kind, { models = ['m'], answer = (prompt) => ['Hel', 'lo', ` ${prompt}`], gate = async () => {}, port = 0 } = {}) {
  let chats = 0
  const histories = new Map()
  const engine = await startHttpServer(async (req, body, res) => {
    const url = req.url
    const parsed = body ? JSON.parse(body) : {}
    const chat = async (stream) => {
      const n = ++chats
      const pieces = answer(lastUserText(parsed.messages))
      return stream(res, parsed.model, pieces, (i) => gate(i, n))
    }
    switch (kind) {
      case 'ollama':
        if (url === '/api/tags') {
          return json(res, { models: models.map((name) => ({ name, model: name, size: 1000, details: { family: 'llama', parameter_size: '1B', quantization_level: 'Q4_0' } })) })
        }
        if (url === '/api/show') return json(res, { details: { family: 'llama', parameter_size: '1B', quantization_level: 'Q4_0' }, model_info: { 'llama.context_length': 4096 } })
        if (url === '/api/chat') return chat(streamOllama)
        break
      case 'openai':
      case 'llama-cpp':
      case 'exo':
        if (kind === 'llama-cpp' && url === '/props') return json(res, { model_path: `/models/${models[0]}.gguf`, chat_template: '' })
        if (kind === 'exo' && url === '/state') {
          return json(res, {
            instances: Object.fromEntries(models.map((m, i) => [`i${i}`, { v: { shardAssignments: { modelId: m, runnerToShard: { [`r${i}`]: {} } } } }])),
            runners: Object.fromEntries(models.map((m, i) => [`r${i}`, { RunnerReady: {} }]))
          })
        }
        if (url === '/v1/models') return json(res, { object: 'list', data: models.map((id) => ({ id, object: 'model' })) })
        if (url === '/v1/chat/completions') return chat(streamOpenAi)
        break
      case 'comfyui':
        if (url === '/object_info/CheckpointLoaderSimple') {
          return json(res, { CheckpointLoaderSimple: { input: { required: { ckpt_name: [models] } } } })
        }
        if (url === '/prompt') {
          const n = ++chats
          await gate(0, n)
          const id = `p${n}`
          histories.set(id, { outputs: { 9: { images: [{ filename: `${id}.png`, subfolder: '', type: 'output' }] } } })
          return json(res, { prompt_id: id, number: chats })
        }
        if (url.startsWith('/history/')) {
          const id = decodeURIComponent(url.slice('/history/'.length))
          return json(res, histories.has(id) ? { [id]: histories.get(id) } : {})
        }
        if (url.startsWith('/view')) {
          res.writeHead(200, { 'content-type': 'image/png' })
          return res.end(PNG)
        }
        break
    }
    json(res, { error: `no route ${url}` }, 404)
  }, { port })
  return { kind, ...engine, get chats () { return chats } }
}

// The text a ComfyUI answer carries for image `name`.
export const comfyImageText = (name) => `![${name}](data:image/png;base64,${PNG.toString('base64')})`
