// A web page that rebinds its own name to this machine, in a real browser:
// headless Chromium's same-origin fetches to the gateway and to the status
// endpoint are refused (no model list, no chat, no pin, no status), while
// clients that name the server by its address (curl, scripts, the OpenAI
// SDK) are served as before. The agent and the browser run in a network
// namespace with only loopback.
import { test, describe, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { loopbackNamespace, namespaceProblem, startProcess } from './lib/harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))

function cannotRun () {
  const ns = namespaceProblem()
  if (ns) return ns
  if (!existsSync(process.env.CHROMIUM || '/usr/bin/chromium')) return 'chromium not found (scripts/install-deps --test)'
  return null
}

describe('a rebound web page in headless Chromium', { skip: cannotRun() ?? false }, () => {
  const ns = `vel-rebind-${process.pid}`
  let removeNs = () => {}
  after(() => removeNs())

  test('is refused by the gateway and the status endpoint; clients by address are not', async () => {
    removeNs = loopbackNamespace(ns)
    const driver = startProcess('ip', ['netns', 'exec', ns, process.execPath, '--import', path.join(here, 'polyfill.mjs'),
      path.join(here, 'gateway/rebinding_in_netns.mjs')])
    const [line] = await driver.waitForLine(/^\{.*\}$/)
    await driver.exit
    const r = JSON.parse(line)
    assert.equal(r.error, undefined, `${r.error}\n${(r.lines ?? []).join('\n')}`)

    const hostRefused = 'forbidden: the Host header does not name this server (a name for a proxy in front of it can be allowed with --allowed-host)'
    const page = r.browserGateway
    assert.equal(page.models.status, 403, JSON.stringify(page.models))
    assert.equal(JSON.parse(page.models.body).error.message, hostRefused)
    assert.equal(page.pin.status, 403, JSON.stringify(page.pin))
    assert.equal(r.browserStatus.status.status, 403, JSON.stringify(r.browserStatus))
    assert.equal(JSON.parse(r.browserStatus.status.body).error, hostRefused)
    assert.equal(r.browserStatus.healthz.status, 403)

    assert.equal(r.direct.models.status, 200)
    assert.equal(r.direct.pin.status, 200)
    assert.match(JSON.parse(r.direct.pin.body).choices[0].message.content, /^No model pinned/)
    assert.equal(r.direct.status, 200)
    assert.deepEqual(r.direct.healthz, { status: 200, body: '{"ok":true}' })
    assert.deepEqual(r.sdkModels, [])
  })
})
