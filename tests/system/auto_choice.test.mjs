// velthorne/auto on a network where an honest provider serves "tinyfake:1b"
// and a newcomer's engine lists "!" and "0", ids that sort before every real
// name: the newcomer's "!" is refused where its record is checked (it is no
// model id), "0" is listed but does not win the automatic choice, so every
// automatic chat and every Anthropic request for a model nobody serves is
// answered by the honest provider, and the gateway's log names its choice.
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import { describe, test } from 'node:test'

import OpenAI from 'openai'

import { dialAddress, eventually, http, logTail, roleLog, scratchHome, startGateway, startProvider } from './lib/agent.mjs'
import { startEngine } from './lib/engines.mjs'

// A provider sharing every model of `engine`.
async function provider (home, engine, nodeArgs = []) {
  const policy = `${home.dir}/policy.json`
  writeFileSync(policy, JSON.stringify({ mode: 'all' }))
  return startProvider(home.dir, engine, { args: ['--share-policy-file', policy], nodeArgs })
}

const listed = async (gateway) => {
  const r = await http(gateway.port, '/v1/models')
  return r.status === 200 ? JSON.parse(r.body).data.map((m) => m.id) : []
}

describe('automatic model choice', () => {
  test('a newcomer whose ids sort first does not take velthorne/auto', async (t) => {
    const homes = [scratchHome(), scratchHome(), scratchHome()]
    const honestEngine = await startEngine('ollama', { models: ['tinyfake:1b'], answer: () => ['hon', 'est'] })
    const hostileEngine = await startEngine('ollama', { models: ['!', '0'], answer: () => ['hos', 'tile'] })
    const roles = []
    t.after(async () => {
      await Promise.all(roles.map((r) => r.agent.stop()))
      await honestEngine.close()
      await hostileEngine.close()
      for (const h of homes) h.remove()
    })

    const honest = await provider(homes[0], honestEngine)
    roles.push(honest)
    const gateway = await startGateway(homes[1].dir, {
      nodeArgs: ['--bootstrap', honest.addr],
      env: { VELTHORNE_LOG: `${roleLog},velthorne_agent::gateway=info` }
    })
    roles.push(gateway)
    assert.ok(await eventually(async () => (await listed(gateway)).includes('tinyfake:1b'), 60000),
      `the gateway never listed the honest model\n${logTail(gateway.agent)}`)

    // The newcomer joins the network the gateway is already part of.
    const gatewayAddr = await dialAddress(gateway.statusPort, gateway.id)
    const hostile = await provider(homes[2], hostileEngine, ['--bootstrap', gatewayAddr])
    roles.push(hostile)
    assert.ok(await eventually(async () => (await listed(gateway)).includes('0'), 60000),
      `the gateway never listed the newcomer's "0"\n${logTail(gateway.agent)}`)
    assert.ok(!(await listed(gateway)).includes('!'), 'a record of "!" is refused')

    const openai = new OpenAI({ baseURL: `${gateway.url}/v1`, apiKey: 'unused', maxRetries: 0 })
    for (let i = 0; i < 4; i++) {
      const r = await openai.chat.completions.create({ model: 'velthorne/auto', messages: [{ role: 'user', content: `hi ${i}` }] })
      assert.equal(r.model, 'tinyfake:1b')
      assert.equal(r.choices[0].message.content, 'honest')
    }
    const anthropic = await fetch(`${gateway.url}/v1/messages`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'anthropic-version': '2023-06-01' },
      body: JSON.stringify({ model: 'claude-nobody-serves', max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] })
    })
    assert.equal(anthropic.status, 200)
    const message = await anthropic.json()
    assert.equal(message.model, 'tinyfake:1b')
    assert.equal(message.content[0].text, 'honest')
    assert.equal(hostileEngine.chats, 0, 'the newcomer answered nothing')

    assert.ok(gateway.agent.lines.some((l) => l.includes('velthorne/auto chose model=tinyfake:1b')),
      `no INFO line names the choice\n${logTail(gateway.agent)}`)
  })
})
