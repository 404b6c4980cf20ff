// A private swarm as its owner runs it: the owner creates it, a member and a
// control device enroll by copy and paste (request → approve → accept, no
// node), and the owner's provider shares model m as private (announced to
// no one: the owner hands out a private card bound to the swarm). The
// member's gateway gets answers, a stranger's gateway holding the same card
// is refused; a remote-scope
// command from the control device makes m global on the running provider
// (the stranger is then served) and private again; after the owner revokes
// the member, the member is refused too.
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import { describe, test } from 'node:test'

import OpenAI from 'openai'

import { cli, enrollDevice, runAgent, scratchHome, startGateway, startProvider } from './lib/agent.mjs'
import { startEngine } from './lib/engines.mjs'

// The answer text, or the error's message when the gateway refused.
async function ask (gateway) {
  const openai = new OpenAI({ baseURL: `${gateway.url}/v1`, apiKey: 'unused', maxRetries: 0 })
  try {
    const r = await openai.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'x' }] })
    return { text: r.choices[0].message.content }
  } catch (err) {
    return { error: String(err.message) }
  }
}

describe('private swarm', () => {
  test('members are served, strangers and revoked members refused, remote scope applies live', { timeout: 240000 }, async (t) => {
    const homes = ['owner', 'member', 'control', 'stranger'].map(() => scratchHome())
    const [owner, member, control, stranger] = homes.map((h) => h.dir)
    // Card export finds the engine by detection on Ollama's usual port.
    const engine = await startEngine('ollama', { port: 11434, answer: () => ['private ', 'answer'] })
    const running = []
    t.after(async () => {
      for (const r of running.reverse()) await r.agent.stop()
      await engine.close()
      for (const h of homes) h.remove()
    })

    // The owner's rig identity (provider.key) owns the swarm and signs credentials.
    const rigKey = { home: owner, key: `${owner}/provider.key` }
    const ownerCli = (args) => runAgent(owner, ['--identity', rigKey.key, ...args])
    const swarm = JSON.parse(await cli(owner, rigKey.key, ['swarm', 'create', '--label', 'team', '--swarms-dir', `${owner}/swarms`])).swarm_public_key
    for (const [home, grant] of [[member, 'serve'], [control, 'control']]) {
      await enrollDevice(rigKey, swarm, { home, key: `${home}/gateway.key` }, grant)
    }
    const listed = JSON.parse(await cli(owner, rigKey.key, ['swarm', 'list', '--swarms-dir', `${owner}/swarms`]))
    const memberKey = listed[0].members.find((m) => m.label === 'serve').member_public_key

    const policy = `${owner}/policy.json`
    writeFileSync(policy, JSON.stringify({ mode: 'all', scopes: { m: 'private' } }))
    const rig = await startProvider(owner, engine, { args: ['--swarms-dir', `${owner}/swarms`, '--share-policy-file', policy] })
    running.push(rig)

    const exported = await ownerCli(['card', 'export', '--model', 'm', '--share-policy-file', policy,
      '--swarm', swarm, '--swarms-dir', `${owner}/swarms`])
    assert.equal(exported.code, 0, exported.stderr)
    const { card } = JSON.parse(exported.stdout)
    assert.equal(card.swarm_public_key, swarm)
    const gateway = async (home, args = []) => {
      writeFileSync(`${home}/cards.json`, JSON.stringify([card]))
      const g = await startGateway(home, { nodeArgs: ['--bootstrap', rig.addr], args: ['--cards-file', `${home}/cards.json`, ...args] })
      running.push(g)
      return g
    }
    const memberGw = await gateway(member, ['--swarms-dir', `${member}/swarms`])
    const strangerGw = await gateway(stranger)

    assert.deepEqual(await ask(memberGw), { text: 'private answer' })
    const refused = await ask(strangerGw)
    assert.match(refused.error ?? '', /this model is private — a swarm membership credential is required/, JSON.stringify(refused))

    const scope = async (to) => {
      const r = await runAgent(control, ['--identity', `${control}/gateway.key`, '--listen', '/ip4/127.0.0.1/tcp/0',
        '--bootstrap', rig.addr, 'swarm', 'remote-scope', '--swarm', swarm, '--provider', rig.id, '--model', 'm',
        '--scope', to, '--timeout-secs', '20', '--swarms-dir', `${control}/swarms`])
      assert.equal(r.code, 0, r.stderr)
      assert.equal(r.stdout, `applied: m -> ${to}\n`)
    }
    await scope('global')
    assert.deepEqual(await ask(strangerGw), { text: 'private answer' })
    await scope('private')
    assert.match((await ask(strangerGw)).error ?? '', /this model is private/)

    const revoked = await ownerCli(['swarm', 'revoke', '--swarm', swarm, '--member', memberKey, '--swarms-dir', `${owner}/swarms`])
    assert.equal(revoked.code, 0, revoked.stderr)
    const after = await ask(memberGw)
    assert.match(after.error ?? '', new RegExp(`credential revoked for member ${memberKey}`), JSON.stringify(after))
    assert.equal(engine.chats, 2, 'a refused request reached the engine')
  })
})
