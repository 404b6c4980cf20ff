// A stand-in OpenAI-compatible engine that streams its answer at a set pace:
// `pieces` text pieces, one every `intervalMs` (kept on a fixed schedule from
// the first, so a slow timer does not stretch the whole answer). Each piece
// carries the request's marker (the last user message), so an answer that
// reached the wrong client shows. Node built-ins only: the benchmarks use it
// too, outside the test suite's namespace check.
import { once } from 'node:events'
import { createServer, request } from 'node:http'

// The text the engine sends for `marker`, piece by piece.
export const pacedPieces = (marker, pieces) => Array.from({ length: pieces }, (_, i) => `${marker}:${i} `)

export async function startPacedEngine ({ models = ['m'], pieces = 10, intervalMs = 5 } = {}) {
  const timers = new Set()
  const server = createServer((req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      if (req.url === '/v1/models') {
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify({ object: 'list', data: models.map((id) => ({ id, object: 'model' })) }))
        return
      }
      if (req.url !== '/v1/chat/completions' || req.method !== 'POST') {
        res.writeHead(404, { 'content-type': 'application/json' })
        res.end('{}')
        return
      }
      let body = {}
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')) } catch {}
      const user = (body.messages ?? []).filter((m) => m.role === 'user').at(-1)
      const marker = typeof user?.content === 'string' ? user.content : 'x'
      const text = pacedPieces(marker, pieces)
      const id = `chatcmpl-${marker}`
      if (!body.stream) {
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end(JSON.stringify({
          id, object: 'chat.completion', model: body.model,
          choices: [{ index: 0, message: { role: 'assistant', content: text.join('') }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 1, completion_tokens: pieces, total_tokens: pieces + 1 }
        }))
        return
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' })
      const chunk = (delta, finish = null) => `data: ${JSON.stringify({
        id, object: 'chat.completion.chunk', model: body.model, choices: [{ index: 0, delta, finish_reason: finish }]
      })}\n\n`
      const start = performance.now()
      let i = 0
      const next = () => {
        if (res.destroyed) return
        res.write(chunk({ content: text[i] }))
        if (++i < text.length) {
          const t = setTimeout(() => { timers.delete(t); next() }, Math.max(0, start + i * intervalMs - performance.now()))
          timers.add(t)
          return
        }
        res.write(chunk({}, 'stop').replace('}\n\n', `,"usage":${JSON.stringify({ prompt_tokens: 1, completion_tokens: pieces, total_tokens: pieces + 1 })}}\n\n`))
        res.end('data: [DONE]\n\n')
      }
      next()
    })
  })
  server.keepAliveTimeout = 60000
  server.listen(0, '127.0.0.1')
  await once(server, 'listening')
  const { port } = server.address()
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      for (const t of timers) clearTimeout(t)
      server.closeAllConnections()
      server.close(() => resolve())
    })
  }
}

// Reads an OpenAI-style SSE answer as it arrives: resolves with
// { status, text, firstPieceMs, pieces, done, error } where firstPieceMs is
// the time from the request to the first content piece; `onFirstPiece` is
// called as that piece arrives.
export function streamChat (port, model, marker, { headers = {}, path = '/v1/chat/completions', agent = false, onFirstPiece } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now()
    const out = { status: 0, text: '', firstPieceMs: null, pieces: 0, done: false, error: null, raw: '' }
    const req = requestJson(port, path, { model, stream: true, messages: [{ role: 'user', content: marker }] }, headers, agent, (res) => {
      out.status = res.statusCode
      let partial = ''
      res.setEncoding('utf8')
      res.on('data', (d) => {
        out.raw += d
        partial += d
        const events = partial.split('\n\n')
        partial = events.pop()
        for (const ev of events) {
          const data = ev.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n')
          if (!data) continue
          if (data === '[DONE]') { out.done = true; continue }
          let j
          try { j = JSON.parse(data) } catch { continue }
          if (j.error) { out.error = j.error.message ?? JSON.stringify(j.error); continue }
          const piece = j.choices?.[0]?.delta?.content
          if (piece) {
            if (out.firstPieceMs === null) {
              out.firstPieceMs = performance.now() - t0
              onFirstPiece?.()
            }
            out.text += piece
            out.pieces++
          }
        }
      })
      // A server that dies mid-answer ends it with an error or a bare close.
      res.on('end', () => resolve(out))
      res.on('error', (e) => resolve({ ...out, error: out.error ?? String(e) }))
      res.on('close', () => resolve(out))
    })
    req.on('error', (e) => out.status ? resolve({ ...out, error: out.error ?? String(e) }) : reject(e))
  })
}

function requestJson (port, path, body, headers, agent, onResponse) {
  const req = request({ host: '127.0.0.1', port, path, method: 'POST', agent, headers: { 'content-type': 'application/json', ...headers } }, onResponse)
  req.end(JSON.stringify(body))
  return req
}
