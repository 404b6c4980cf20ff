// Pieces the gateway benchmarks share: a fake Anthropic service, one timed
// POST, the median, a process's resident memory and thread count.
import { readFileSync } from 'node:fs'
import http from 'node:http'
import { once } from 'node:events'

// The fake Anthropic service: `pieces` text deltas per answer.
export async function fakeService (pieces) {
  const events = [{ type: 'message_start', message: { usage: { input_tokens: 3 } } }]
  for (let i = 0; i < pieces; ++i) events.push({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: `t${i} ` } })
  events.push({ type: 'message_delta', usage: { output_tokens: pieces } }, { type: 'message_stop' })
  const body = events.map((e) => `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`).join('')
  const srv = http.createServer((req, res) => {
    req.resume()
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'text/event-stream' })
      res.end(body)
    })
  })
  srv.keepAliveTimeout = 60000
  srv.listen(0, '127.0.0.1')
  await once(srv, 'listening')
  return { srv, port: srv.address().port }
}

export const agent1 = new http.Agent({ keepAlive: true, maxSockets: 1 })

// One POST: { status, body, total, first } with the times in ms from the
// request to the end and to the first body byte.
export function request (port, path, body, { agent = agent1 } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint()
    let first = null
    const req = http.request({ host: '127.0.0.1', port, path, method: 'POST', agent, headers: { 'content-type': 'application/json', 'x-api-key': 'k', 'anthropic-version': '2023-06-01' } }, (res) => {
      const chunks = []
      res.on('data', (d) => { if (first === null) first = process.hrtime.bigint(); chunks.push(d) })
      res.on('end', () => {
        const t1 = process.hrtime.bigint()
        resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString(), total: Number(t1 - t0) / 1e6, first: Number((first ?? t1) - t0) / 1e6 })
      })
    })
    req.on('error', reject)
    req.end(body)
  })
}

export const p50 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)] }

const procStatus = (pid, field) => {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))
  return m ? Number(m[1]) : 0
}
export const rssKiB = (pid) => procStatus(pid, 'VmRSS')
export const threadCount = (pid) => procStatus(pid, 'Threads')

// A bring-your-own-key chat through the gateway on `gwPort` against the
// same request to the fake service on `svcPort` directly, one connection:
// p50 latency (non-streamed) and time to the first SSE byte (streamed),
// with the added time against its budget (0.5 ms and 1 ms). Rows named
// `${name}/...`.
export async function byokRows (name, gwPort, svcPort, n = 400) {
  const direct = JSON.stringify({ model: 'claude-x', max_tokens: 64, stream: true, messages: [{ role: 'user', content: 'hi' }] })
  const viaBuffered = JSON.stringify({ model: 'claude-x', messages: [{ role: 'user', content: 'hi' }] })
  const viaStream = JSON.stringify({ model: 'claude-x', stream: true, messages: [{ role: 'user', content: 'hi' }] })
  const d = []; const g = []; const df = []; const gf = []
  for (let i = 0; i < 50; ++i) { await request(svcPort, '/v1/messages', direct); await request(gwPort, '/v1/chat/completions', viaBuffered) }
  for (let i = 0; i < n; ++i) {
    const a = await request(svcPort, '/v1/messages', direct)
    const b = await request(gwPort, '/v1/chat/completions', viaBuffered)
    if (b.status !== 200) throw new Error(`gateway answered ${b.status}: ${b.body}`)
    d.push(a.total); g.push(b.total)
    const c = await request(gwPort, '/v1/chat/completions', viaStream)
    df.push(a.first); gf.push(c.first)
  }
  const dp = p50(d); const gp = p50(g); const added = gp - dp
  const dfp = p50(df); const gfp = p50(gf); const addedFirst = gfp - dfp
  const row = (what, ours, reference, unit, ratio) => ({ name: `${name}/${what}`, ours, reference, unit, ratio })
  return [
    row('p50_latency_ms', gp, dp, 'ms', dp / gp),
    row('p50_added_ms_vs_0.5ms_budget', added, 0.5, 'ms', 0.5 / Math.max(added, 1e-6)),
    row('first_sse_byte_ms', gfp, dfp, 'ms', dfp / gfp),
    row('first_byte_added_ms_vs_1ms_budget', addedFirst, 1, 'ms', 1 / Math.max(addedFirst, 1e-6))
  ]
}

// The value below which a share `q` (0..1) of `xs` lies.
export const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(q * s.length))]
}

// One streamed OpenAI-style chat through the gateway on `port`, with the
// instant (performance.now(), ms) each text piece and the final [DONE]
// arrived: { status, text, pieces: [{ at, text }], doneAt, error }.
export function timedStreamChat (port, model, marker, { agent = false } = {}) {
  return new Promise((resolve) => {
    const out = { status: 0, text: '', pieces: [], doneAt: null, error: null }
    const req = http.request({ host: '127.0.0.1', port, path: '/v1/chat/completions', method: 'POST', agent, headers: { 'content-type': 'application/json' } }, (res) => {
      out.status = res.statusCode
      let partial = ''
      res.setEncoding('utf8')
      res.on('data', (d) => {
        const at = performance.now()
        partial += d
        const events = partial.split('\n\n')
        partial = events.pop()
        for (const ev of events) {
          const data = ev.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n')
          if (!data) continue
          if (data === '[DONE]') { out.doneAt = at; continue }
          let j
          try { j = JSON.parse(data) } catch { continue }
          if (j.error) { out.error = j.error.message ?? JSON.stringify(j.error); continue }
          const piece = j.choices?.[0]?.delta?.content
          if (piece) { out.pieces.push({ at, text: piece }); out.text += piece }
        }
      })
      res.on('end', () => resolve(out))
      res.on('error', (e) => resolve({ ...out, error: out.error ?? String(e) }))
      res.on('close', () => resolve(out))
    })
    req.on('error', (e) => resolve({ ...out, error: String(e) }))
    req.end(JSON.stringify({ model, stream: true, messages: [{ role: 'user', content: marker }] }))
  })
}
