// The whole path between two agents on loopback (see e2e.sh), one run:
//   e2e/ttft_ms                          time to the first piece of a streamed
//                                        chat: client -> serve (B) -> node ->
//                                        provide (A) -> fake engine, against
//                                        the engine called directly (p50)
//   e2e/ttft_added_beyond_first_poll_ms  what the path adds beyond its first
//                                        50 ms poll, against a 5 ms budget
//   e2e/pieces_per_s_16x200              16 chats at once, the engine at 200
//                                        pieces/s each: pieces/s through the
//                                        path against the engine directly
//   e2e/16x200_answers_whole             answers whole and in order (of 16)
//   e2e/threads_{provide,serve}_16x200   most threads seen while the 16 run
//                                        against the same process idle (a
//                                        thread per poll would show here)
//   e2e_byok/...                         B's BYOK path against the fake
//                                        service directly (p50, first SSE
//                                        byte, each against its budget)
//   e2e/idle_rss_{provide,serve}_kib     resident memory after start-up,
//                                        against 30 MiB
// Rows that need a chat through A are left out, with the reason on standard
// error, while the path does not answer. Every process is stopped by pid.
import { providerUp, scratchHome, startAgent as startRole } from '../../tests/system/lib/agent.mjs'
import { pacedPieces, startPacedEngine, streamChat } from '../../tests/system/lib/paced_engine.mjs'
import { agent1, byokRows, fakeService, p50, rssKiB, threadCount } from './lib.mjs'

const filter = process.argv[2] ?? ''
const wanted = (name) => !filter || new RegExp(filter).test(name)
const rows = []
const row = (name, ours, reference, unit, ratio) => { if (wanted(name)) rows.push({ name, ours, reference, unit, ratio }) }
const say = (line) => process.stderr.write(`e2e bench: ${line}\n`)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

const PIECES = 200
const INTERVAL_MS = 5  // 200 pieces/s per chat
const CHATS = 16
const FIRST_POLL_MS = 50
const RSS_LIMIT_KIB = 30 * 1024

const homes = []
const started = []
const startAgent = (args) => {
  const home = scratchHome()
  homes.push(home)
  const p = startRole(home.dir, ['--identity', `${home.dir}/id.key`, '--listen', '/ip4/127.0.0.1/tcp/0', ...args])
  started.push(p)
  return p
}
const whole = (r, marker) => r.status === 200 && r.done && r.text === pacedPieces(marker, PIECES).join('')

async function main () {
  const engine = await startPacedEngine({ pieces: PIECES, intervalMs: INTERVAL_MS })
  const svc = await fakeService(4)
  try {
    // 16 generations at once, each holding a worker of the provider's pool
    // for its whole length, with room left for the polls: with the default 8
    // workers half the chats would wait for the other half.
    const a = startAgent(['--status-bind', '127.0.0.1:0', 'provide', '--engine-kind', 'openai', '--engine', engine.url,
      '--max-concurrency', String(2 * CHATS)])
    const [, aId] = await a.waitForLine(/^velthorne-agent: node up — libp2p=(\w+) /)
    const why = await providerUp(a, 'provide').then(() => null, (err) => err.message.split('\n')[0])
    let bootstrap = []
    if (why) {
      say(`provide did not come up (${why}): its rows and the path's are left out`)
    } else {
      const statusPort = Number((await a.waitForLine(/status endpoint at http:\/\/127\.0\.0\.1:(\d+)\//))[1])
      const status = await (await fetch(`http://127.0.0.1:${statusPort}/status`)).json()
      const tcp = status.network.listen_addrs.find((x) => x.startsWith('/ip4/127.0.0.1/tcp/'))
      bootstrap = ['--bootstrap', `${tcp}/p2p/${aId}`]
    }
    const b = startAgent([...bootstrap, 'serve', '--bind', '127.0.0.1:0', '--anthropic-url', `http://127.0.0.1:${svc.port}`,
      '--anthropic-key', 'k', '--byok-anthropic-model', 'claude-x'])
    const gw = Number((await b.waitForLine(/^velthorne-agent: gateway listening on http:\/\/127\.0\.0\.1:(\d+) /))[1])

    // Idle: both up, nothing asked yet.
    await sleep(2000)
    row('e2e/idle_rss_serve_kib_vs_30MiB', rssKiB(b.pid), RSS_LIMIT_KIB, 'KiB', RSS_LIMIT_KIB / rssKiB(b.pid))
    if (!why) row('e2e/idle_rss_provide_kib_vs_30MiB', rssKiB(a.pid), RSS_LIMIT_KIB, 'KiB', RSS_LIMIT_KIB / rssKiB(a.pid))

    if (wanted('e2e_byok')) rows.push(...await byokRows('e2e_byok', gw, svc.port))
    if (why) return

    // The first chat waits for discovery.
    let first
    let answered = false
    for (let i = 0, end = Date.now() + 20000; !answered && Date.now() < end; ++i) {
      first = await streamChat(gw, 'm', `warm-${i}`)
      answered = whole(first, `warm-${i}`)
      if (!answered) await sleep(250)
    }
    if (!answered) {
      say(`no chat went through the path (${first?.error ?? `status ${first?.status}`}): its rows are left out`)
      return
    }

    // Time to first piece, alternating sides.
    const via = []; const direct = []
    for (let i = 0; i < 10; ++i) {
      via.push((await streamChat(gw, 'm', `ttft-${i}`, { agent: agent1 })).firstPieceMs)
      direct.push((await streamChat(engine.port, 'm', `ttft-${i}`, { agent: agent1 })).firstPieceMs)
    }
    const v = p50(via); const d = p50(direct); const added = v - d - FIRST_POLL_MS
    row('e2e/ttft_ms', v, d, 'ms', d / v)
    row('e2e/ttft_added_beyond_first_poll_ms_vs_5ms_budget', added, 5, 'ms', 5 / Math.max(added, 1e-6))

    // 16 chats at once, threads sampled while they run.
    const idle = { a: threadCount(a.pid), b: threadCount(b.pid) }
    const most = { ...idle }
    const sampler = setInterval(() => {
      most.a = Math.max(most.a, threadCount(a.pid))
      most.b = Math.max(most.b, threadCount(b.pid))
    }, 20)
    const burst = async (port, tag) => {
      const t0 = performance.now()
      const rs = await Promise.all(Array.from({ length: CHATS }, (_, i) => streamChat(port, 'm', `${tag}-${i}`)))
      return { secs: (performance.now() - t0) / 1000, whole: rs.filter((r, i) => whole(r, `${tag}-${i}`)).length }
    }
    const ours = await burst(gw, 'via')
    clearInterval(sampler)
    const ref = await burst(engine.port, 'direct')
    const rate = (x) => (CHATS * PIECES) / x.secs
    row('e2e/pieces_per_s_16x200', rate(ours), rate(ref), 'pieces/s', rate(ours) / rate(ref))
    row('e2e/16x200_answers_whole', ours.whole, CHATS, 'answers', ours.whole / CHATS)
    row('e2e/threads_provide_16x200_vs_idle', most.a, idle.a, 'threads', idle.a / most.a)
    row('e2e/threads_serve_16x200_vs_idle', most.b, idle.b, 'threads', idle.b / most.b)
  } finally {
    for (const p of started) await p.stop()
    await engine.close()
    svc.srv.close()
    agent1.destroy()
    for (const h of homes) h.remove()
  }
}

await main()
for (const r of rows) console.log(JSON.stringify(r))
