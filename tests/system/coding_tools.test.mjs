// The coding tools as a user runs them against one machine's provide +
// serve: each tool (the exact versions in this directory's package-lock),
// wired by `connect` and, where `launch` knows it, by `launch`, runs headless
// against a gateway without a key and one with a key, with its telemetry and
// update checks off. Each run is given its own prompt; the stand-in engine
// answers only a prompt it finds in the last user turn, so a tool passes only
// when it prints the engine's answer to that prompt (a request whose last
// user turn is anything else, such as the tool's environment notes, gets no
// such answer).
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'

import { agentPath, eventually, http, logTail, runAgent, scratchHome, startGateway, startProvider } from './lib/agent.mjs'
import { startEngine } from './lib/engines.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const toolBin = path.join(here, 'node_modules/.bin')
const gatewayKey = 'gw-secret-7'

// A prompt names its run; the engine's answer repeats that name.
const promptFor = (run) => `Reply with the code word ${run}.`
const answerFor = (run) => `The engine answers ${run}`
const engineAnswer = (text) => {
  const m = text.match(/Reply with the code word (\S+)\./)
  return m ? ['The engine ', 'answers ', m[1]] : ['no code word in the last user turn']
}

// The tools' own switches for traffic of their own (telemetry, update and
// model-list checks), then nothing of the test's environment that would wire
// a tool by itself.
function toolEnv (home) {
  const env = { ...process.env, HOME: home, PATH: `${toolBin}:${process.env.PATH}` }
  for (const k of Object.keys(env)) {
    if (/^(OPENAI_|ANTHROPIC_|VELTHORNE_|XDG_CONFIG_HOME$)/.test(k)) delete env[k]
  }
  return {
    ...env,
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    PI_OFFLINE: '1',
    PI_TELEMETRY: '0',
    CONTINUE_CLI_ENABLE_TELEMETRY: '0',
    CONTINUE_METRICS_ENABLED: '0',
    OPENCODE_DISABLE_AUTOUPDATE: '1',
    OPENCODE_DISABLE_MODELS_FETCH: '1',
    OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
    OPENCODE_DISABLE_DEFAULT_PLUGINS: '1'
  }
}

function run (file, args, { env, cwd, timeout = 120000 }) {
  return new Promise((resolve) => {
    const child = execFile(file, args, { env, cwd, timeout, maxBuffer: 16 << 20 },
      (err, stdout, stderr) => resolve({ code: err ? (err.code ?? err.signal ?? 1) : 0, stdout, stderr }))
    child.stdin.end()
  })
}

// How each tool runs one prompt headless once it is wired: `direct` after
// `connect`, `launched` the arguments `launch` passes on (none: launch does
// not know the tool).
const tools = [
  { id: 'claude', program: 'claude', direct: (p) => ['-p', p], launched: (p) => ['-p', p] },
  { id: 'pi', program: 'pi', direct: (p) => ['--provider', 'velthorne', '--model', 'auto', '-p', p], launched: (p) => ['-p', p] },
  { id: 'continue', program: 'cn', direct: (p) => ['-p', p], launched: null },
  { id: 'opencode', program: 'opencode', direct: (p) => ['run', p], launched: (p) => ['run', p] }
]

describe('coding tools against the gateway', { concurrency: 4 }, () => {
  let engine, provider, open, keyed
  const homes = []
  const home = () => { const h = scratchHome(); homes.push(h); return h.dir }

  before(async () => {
    for (const t of tools) {
      assert.ok(existsSync(path.join(toolBin, t.program)), `${t.program} is not installed in ${toolBin} (tests/system/run installs the lock)`)
    }
    engine = await startEngine('openai', { models: ['coder'], answer: engineAnswer })
    provider = await startProvider(home(), engine)
    const nodeArgs = ['--bootstrap', provider.addr]
    open = await startGateway(home(), { nodeArgs })
    keyed = await startGateway(home(), { nodeArgs, args: ['--api-key', gatewayKey] })
    // The provider's advert reaches each gateway a moment after it joined.
    for (const [g, headers] of [[open, {}], [keyed, { authorization: `Bearer ${gatewayKey}` }]]) {
      const listed = await eventually(async () => {
        const r = await http(g.port, '/v1/models', { headers })
        return r.status === 200 && JSON.parse(r.body).data.some((m) => m.id === 'coder')
      }, 30000)
      assert.ok(listed, `the gateway never listed the provider's model\n${logTail(g.agent)}`)
    }
  })
  after(async () => {
    await keyed?.agent.stop()
    await open?.agent.stop()
    await provider?.agent.stop()
    await engine?.close()
    for (const h of homes) h.remove()
  })

  for (const t of tools) {
    for (const withKey of [false, true]) {
      const gw = () => (withKey ? keyed : open)
      const label = withKey ? 'a gateway with a key' : 'a gateway without a key'

      test(`${t.id} wired by connect, against ${label}`, async () => {
        const dir = home()
        const name = `${t.id}-connect-${withKey ? 'keyed' : 'open'}`
        const wired = await runAgent(dir, ['connect', t.id, '--gateway', gw().url],
          { VELTHORNE_API_KEY: withKey ? gatewayKey : '', XDG_CONFIG_HOME: '' })
        assert.equal(wired.code, 0, wired.stderr)
        const r = await run(path.join(toolBin, t.program), t.direct(promptFor(name)), { env: toolEnv(dir), cwd: dir })
        assert.equal(r.code, 0, `${t.program} exited ${r.code}\n${r.stdout}\n${r.stderr}`)
        assert.ok(r.stdout.includes(answerFor(name)), `${t.program} printed no answer to its prompt:\n${r.stdout}\n${r.stderr}`)
      })

      if (!t.launched) continue
      test(`${t.id} started by launch, against ${label}`, async () => {
        const dir = home()
        const name = `${t.id}-launch-${withKey ? 'keyed' : 'open'}`
        const r = await run(agentPath(), ['launch', t.id, '--gateway', gw().url, ...(withKey ? ['--api-key', gatewayKey] : []),
          '--', ...t.launched(promptFor(name))], { env: toolEnv(dir), cwd: dir })
        assert.equal(r.code, 0, `launch ${t.id} exited ${r.code}\n${r.stdout}\n${r.stderr}`)
        assert.ok(r.stdout.includes(answerFor(name)), `${t.id} printed no answer to its prompt:\n${r.stdout}\n${r.stderr}`)
      })
    }
  }
})
