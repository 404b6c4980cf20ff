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

// A chat through a gateway that may not have heard of the provider's model
// yet (its advert comes by gossip): `chat` is tried again while its answer is
// "no provider for model", at most `tries` times; the last answer is returned.
export async function chatOnceAdvertised (chat, { tries = 20, pauseMs = 500 } = {}) {
  let out
  for (let i = 0; i < tries; i++) {
    out = await chat()
    if (!out.error?.includes('no provider for model')) return out
    await new Promise((resolve) => setTimeout(resolve, pauseMs))
  }
  return out
}
