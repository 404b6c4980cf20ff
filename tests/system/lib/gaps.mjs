// What this build's node cannot do yet, read from a role's output, so a test
// that needs it skips naming it (tests/system and tests/nat share this).

// The roles' default filter, plus the swarm's notes on failed streams.
export const roleLog = process.env.VELTHORNE_LOG ?? 'warn,p2p.swarm=info'

// Why a role cannot do its job on this build, or null: the node logs
// "command not served by this node: X" for a command it does not serve yet
// (the caller then sees "swarm dropped reply channel").
export function nodeGap (agent) {
  const m = agent.lines.map((l) => l.match(/command not served by this node: (\w+)/)).find(Boolean)
  if (m) return `the node does not serve its ${m[1]} command yet`
  return null
}


// The relay paths (reservations at start and at rebootstrap, the circuit dial
// of a forward to an unconnected peer) use only the node's built-in relay
// list, which is empty unless set: a provider reachable only through the
// user's own relay holds no reservation there, and a gateway's circuit dial
// to it has no relay address ("proxy_forward: relay dial failed").
export const userRelayGap = 'relay paths use only the built-in relay list (empty by default), not the relay the user bootstraps to: ' +
  'no reservation is made on it and the circuit dial fails at once ("proxy_forward: relay dial failed")'
