// The rig itself: public hosts reach each other, hosts behind a router reach
// the public segment through masquerading that keeps the source port, nothing
// from outside reaches a NATed host unasked, and "down" leaves nothing behind.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'
import { fileURLToPath } from 'node:url'

import { rigSkip, rigUp } from './lib/rig.mjs'

const probe = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib/tcp-probe.mjs')

function connect (rig, host, ip, port, localPort) {
  const args = [probe, 'connect', ip, String(port)]
  if (localPort) args.push(String(localPort))
  try {
    return rig.run(host, process.execPath, args).trim()
  } catch (err) {
    return String(err.stdout).trim()
  }
}

describe('NAT rig', { skip: rigSkip }, () => {
  let rig
  let listenerS
  let listenerA

  before(async () => {
    rig = await rigUp()
    listenerS = rig.start('s', process.execPath, [probe, 'listen', '7000'])
    listenerA = rig.start('a', process.execPath, [probe, 'listen', '7000'])
    await listenerS.waitForLine(/^listening/)
    await listenerA.waitForLine(/^listening/)
  })
  after(async () => { await rig?.down() })

  test('public hosts reach each other', () => {
    assert.equal(connect(rig, 'relay', rig.ip.s, 7000), 'ok')
  })

  test('a NATed host appears as its router, with its own source port', async () => {
    assert.equal(connect(rig, 'a', rig.ip.s, 7000, 45123), 'ok')
    await listenerS.waitForLine(new RegExp(`^from ${rig.ip.ra.replaceAll('.', '\\.')}:45123$`))
    assert.equal(connect(rig, 'b', rig.ip.s, 7000, 45124), 'ok')
    await listenerS.waitForLine(new RegExp(`^from ${rig.ip.rb.replaceAll('.', '\\.')}:45124$`))
  })

  test('nothing reaches a NATed host unasked', () => {
    assert.match(connect(rig, 's', rig.ip.a, 7000), /^error /)      // no route to the LAN
    assert.match(connect(rig, 's', rig.ip.ra, 7000), /^error /)     // router forwards nothing
    assert.match(connect(rig, 'b', rig.ip.ra, 7000), /^error /)
  })

  test('down removes every namespace of the rig', async () => {
    const name = rig.name
    await rig.down()
    rig = null
    const left = execFileSync('ip', ['netns', 'list'], { encoding: 'utf8' })
    assert.ok(!left.includes(name), left)
  })
})
