// Our p2p stack (p2p-peer) against js-libp2p over TCP + Noise + Yamux, both
// directions: peer ids, identify fields, ping, a 10 MiB echo, 100 concurrent
// streams on one connection, and a dial whose peer proves another id.
import assert from 'node:assert/strict'

import { coreSuite } from './p2p/core-suite.mjs'
import { TCP } from './p2p/peers.mjs'

coreSuite(TCP, {
  expectConnection: (conn) => {
    assert.equal(conn.encryption, '/noise')
    assert.equal(conn.multiplexer, '/yamux/1.0.0')
  }
})
