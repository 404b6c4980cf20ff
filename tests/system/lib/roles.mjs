// Shared by tests/system and tests/nat (agent.mjs refuses to load outside
// the system suite's namespace): the roles' log filter, a role's last lines
// for a failure message, and a chat retried until the gateway has heard of
// the model.

// The roles' default filter, plus the swarm's notes on failed streams.
export const roleLog = process.env.VELTHORNE_LOG ?? 'warn,p2p.swarm=info'

// The last `n` lines a process printed (a startProcess object), for a
// failure message.
export const logTail = (proc, n = 40) => proc.lines.slice(-n).join('\n')

// Resolves with `waiting`; when it rejects (the role ended first) or has not
// settled within `ms` (it hangs), the role is stopped and the test fails with
// what the role printed last.
export async function cameUp (name, proc, waiting, ms = 90000) {
  let timer
  const late = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`nothing within ${ms / 1000} s`)), ms)
  })
  try {
    return await Promise.race([waiting, late])
  } catch (err) {
    await proc.stop().catch(() => {})
    throw new Error(`${name} did not come up: ${String(err.message).split('\n')[0]}\n--- its last lines ---\n${logTail(proc)}`)
  } finally {
    clearTimeout(timer)
  }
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
