// The ping service for every js-libp2p test node. js-libp2p pings each of
// its connections by itself (the connection monitor, every 10 s, over
// /ipfs/ping/1.0.0) and kad-dht pings new contacts through this service;
// the service's default of one outbound ping stream per connection then
// refuses whichever ping comes second (TooManyOutboundProtocolStreamsError
// 2/1), and a refused monitor ping aborts the connection. Room for a few at
// once lets a test's own pings overlap those.
import { ping } from '@libp2p/ping'

export const pingService = () => ping({ maxOutboundStreams: 8 })
