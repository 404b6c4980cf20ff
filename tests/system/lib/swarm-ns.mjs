// Runs on one host of a bridge (bridge.mjs) and prints one JSON line:
//   engine MODEL            a stand-in OpenAI-compatible engine serving MODEL,
//                           left running; {"event":"engine","url"}
//   probe URL STATUS MODEL...  what the gateway at URL lists (GET /v1/models),
//                           the models its node can route to now (known_models
//                           of /status/dht on 127.0.0.1:STATUS) and one
//                           streamed chat per MODEL with the official client,
//                           all at once, and the peers its node is connected
//                           to; {"event":"probe","listed":[...],
//                           "routable":[...],"peers":[libp2p id...],
//                           "chats":{MODEL:{text,error}}}
import OpenAI from 'openai'

import { startEngine } from './engines.mjs'

const [mode, ...args] = process.argv.slice(2)
const say = (o) => console.log(JSON.stringify(o))

if (mode === 'engine') {
  const [model] = args
  const engine = await startEngine('openai', { models: [model], answer: (p) => ['from ', model, ' ', p] })
  say({ event: 'engine', url: engine.url })
} else if (mode === 'probe') {
  const [url, statusPort, ...models] = args
  let listed = []
  let routable = []
  let peers = []
  try {
    const r = await fetch(`${url}/v1/models`)
    listed = (await r.json()).data.map((m) => m.id)
    const d = await fetch(`http://127.0.0.1:${statusPort}/status/dht`)
    routable = (await d.json()).known_models
    const st = await fetch(`http://127.0.0.1:${statusPort}/status`)
    peers = (await st.json()).network.peers.map((p) => p.peer_id)
  } catch (err) {
    listed = [`(list failed: ${err.message})`]
  }
  const openai = new OpenAI({ baseURL: `${url}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 20000 })
  const chat = async (model) => {
    let text = ''
    try {
      const stream = await openai.chat.completions.create({ model, stream: true, messages: [{ role: 'user', content: 'hi' }] })
      for await (const c of stream) text += c.choices[0]?.delta?.content ?? ''
      return { text, error: null }
    } catch (err) {
      return { text, error: String(err.message) }
    }
  }
  const answers = await Promise.all(models.map(chat))
  say({ event: 'probe', listed, routable, peers, chats: Object.fromEntries(models.map((m, i) => [m, answers[i]])) })
  process.exit(0)
} else {
  throw new Error(`unknown mode ${mode}`)
}
