// The end of a streamed answer under load (see stream_end.sh), one run:
//   stream_end_500/last_piece_to_done_p50_ms_vs_piece_gap
//   stream_end_500/last_piece_to_done_p99_ms_vs_2x_piece_gap
//       500 streamed chats at once through one gateway to one provider whose
//       fake engine sends 20 pieces 200 ms apart: the time from an answer's
//       last text piece to its [DONE] at the client (p50, p99), beside the
//       same run's median time between two pieces that arrived apart (the
//       path's own pace: pieces that came in one read are not a gap). The
//       target is p99 at most twice that gap: the end of an answer must not
//       wait behind the gateway's bookkeeping.
//   stream_end_500/answers_whole   answers whole, in order, ended by [DONE]
// Every process is stopped by pid.
import { scratchHome, startGateway, startProvider } from '../../tests/system/lib/agent.mjs'
import { pacedPieces, startPacedEngine } from '../../tests/system/lib/paced_engine.mjs'
import { quantile, timedStreamChat } from './lib.mjs'

const filter = process.argv[2] ?? ''
const wanted = (name) => !filter || new RegExp(filter).test(name)
const rows = []
const row = (name, ours, reference, unit, ratio) => { if (wanted(name)) rows.push({ name, ours, reference, unit, ratio }) }
const say = (line) => process.stderr.write(`stream end bench: ${line}\n`)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

const CHATS = 500
const PIECES = 20
const INTERVAL_MS = 200

const homes = []
const started = []
const home = () => {
  const h = scratchHome()
  homes.push(h)
  return h.dir
}
const whole = (r, marker) => r.status === 200 && r.doneAt !== null && !r.error && r.text === pacedPieces(marker, PIECES).join('')

async function main () {
  if (!wanted('stream_end_500')) return
  const engine = await startPacedEngine({ pieces: PIECES, intervalMs: INTERVAL_MS })
  try {
    // The provider runs as many generations as one consumer may keep open
    // on it (128 streams); the chats beyond wait for room. Both keep their
    // ledgers in files.
    const a = await startProvider(home(), { kind: 'openai', url: engine.url }, { args: ['--max-concurrency', '128'] })
    started.push(a.agent)
    if (a.gap) {
      say(`provide did not come up (${a.gap}): no rows`)
      return
    }
    const b = await startGateway(home(), { nodeArgs: ['--bootstrap', a.addr] })
    started.push(b.agent)
    const gw = b.port

    // The first chat waits for discovery.
    let answered = false
    for (let i = 0, end = Date.now() + 30000; !answered && Date.now() < end; ++i) {
      answered = whole(await timedStreamChat(gw, 'm', `warm-${i}`), `warm-${i}`)
      if (!answered) await sleep(250)
    }
    if (!answered) {
      say('no chat went through the path: no rows')
      return
    }

    const rs = await Promise.all(Array.from({ length: CHATS }, (_, i) => timedStreamChat(gw, 'm', `c-${i}`)))
    const ok = rs.filter((r, i) => whole(r, `c-${i}`))
    const tails = ok.map((r) => r.doneAt - r.pieces.at(-1).at)
    const gaps = []
    for (const r of ok) {
      for (let k = 1; k < r.pieces.length; ++k) {
        const g = r.pieces[k].at - r.pieces[k - 1].at
        if (g > 0) gaps.push(g)
      }
    }
    row('stream_end_500/answers_whole', ok.length, CHATS, 'answers', ok.length / CHATS)
    if (ok.length === 0 || gaps.length === 0) {
      say(`${ok.length} whole answers, ${gaps.length} gaps: no timing rows`)
      return
    }
    const gap = quantile(gaps, 0.5)
    const p50 = quantile(tails, 0.5)
    const p99 = quantile(tails, 0.99)
    const safe = (x) => Math.max(x, 1e-3)
    row('stream_end_500/last_piece_to_done_p50_ms_vs_piece_gap', p50, gap, 'ms', gap / safe(p50))
    row('stream_end_500/last_piece_to_done_p99_ms_vs_2x_piece_gap', p99, 2 * gap, 'ms', (2 * gap) / safe(p99))
    say(`${ok.length}/${CHATS} whole; piece gap p50 ${gap.toFixed(1)} ms over ${gaps.length} gaps; ` +
      `last piece to [DONE] p50 ${p50.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms, max ${Math.max(...tails).toFixed(1)} ms`)
  } finally {
    for (const p of started) await p.stop()
    await engine.close()
    for (const h of homes) h.remove()
  }
}

await main()
for (const r of rows) console.log(JSON.stringify(r))
