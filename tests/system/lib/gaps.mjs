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

