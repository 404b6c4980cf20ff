// DCUtR over TCP through two NATs: B reserves at relay R, A dials B through
// R, and the hole punch (CONNECT/SYNC, TCP simultaneous open from the listen
// ports) gives a direct connection between the two routers' addresses; the
// relayed connection is then dropped and bytes are echoed over the direct one.
import { dcutrSuite } from './lib/dcutr.mjs'

dcutrSuite({
  describeName: 'DCUtR hole punch between two NATed peers',
  testName: 'A dials B through the relay and the connection becomes direct',
  listen: (ip) => `/ip4/${ip}/tcp/4001`,
  label: 'dcutr'
})
