// `swarm remote-scope` as processes: an owner's provider rig and a control
// device enrolled by copy and paste, both whole nodes on loopback (they meet
// over mDNS in the suite's namespace). The rig applies the scope to its
// policy file; an unreachable rig is reported at once; a device holding only a serve
// credential is refused before any node starts.
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { after, before, describe, test } from 'node:test'

import { cameUp, nodeUpRe, providerUp, runAgent, scratchHome, startAgent, startFakeEngine } from './lib/agent.mjs'

const id = (home) => ['--identity', `${home}/id.key`]
const listen = ['--listen', '/ip4/127.0.0.1/tcp/0']

async function ok (home, args) {
  const r = await runAgent(home, args)
  assert.equal(r.code, 0, `${args.join(' ')}\n${r.stderr}`)
  return r.stdout.trim()
}

// Enrolls `member` into the owner's swarm with `grant`; returns nothing, the
// member's swarms directory holds the credential afterwards.
async function enroll (owner, swarm, member, grant) {
  const request = await ok(member, [...id(member), 'swarm', 'request', '--label', `${grant}-device`, '--swarm', swarm])
  const credential = await ok(owner, [...id(owner), 'swarm', 'approve', '--swarm', swarm, '--request', request,
    '--label', `${grant}-device`, '--grant', grant, '--swarms-dir', `${owner}/swarms`])
  await ok(member, [...id(member), 'swarm', 'accept', '--credential', credential, '--swarms-dir', `${member}/swarms`])
}

describe('remote scope', () => {
  const homes = []
  let owner, control, serveOnly, stranger, engine, swarm
  before(async () => {
    for (let i = 0; i < 4; ++i) homes.push(scratchHome())
    ;[owner, control, serveOnly, stranger] = homes.map((h) => h.dir)
    engine = await startFakeEngine(['m'])
    swarm = JSON.parse(await ok(owner, [...id(owner), 'swarm', 'create', '--label', 'team', '--swarms-dir', `${owner}/swarms`])).swarm_public_key
    await enroll(owner, swarm, control, 'control')
    await enroll(owner, swarm, serveOnly, 'serve')
    writeFileSync(`${owner}/policy.json`, JSON.stringify({ mode: 'all' }))
  })
  after(async () => {
    await engine?.close()
    for (const h of homes) h.remove()
  })

  test('a control device re-scopes a model on the rig', async () => {
    const rig = startAgent(owner, [...id(owner), ...listen, 'provide', '--engine-kind', 'openai', '--engine', engine.url,
      '--swarms-dir', `${owner}/swarms`, '--share-policy-file', `${owner}/policy.json`])
    try {
      const [, rigId] = await cameUp('the rig', rig, rig.waitForLine(nodeUpRe))
      await providerUp(rig, 'the rig')
      const r = await runAgent(control, [...id(control), ...listen, 'swarm', 'remote-scope', '--swarm', swarm,
        '--provider', rigId, '--model', 'm', '--scope', 'private', '--timeout-secs', '20', '--swarms-dir', `${control}/swarms`])
      assert.equal(r.code, 0, r.stderr)
      assert.equal(r.stdout, 'applied: m -> private\n')
      assert.match(r.stderr, new RegExp(`^velthorne-agent: node up — libp2p=\\w+; dialing rig ${rigId} to set m -> private$`, 'm'))
      const policy = JSON.parse(readFileSync(`${owner}/policy.json`, 'utf8'))
      assert.equal(policy.scopes.m, 'private')
    } finally {
      await rig.stop()
    }
  })

  test('an unreachable rig is reported at once', async () => {
    const nobody = await ok(stranger, [...id(stranger), 'peer-id'])
    const r = await runAgent(control, [...id(control), ...listen, 'swarm', 'remote-scope', '--swarm', swarm,
      '--provider', nobody, '--model', 'm', '--scope', 'device', '--timeout-secs', '2', '--swarms-dir', `${control}/swarms`])
    assert.equal(r.code, 1)
    assert.match(r.stderr, /velthorne-agent: node up — libp2p=\w+; dialing rig \w+ to set m -> device\n/)
    // Not connected and no relay path to it: the node says so without waiting out the deadline.
    assert.equal(r.stderr.trim().split('\n').at(-1), 'velthorne-agent: proxy_forward: relay dial failed')
  })

  test('a serve-only credential is refused before any node starts', async () => {
    const r = await runAgent(serveOnly, [...id(serveOnly), ...listen, 'swarm', 'remote-scope', '--swarm', swarm,
      '--provider', 'whoever', '--model', 'm', '--scope', 'global', '--swarms-dir', `${serveOnly}/swarms`])
    assert.equal(r.code, 1)
    assert.equal(r.stdout, '')
    assert.equal(r.stderr, `velthorne-agent: no control credential stored for swarm ${swarm} (enroll a control device: ` +
      'the owner runs `swarm approve --grant control`)\n')
  })
})
