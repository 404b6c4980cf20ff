// Measures the gateway against fake upstreams on 127.0.0.1 (see gateway.sh).
// Node built-ins only; every process it starts is stopped by pid.
import { spawn } from 'node:child_process'
import http from 'node:http'
import { agent1, byokRows, fakeService, request, rssKiB } from './lib.mjs'

const [server, filter = ''] = process.argv.slice(2)
const wanted = (name) => !filter || new RegExp(filter).test(name)
const rows = []
const row = (name, ours, reference, unit, ratio) => rows.push({ name, ours, reference, unit, ratio })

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

async function byok () {
  const svc = await fakeService(4)
  const gw = await startGateway(['--anthropic-url', `http://127.0.0.1:${svc.port}`, '--anthropic-key', 'k', '--byok-anthropic-model', 'claude-x'])
  const measured = await byokRows('gateway_byok', gw.port, svc.port)
  gw.child.kill('SIGKILL')
  svc.srv.close()
  rows.push(...measured)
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
