// Runs inside a namespace a test made (a NAT rig host, a relay line) for
// tests whose agents listen on that namespace's loopback, and prints one
// JSON line per result:
//   engine              a stand-in OpenAI-compatible engine; {"event":"engine","url"}
//   chat URL PROMPT     one streamed chat through the gateway at URL with the
//                       official client; {"event":"chat","text","error"}
//   get PORT PATH       one GET on 127.0.0.1:PORT; {"event":"get","status","body"}
import OpenAI from 'openai'

import { startEngine } from './engines.mjs'

const [mode, ...args] = process.argv.slice(2)
const say = (o) => console.log(JSON.stringify(o))

if (mode === 'engine') {
  const engine = await startEngine('openai', { answer: (p) => ['via ', 'the ', p] })
  say({ event: 'engine', url: engine.url })
} else if (mode === 'chat') {
  const [url, prompt] = args
  const openai = new OpenAI({ baseURL: `${url}/v1`, apiKey: 'unused', maxRetries: 0 })
  let text = ''
  try {
    const stream = await openai.chat.completions.create({ model: 'm', stream: true, messages: [{ role: 'user', content: prompt }] })
    for await (const c of stream) text += c.choices[0]?.delta?.content ?? ''
    say({ event: 'chat', text, error: null })
  } catch (err) {
    say({ event: 'chat', text, error: String(err.message) })
  }
} else if (mode === 'get') {
  const [port, path] = args
  const r = await fetch(`http://127.0.0.1:${port}${path}`)
  say({ event: 'get', status: r.status, body: await r.text() })
} else {
  throw new Error(`unknown mode ${mode}`)
}
