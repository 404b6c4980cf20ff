// Runs inside a network namespace with only loopback (the caller makes it):
// a fake Anthropic Messages API, then `velthorne-agent serve` with an API
// key, a rate limit of 1/s and one bring-your-own-key model pointed at the
// fake; drives them over HTTP and prints one JSON line of what it saw.
import { mkdtempSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { programPath, startProcess } from '../lib/harness.mjs'
import { startFakeAnthropic } from './fakes.mjs'

const home = mkdtempSync(path.join(os.tmpdir(), 'vel-gw-'))
const fake = await startFakeAnthropic(['Hi', ' there'])
const agent = startProcess(programPath('velthorne-agent'), ['--identity', path.join(home, 'id.key'), 'serve',
  '--bind', '127.0.0.1:0', '--api-key', 'K', '--rate-limit-rps', '1', '--rate-limit-burst', '1',
  '--byok-anthropic-model', 'claude-x', '--anthropic-url', fake.url, '--anthropic-key', 'OPKEY'],
{ env: { ...process.env, HOME: home } })
const out = { lines: [] }
try {
  const [, port] = await agent.waitForLine(/gateway listening on http:\/\/127\.0\.0\.1:(\d+) \(auth: API key required on \/v1\/\*\)/)
  const base = `http://127.0.0.1:${port}`
  const get = async (p, headers = {}) => {
    const r = await fetch(base + p, { headers })
    return { status: r.status, retryAfter: r.headers.get('retry-after'), body: await r.text() }
  }
  const chat = async (headers) => {
    const r = await fetch(`${base}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...headers },
      body: JSON.stringify({ model: 'claude-x', messages: [{ role: 'user', content: 'hello' }] })
    })
    return { status: r.status, body: await r.json() }
  }
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  out.noHeader = await get('/v1/models')
  out.lowerBearer = await get('/v1/models', { authorization: 'bearer K' })
  out.xApiKey = await get('/v1/models', { 'x-api-key': 'K' })
  out.xApiKeyRightAfter = await get('/v1/models', { 'x-api-key': 'K' })
  out.bearerRightAfter = await get('/v1/models', { authorization: 'Bearer K' })
  out.health = await Promise.all([1, 2, 3, 4, 5].map(() => get('/health')))
  await pause(1100)
  out.byokOperator = await chat({ authorization: 'Bearer K' })
  out.keySeen1 = fake.requests.at(-1)?.headers['x-api-key']
  out.urlSeen = fake.requests.at(-1)?.url
  await pause(1100)
  out.byokOwn = await chat({ authorization: 'Bearer K', 'x-provider-api-key': 'MINE' })
  out.keySeen2 = fake.requests.at(-1)?.headers['x-api-key']
  out.fakeRequests = fake.requests.length
  out.metrics = (await get('/metrics')).body
} catch (e) {
  out.error = String(e?.stack ?? e)
} finally {
  await agent.stop()
  await fake.close()
  out.lines = agent.lines
}
console.log(JSON.stringify(out))
