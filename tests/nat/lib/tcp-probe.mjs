// Tiny TCP helper run inside rig namespaces.
//   node tcp-probe.mjs listen PORT          accepts, prints "from IP:PORT" per connection
//   node tcp-probe.mjs connect IP PORT [LOCALPORT]   prints "ok" or "error CODE", exit 0/1
import net from 'node:net'

const [mode, a, b, c] = process.argv.slice(2)
if (mode === 'listen') {
  const server = net.createServer((sock) => {
    console.log(`from ${sock.remoteAddress}:${sock.remotePort}`)
    sock.end('hi')
  })
  server.listen(Number(a), '0.0.0.0', () => console.log('listening'))
} else if (mode === 'connect') {
  const sock = net.connect({ host: a, port: Number(b), localPort: c ? Number(c) : undefined, timeout: 2000 })
  sock.on('data', () => { console.log('ok'); sock.destroy(); process.exit(0) })
  sock.on('timeout', () => { console.log('error ETIMEDOUT'); process.exit(1) })
  sock.on('error', (err) => { console.log(`error ${err.code}`); process.exit(1) })
}
