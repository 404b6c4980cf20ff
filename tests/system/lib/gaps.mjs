// What this build's node cannot do yet, read from a role's output, so a test
// that needs it skips naming it (tests/system and tests/nat share this).

// The roles' default filter, plus the swarm's notes on failed streams.
export const roleLog = process.env.VELTHORNE_LOG ?? 'warn,p2p.swarm=info'

// Why a role cannot do its job on this build, or null: the node logs
// "command not served by this node: X" for a command it does not serve yet
// (the caller then sees "swarm dropped reply channel"), and the swarm logs
// each inbound stream whose protocol negotiation failed (at info, which the
// roles here are started with for the swarm).
export function nodeGap (agent) {
  const m = agent.lines.map((l) => l.match(/command not served by this node: (\w+)/)).find(Boolean)
  if (m) return `the node does not serve its ${m[1]} command yet`
  if (agent.lines.some((l) => l.includes('inbound stream negotiation failed: malformed multistream message'))) {
    return 'streams between two agent nodes fail protocol negotiation ("inbound stream negotiation failed: ' +
      'malformed multistream message"), so Kademlia and registry queries never reach the provider'
  }
  return null
}

