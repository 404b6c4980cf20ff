// The README's "Run" section as a new user follows it on one machine: its
// commands, read from README.md itself, run as written (scripts/run, default
// ports, identity files under a scratch HOME) with a stand-in Ollama on its
// usual port. The gateway then lists the provider's model and the official
// `openai` client, configured only by the environment the README gives it,
// gets the engine's answer. The README's own marker comments say which
// blocks run: the first holds the roles (one process each, left running),
// the second the checks (run in order). `npm install` is the one command
// not run: nothing may leave the machine, and tests/interop holds the
// pinned client.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'

import { startProcess } from '../interop/lib/harness.mjs'
import { agentPath, eventually, killedAtExit, scratchHome } from './lib/agent.mjs'
import { startEngine } from './lib/engines.mjs'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..')
const interop = path.join(root, 'tests/interop')

// The fenced block after each `<!-- tests/system/readme.test.mjs ... -->`.
function readmeBlocks () {
  const text = readFileSync(path.join(root, 'README.md'), 'utf8')
  const re = /<!-- tests\/system\/readme\.test\.mjs[^>]*-->\s*\n```sh\n([\s\S]*?)\n```/g
  return [...text.matchAll(re)].map((m) => m[1])
}

// A block's commands: a line ends one unless it ends in "\" or a quote is
// still open; "#" at the start of a word outside quotes starts a comment.
function commandsOf (block) {
  const out = []
  let cmd = ''
  let quote = null
  for (let i = 0; i < block.length; i++) {
    const c = block[i]
    if (quote) {
      if (c === quote) quote = null
      cmd += c
    } else if (c === "'" || c === '"') {
      quote = c
      cmd += c
    } else if (c === '\\' && block[i + 1] === '\n') {
      cmd += ' '
      i++
    } else if (c === '#' && (cmd === '' || /\s$/.test(cmd))) {
      while (i < block.length && block[i] !== '\n') i++
      i--
    } else if (c === '\n') {
      if (cmd.trim()) out.push(cmd.trim())
      cmd = ''
    } else {
      cmd += c
    }
  }
  assert.equal(quote, null, `a quote is left open in ${JSON.stringify(block)}`)
  if (cmd.trim()) out.push(cmd.trim())
  return out
}

// The environment of a person at a terminal: HOME is the scratch one, and
// nothing of the test's own set-up (keys, client settings, log filter) leaks in.
function userEnv (home) {
  const env = { ...process.env, HOME: home }
  for (const k of Object.keys(env)) {
    if (/^(OPENAI_|ANTHROPIC_|VELTHORNE_)/.test(k)) delete env[k]
  }
  // scripts/run builds in build/release; the suite's programs may live in
  // another tree, already built: use that one instead of building anew.
  env.VELTHORNE_BUILD_DIR = path.dirname(path.dirname(agentPath()))
  return env
}

function runToEnd (command, { cwd, env, timeout = 60000 }) {
  return new Promise((resolve) => {
    execFile('bash', ['-c', command], { cwd, env, timeout },
      (err, stdout, stderr) => resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }))
  })
}

describe('README: one machine', () => {
  const home = scratchHome()
  const roles = []
  let engine
  let blocks

  before(async () => {
    blocks = readmeBlocks()
    engine = await startEngine('ollama', { models: ['llama3.2:1b'], port: 11434, answer: () => ['Hello', ' from', ' the engine'] })
  })
  after(async () => {
    for (const r of roles.reverse()) {
      // Each command runs in a process group of its own (bash, scripts/run,
      // the agent): end the whole group.
      try { process.kill(-r.pid, 'SIGTERM') } catch {}
      await Promise.race([r.exit, new Promise((resolve) => setTimeout(resolve, 5000))])
      try { process.kill(-r.pid, 'SIGKILL') } catch {}
    }
    await engine?.close()
    home.remove()
  })

  test('the roles come up and the gateway answers as the README says', async () => {
    assert.equal(blocks.length, 2, 'README.md has the marked blocks of its one-machine example (roles, then checks)')
    assert.ok(existsSync(path.join(userEnv(home.dir).VELTHORNE_BUILD_DIR, 'build.ninja')),
      `the programs under test are not in a configured build tree (${agentPath()})`)
    const env = userEnv(home.dir)

    const [provide, serve] = commandsOf(blocks[0])
    assert.match(provide, / provide( |$)/, 'the first role is the provider')
    assert.match(serve, / serve( |$)/, 'the second role is the gateway')
    const startRole = async (command, ready) => {
      const p = killedAtExit(startProcess('bash', ['-c', command], { cwd: root, env, detached: true }), { group: true })
      roles.push(p)
      await p.waitForLine(/^velthorne-agent: node up — libp2p=\w+ velthorne=\w+$/)
      await p.waitForLine(ready)
      return p
    }
    const provider = await startRole(provide, /^velthorne-agent: serving inbound requests/)
    const gateway = await startRole(serve, /^velthorne-agent: gateway listening on http:\/\/127\.0\.0\.1:16527 \(auth: open\)$/)
    const logs = () => `provider:\n${provider.lines.join('\n')}\ngateway:\n${gateway.lines.join('\n')}`

    const checks = commandsOf(blocks[1]).filter((c) => !/^npm install\b/.test(c))
    const [models, chat, ...rest] = checks
    assert.deepEqual(rest, [], 'the checks are a model list and a chat')
    assert.match(models, /^curl .*\/v1\/models$/)

    // The provider's advert reaches the gateway a moment after it joined.
    let listed
    const seen = await eventually(async () => {
      listed = await runToEnd(models, { cwd: interop, env })
      if (listed.code !== 0) return false
      try {
        return JSON.parse(listed.stdout).data.some((m) => m.id === 'llama3.2:1b')
      } catch { return false }
    }, 30000)
    assert.ok(seen, `${models} never listed llama3.2:1b: ${JSON.stringify(listed)}\n${logs()}`)

    assert.match(chat, /OPENAI_BASE_URL=http:\/\/127\.0\.0\.1:16527\/v1/)
    assert.doesNotMatch(chat, /baseURL/, 'the client is set up by its environment alone')
    const answered = await runToEnd(chat, { cwd: interop, env })
    assert.equal(answered.code, 0, `${answered.stderr}\n${logs()}`)
    assert.equal(answered.stdout, 'Hello from the engine\n')
    assert.ok(engine.chats >= 1, 'the answer came from the engine')
  })
})

describe('README command splitting', () => {
  test('continuations, open quotes and comments', () => {
    const cases = [
      ['a b\nc', ['a b', 'c']],
      ['a \\\n  b\nc', ['a    b', 'c']],
      ["x -e '\n  y\n  z'\nw", ["x -e '\n  y\n  z'", 'w']],
      ['a # note with \'quote\nb', ['a', 'b']],
      ['a#b', ['a#b']],
      ['"#x" y', ['"#x" y']]
    ]
    for (const [block, want] of cases) assert.deepEqual(commandsOf(block), want, JSON.stringify(block))
  })
})
