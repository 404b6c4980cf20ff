// Our QUIC transport (p2p-peer over quic-v1: TLS 1.3 with the libp2p
// certificate, QUIC streams) against js-libp2p's @chainsafe/libp2p-quic, both
// directions: peer ids, identify, ping, a 10 MiB echo, 100 concurrent
// streams on one connection, and a dial whose peer proves another id.
import { coreSuite } from './p2p/core-suite.mjs'
import { QUIC } from './p2p/peers.mjs'

coreSuite(QUIC, { suffix: ' over QUIC' })
