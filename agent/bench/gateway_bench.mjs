// Measures the gateway against fake upstreams on 127.0.0.1 (see gateway.sh).
// Node built-ins only; every process it starts is stopped by pid.
import { spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import http from 'node:http'
import { once } from 'node:events'

const [server, filter = ''] = process.argv.slice(2)
const wanted = (name) => !filter || new RegExp(filter).test(name)
const rows = []
const row = (name, ours, reference, unit, ratio) => rows.push({ name, ours, reference, unit, ratio })

// The fake Anthropic service: `pieces` text deltas per answer.
async function fakeService (pieces) {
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

async function startGateway (args) {
  const child = spawn(server, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  let buf = ''
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      buf += d
      const m = buf.match(/listening (\d+)/)
      if (m) resolve(Number(m[1]))
    })
    child.once('exit', () => reject(new Error('gateway_fake_server exited')))
  })
  child.stdout.on('data', () => {})
  return { child, port }
}

const agent1 = new http.Agent({ keepAlive: true, maxSockets: 1 })

function request (port, path, body, { agent = agent1, firstByte = false } = {}) {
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

const p50 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)] }

async function byok () {
  const svc = await fakeService(4)
  const gw = await startGateway(['--anthropic-url', `http://127.0.0.1:${svc.port}`, '--anthropic-key', 'k', '--byok-anthropic-model', 'claude-x'])
  const direct = JSON.stringify({ model: 'claude-x', max_tokens: 64, stream: true, messages: [{ role: 'user', content: 'hi' }] })
  const viaBuffered = JSON.stringify({ model: 'claude-x', messages: [{ role: 'user', content: 'hi' }] })
  const viaStream = JSON.stringify({ model: 'claude-x', stream: true, messages: [{ role: 'user', content: 'hi' }] })
  const n = 400
  const d = []; const g = []; const df = []; const gf = []
  for (let i = 0; i < 50; ++i) { await request(svc.port, '/v1/messages', direct); await request(gw.port, '/v1/chat/completions', viaBuffered) }
  for (let i = 0; i < n; ++i) {
    const a = await request(svc.port, '/v1/messages', direct)
    const b = await request(gw.port, '/v1/chat/completions', viaBuffered)
    if (b.status !== 200) throw new Error(`gateway answered ${b.status}: ${b.body}`)
    d.push(a.total); g.push(b.total)
    const c = await request(gw.port, '/v1/chat/completions', viaStream)
    df.push(a.first); gf.push(c.first)
  }
  gw.child.kill('SIGKILL')
  svc.srv.close()
  const dp = p50(d); const gp = p50(g); const added = gp - dp
  row('gateway_byok/p50_latency_ms', gp, dp, 'ms', dp / gp)
  row('gateway_byok/p50_added_ms_vs_0.5ms_budget', added, 0.5, 'ms', 0.5 / Math.max(added, 1e-6))
  const dfp = p50(df); const gfp = p50(gf); const addedFirst = gfp - dfp
  row('gateway_byok/first_sse_byte_ms', gfp, dfp, 'ms', dfp / gfp)
  row('gateway_byok/first_byte_added_ms_vs_1ms_budget', addedFirst, 1, 'ms', 1 / Math.max(addedFirst, 1e-6))
}

function rssKiB (pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)
  return m ? Number(m[1]) : 0
}

async function concurrent () {
  const pieces = 40
  const gw = await startGateway(['--models', 'm'])
  const rssStart = rssKiB(gw.child.pid)
  const many = new http.Agent({ keepAlive: true, maxSockets: 1000 })
  const body = JSON.stringify({ model: `pieces-${pieces}`, stream: true, messages: [{ role: 'user', content: 'hi' }] })
  const expected = Array.from({ length: pieces }, (_, i) => `tok${i} `).join('')
  const check = (r) => {
    if (r.status !== 200) return false
    const data = r.body.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6))
    if (data.at(-1) !== '[DONE]') return false
    const chunks = data.slice(0, -1).map((x) => JSON.parse(x))
    const ids = new Set(chunks.map((c) => c.id))
    const text = chunks.map((c) => c.choices[0].delta.content ?? '').join('')
    return ids.size === 1 && text === expected && chunks.at(-1).choices[0].finish_reason === 'stop'
  }
  // Warm-up: the first 50 streams.
  await Promise.all(Array.from({ length: 50 }, () => request(gw.port, '/v1/chat/completions', body, { agent: many })))
  const rss50 = rssKiB(gw.child.pid)
  let ok = 0
  let rssRound1 = 0
  const rounds = 4
  const t0 = process.hrtime.bigint()
  for (let r = 0; r < rounds; ++r) {
    const results = await Promise.all(Array.from({ length: 500 }, () => request(gw.port, '/v1/chat/completions', body, { agent: many })))
    ok += results.filter(check).length
    if (r === 0) rssRound1 = rssKiB(gw.child.pid)
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9
  const rssEnd = rssKiB(gw.child.pid)
  gw.child.kill('SIGKILL')
  // The same 500 streams from the fake service directly, for the rate.
  const svc = await fakeService(pieces)
  const direct = JSON.stringify({ model: 'x', stream: true, messages: [] })
  const t1 = process.hrtime.bigint()
  for (let r = 0; r < rounds; ++r) await Promise.all(Array.from({ length: 500 }, () => request(svc.port, '/v1/messages', direct, { agent: many })))
  const directSecs = Number(process.hrtime.bigint() - t1) / 1e9
  svc.srv.close()
  many.destroy()
  row('gateway_streams_500/answers_whole_and_unmixed', ok, rounds * 500, 'streams', ok / (rounds * 500))
  row('gateway_streams_500/rss_kib_after_50_vs_idle_start', rss50, rssStart, 'KiB', rssStart / rss50)
  // Flat: what 500 at once need is taken by the first round and reused by the next three.
  row('gateway_streams_500/rss_kib_end_vs_first_500', rssEnd, rssRound1, 'KiB', rssRound1 / rssEnd)
  row('gateway_streams_500/requests_per_s', (rounds * 500) / secs, (rounds * 500) / directSecs, 'req/s', directSecs / secs)
}

if (wanted('gateway_byok')) await byok()
if (wanted('gateway_streams_500')) await concurrent()
agent1.destroy()
for (const r of rows) console.log(JSON.stringify(r))
