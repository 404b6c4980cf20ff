// `velthorne-agent serve` itself, with its real node, inside a network
// namespace with only loopback: the API key on /v1, the rate limit and its
// 429, /health never limited, and a bring-your-own-key model whose operator
// key goes to the (fake) service and nowhere else.
import { test, describe, after } from 'node:test'
import assert from 'node:assert/strict'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { loopbackNamespace, namespaceProblem, startProcess } from './lib/harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))


describe('velthorne-agent serve in a loopback namespace', { skip: namespaceProblem() ?? false }, () => {
  const ns = `vel-gw-${process.pid}`
  let removeNs = () => {}
  after(() => removeNs())

  test('key, rate limit and bring-your-own-key', async () => {
    removeNs = loopbackNamespace(ns)
    const driver = startProcess('ip', ['netns', 'exec', ns, process.execPath, '--import', path.join(here, 'polyfill.mjs'),
      path.join(here, 'gateway/agent_in_netns.mjs')])
    const [line] = await driver.waitForLine(/^\{.*\}$/)
    await driver.exit
    const r = JSON.parse(line)
    assert.equal(r.error, undefined, r.error)

    assert.equal(r.noHeader.status, 401)
    assert.equal(r.noHeader.body, '{"error":{"code":null,"message":"missing or invalid API key","type":"invalid_request_error"}}')
    assert.equal(r.lowerBearer.status, 401)
    assert.equal(r.xApiKey.status, 200)
    // An x-api-key caller is counted by its address: its bucket is spent,
    // the bearer key's is not.
    assert.equal(r.xApiKeyRightAfter.status, 429)
    assert.equal(r.xApiKeyRightAfter.retryAfter, '1')
    assert.equal(r.bearerRightAfter.status, 200)
    assert.deepEqual(r.health.map((h) => h.status), [200, 200, 200, 200, 200])

    assert.equal(r.byokOperator.status, 200, JSON.stringify(r.byokOperator.body))
    assert.equal(r.byokOperator.body.choices[0].message.content, 'Hi there')
    assert.equal(r.urlSeen, '/v1/messages')
    assert.equal(r.keySeen1, 'OPKEY')
    assert.equal(r.byokOwn.status, 200)
    assert.equal(r.keySeen2, 'MINE')
    assert.equal(r.fakeRequests, 2)
    assert.match(r.metrics, /^velthorne_rate_limited_total 1$/m)
    assert.ok(r.lines.every((l) => !l.includes('OPKEY') && !l.includes('MINE')), 'a key reached the log')
  })
})
