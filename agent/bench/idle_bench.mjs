// Two roles at rest (see idle.sh), each alone in its process:
//   idle/rss_{provide,serve}_kib_vs_20MiB   resident memory 2 s after the
//       role came up, nothing asked; ratio 20 MiB / ours
//   idle/threads_{provide,serve}_vs_node    threads the role holds, against
//       a bare node (event-loop-node) started the same way; ratio node / ours
// The threads of each, by name, go to standard error.
import { readdirSync, readFileSync } from 'node:fs'

import { programPath, startProcess } from '../../tests/interop/lib/harness.mjs'
import { providerUp, scratchHome, startAgent as startRole, startFakeEngine } from '../../tests/system/lib/agent.mjs'
import { rssKiB, threadCount } from './lib.mjs'

const filter = process.argv[2] ?? ''
const wanted = (name) => !filter || new RegExp(filter).test(name)
const rows = []
const row = (name, ours, reference, unit, ratio) => { if (wanted(name)) rows.push({ name, ours, reference, unit, ratio }) }
const say = (line) => process.stderr.write(`idle bench: ${line}\n`)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const LIMIT_KIB = 20 * 1024

const threadNames = (pid) => {
  const count = new Map()
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    let name = '?'
    try { name = readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim() } catch {}
    count.set(name, (count.get(name) ?? 0) + 1)
  }
  return [...count].map(([n, c]) => `${n}×${c}`).join(' ')
}

// "RssAnon 9000 kB, RssFile 12000 kB": what the resident memory is made of.
const rssParts = (pid) => readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')
  .filter((l) => /^Rss(Anon|File|Shmem):/.test(l)).map((l) => l.replace(/\s+/g, ' ')).join(', ')

// The five file mappings holding the most resident memory, in KiB.
const topFiles = (pid) => {
  const byFile = new Map()
  let file = null
  for (const l of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = l.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/)
    if (head) { file = head[1].startsWith('/') ? head[1].split('/').pop() : null; continue }
    const rss = l.match(/^Rss:\s+(\d+) kB/)
    if (rss && file) byFile.set(file, (byFile.get(file) ?? 0) + Number(rss[1]))
  }
  return [...byFile].sort((x, y) => y[1] - x[1]).slice(0, 5).map(([f, k]) => `${f} ${k}`).join(', ')
}

const homes = []
const started = []
const home = () => { const h = scratchHome(); homes.push(h); return h }
const role = (args) => {
  const h = home()
  const p = startRole(h.dir, ['--identity', `${h.dir}/id.key`, '--listen', '/ip4/127.0.0.1/tcp/0', ...args])
  started.push(p)
  return p
}

async function main () {
  const engine = await startFakeEngine(['m'])
  try {
    const h = home()
    const node = startProcess(programPath('event-loop-node'), ['--home', h.dir, '--listen', '/ip4/127.0.0.1/tcp/0'],
      { env: { ...process.env, HOME: h.dir } })
    started.push(node)
    await node.waitForLine(/"event":"listening"/)
    await sleep(2000)
    const nodeThreads = threadCount(node.pid)
    say(`event-loop-node: ${nodeThreads} threads: ${threadNames(node.pid)}`)

    const a = role(['provide', '--engine-kind', 'openai', '--engine', engine.url])
    await providerUp(a, 'provide')
    const b = role(['serve', '--bind', '127.0.0.1:0'])
    await b.waitForLine(/^velthorne-agent: gateway listening on /)
    await sleep(2000)
    for (const [name, p] of [['provide', a], ['serve', b]]) {
      const rss = rssKiB(p.pid)
      const threads = threadCount(p.pid)
      say(`${name}: ${rss} KiB (${rssParts(p.pid)}), ${threads} threads: ${threadNames(p.pid)}`)
      say(`${name}: most resident files (KiB): ${topFiles(p.pid)}`)
      row(`idle/rss_${name}_kib_vs_20MiB`, rss, LIMIT_KIB, 'KiB', LIMIT_KIB / rss)
      row(`idle/threads_${name}_vs_node`, threads, nodeThreads, 'threads', nodeThreads / threads)
    }
  } finally {
    for (const p of started) await p.stop()
    await engine.close()
    for (const h of homes) h.remove()
  }
  for (const r of rows) console.log(JSON.stringify(r))
}

main().then(() => process.exit(0), (err) => { say(err.stack ?? String(err)); process.exit(1) })
