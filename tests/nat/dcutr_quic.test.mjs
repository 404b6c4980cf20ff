// DCUtR over QUIC through two NATs: B reserves at relay R (reached over
// QUIC), A dials B through R, and the hole punch (B sends random UDP packets
// from its listening port towards A's observed address while A dials B's)
// gives a direct QUIC connection between the two routers' addresses; bytes
// are then echoed over the direct connection alone.
import { dcutrSuite } from './lib/dcutr.mjs'

dcutrSuite({
  describeName: 'DCUtR hole punch over QUIC between two NATed peers',
  testName: 'A dials B through the relay and the connection becomes direct QUIC',
  listen: (ip) => `/ip4/${ip}/udp/4001/quic-v1`,
  label: 'dcutr over QUIC'
})
