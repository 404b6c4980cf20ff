// p2p-peer: a small peer for interop tests.
//
//   p2p-peer listen [--listen MULTIADDR]...
//       prints each listen address ending in /p2p/<peer id>, one per line, and
//       serves identify, ping and "/test/echo/1.0.0" until killed.
//   p2p-peer dial MULTIADDR [--ping N] [--echo-bytes N] [--streams N] [--timeout-ms N]
//       connects and prints one JSON object per line (connected, identify,
//       ping, echo), exits 0; on failure prints {"event":"error",...}, exits 1.
//
// Logs go to stderr (VELTHORNE_LOG).
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/log.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;
using nlohmann::json;

namespace {

// Runs one small peer, as a listener or a dialer, on a single io_context. main parses the flags
// and spawns run_listen or run_dial; each builds a Node through make_node and then pulls events
// from its swarm. The dialer needs two events before anything else: the connection, which gives
// the peer id, and that peer's identify data. After that it opens its own ping and echo streams,
// and the echo coroutines report back through shared EchoResult objects and one Signal. Errors met
// on the way end the process through fail, from whatever depth they occur.
constexpr std::string_view kEchoProtocol = "/test/echo/1.0.0";

// Sends back each block before reading the next, so at most 64 KiB per stream is held here. A read
// of 0 bytes is the end of the other side's data; closing our write side then lets its read-to-end
// complete. The coroutine owns a share of the stream, since nothing awaits it.
asio::awaitable<void> echo(std::shared_ptr<p2p::Stream> s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(base::BytesView(buf).first(*n))) co_return;
  }
  s->close_write();
}

// Offers the echo protocol to remote peers. All work happens in a detached coroutine per inbound
// stream, so poll has nothing to hand to the swarm.
class EchoBehaviour : public p2p::swarm::Behaviour {
 public:
  std::string_view name() const override { return "echo"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEchoProtocol)}; }
  void on_inbound_stream(const p2p::swarm::ConnectionInfo&, const std::string&, std::shared_ptr<p2p::Stream> s) override {
    asio::co_spawn(cx_->executor(), echo(std::move(s)), asio::detached);
  }
  std::optional<p2p::swarm::ToSwarm> poll() override { return std::nullopt; }
};

// One object per line; endl flushes, so a script reading through a pipe sees each event at once.
void print(const json& j) {
  std::cout << j.dump() << std::endl;
}

// _Exit runs no destructors and flushes no buffers, hence the explicit flushes. It lets a
// coroutine end the process while streams and the swarm are still open.
[[noreturn]] void finish(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(code);
}

// Does not return, so callers may use the checked value right after the test without an else
// branch.
[[noreturn]] void fail(const std::string& message) {
  print({{"event", "error"}, {"message", message}});
  finish(1);
}

// key must stay declared before id: members are initialised in declaration order and id is derived
// from the key. The key is generated anew for each Node, so the peer id differs from run to run.
struct Node {
  p2p::Ed25519KeyPair key = p2p::Ed25519KeyPair::generate();
  PeerId id = PeerId::from_public_key(key.public_key());
  std::unique_ptr<p2p::swarm::Swarm> swarm;
};

// Swarm, transport and identify all work from the one key, so the id proved in the handshake is
// the id announced. The composed behaviour wraps child events with the child's name, which
// run_dial uses to pick out identify.
std::unique_ptr<Node> make_node(asio::any_io_executor ex) {
  auto n = std::make_unique<Node>();
  std::vector<std::unique_ptr<p2p::Transport>> transports;
  transports.push_back(std::make_unique<p2p::tcp::TcpTransport>(ex, n->key));
  std::vector<std::unique_ptr<p2p::swarm::Behaviour>> children;
  children.push_back(std::make_unique<p2p::identify::Behaviour>(n->key.public_key()));
  children.push_back(std::make_unique<p2p::ping::Behaviour>());
  children.push_back(std::make_unique<EchoBehaviour>());
  n->swarm = std::make_unique<p2p::swarm::Swarm>(
      ex, n->id, std::move(transports), std::make_unique<p2p::swarm::ComposedBehaviour>(std::move(children)));
  return n;
}

// observed_addr is written as null when the peer sent none, so the key is present in either case.
json identify_json(const PeerId& peer, const p2p::identify::Info& info) {
  json addrs = json::array(), protos = json::array();
  for (const auto& a : info.listen_addrs) addrs.push_back(a.to_string());
  for (const auto& p : info.protocols) protos.push_back(p);
  return {{"event", "identify"},
          {"peer", peer.to_string()},
          {"protocol_version", info.protocol_version},
          {"agent_version", info.agent_version},
          {"protocols", protos},
          {"listen_addrs", addrs},
          {"observed_addr", info.observed_addr ? json(info.observed_addr->to_string()) : json(nullptr)}};
}

// Any address that fails to parse or to listen ends the process, even if earlier ones succeeded.
// The event loop has no exit of its own.
asio::awaitable<void> run_listen(std::vector<std::string> listen) {
  auto ex = co_await asio::this_coro::executor;
  auto node = make_node(ex);
  // Port 0 lets the system choose a free port; the real one becomes known through NewListenAddr.
  if (listen.empty()) listen.push_back("/ip4/127.0.0.1/tcp/0");
  for (const auto& text : listen) {
    auto addr = Multiaddr::parse(text);
    if (!addr) fail("bad listen address " + text + ": " + addr.error().to_string());
    auto r = node->swarm->listen(*addr);
    if (!r) fail(r.error().message);
  }
  auto log = base::logger("p2p-peer");
  for (;;) {
    auto e = co_await node->swarm->next_event();
    if (auto* l = std::get_if<p2p::swarm::event::NewListenAddr>(&e)) {
      // With the peer id appended, the printed line can be given to the dial mode as it is.
      Multiaddr full = l->addr;
      full.push_p2p(node->id);
      std::cout << full.to_string() << std::endl;
    } else if (auto* c = std::get_if<p2p::swarm::event::ConnectionEstablished>(&e)) {
      log->info("connected: {} via {}", c->conn.peer.to_string(), c->conn.remote_addr.to_string());
    } else if (auto* ic = std::get_if<p2p::swarm::event::IncomingConnectionError>(&e)) {
      log->info("inbound connection failed: {}", ic->error);
    }
  }
}

// Outcome shared between a coroutine and the one waiting for it. An empty error with done set
// means success.
struct EchoResult {
  bool done = false;
  std::string error;
};

// Holds shares of the stream and the data because it runs detached: the view below points into
// *data across every suspension.
asio::awaitable<void> echo_writer(std::shared_ptr<p2p::Stream> s, std::shared_ptr<base::Bytes> data,
                                  std::shared_ptr<EchoResult> res, std::shared_ptr<p2p::Signal> sig) {
  // Written in pieces, as an application would.
  base::BytesView v(*data);
  // For 600000 bytes the pieces are 262144, 262144 and 75712. With no bytes the loop is skipped
  // and the stream is just closed for writing.
  while (!v.empty()) {
    auto chunk = v.first(std::min<std::size_t>(v.size(), 256 * 1024));
    if (auto w = co_await s->write(chunk); !w) {
      res->error = std::string("echo write: ") + p2p::to_string(w.error());
      break;
    }
    v = v.subspan(chunk.size());
  }
  // Closed after a failed write too. The echoing side needs this end mark before it closes its own
  // half, and echo_one reads until that happens. The error is stored before done, so a waiter that
  // sees done also sees the error.
  s->close_write();
  res->done = true;
  sig->notify();
}

// Runs one echo round trip and leaves its outcome in out. The swarm is held by reference, so the
// caller must keep it until done is set; run_dial does so by waiting for every result.
asio::awaitable<void> echo_one(p2p::swarm::Swarm& swarm, PeerId peer, std::size_t bytes,
                               std::shared_ptr<EchoResult> out, std::shared_ptr<p2p::Signal> sig) {
  auto ex = co_await asio::this_coro::executor;
  // g++ 12 miscompiles braced lists inside co_await operands: build it first.
  std::vector<std::string> protocols{std::string(kEchoProtocol)};
  auto s = co_await swarm.open_stream(peer, protocols);
  if (!s) {
    out->error = "echo stream: " + s.error().message;
  } else {
    auto data = std::make_shared<base::Bytes>(bytes);
    randombytes_buf(data->data(), data->size());
    auto wres = std::make_shared<EchoResult>();
    // Writing runs beside reading. The echo side does not read on until its own write completes,
    // so sending a large payload first and reading afterwards could leave both sides waiting for
    // each other.
    asio::co_spawn(ex, echo_writer(*s, data, wres, sig), asio::detached);
    auto got = co_await p2p::read_to_end(**s, bytes);
    while (!wres->done) co_await sig->wait();
    // A write error is reported ahead of a read error, and the contents are compared only when
    // both directions succeeded.
    if (!wres->error.empty()) out->error = wres->error;
    else if (!got) out->error = std::string("echo read: ") + p2p::to_string(got.error());
    else if (*got != *data) out->error = "echo: data differs (" + std::to_string(got->size()) + " bytes back)";
  }
  out->done = true;
  sig->notify();
}

// Connects, waits for identify, then runs pings and echoes in that order. Until identify arrives,
// a failed dial, a closed connection or an identify error is fatal.
asio::awaitable<void> run_dial(Multiaddr target, int pings, std::size_t echo_bytes, std::size_t streams) {
  auto ex = co_await asio::this_coro::executor;
  auto node = make_node(ex);
  node->swarm->dial({target.peer_id(), {target}});
  std::optional<PeerId> peer;
  bool identified = false;
  while (!identified) {
    auto e = co_await node->swarm->next_event();
    if (auto* c = std::get_if<p2p::swarm::event::ConnectionEstablished>(&e)) {
      peer = c->conn.peer;
      print({{"event", "connected"}, {"peer", c->conn.peer.to_string()}, {"addr", c->conn.remote_addr.to_string()}});
    } else if (auto* d = std::get_if<p2p::swarm::event::OutgoingConnectionError>(&e)) {
      fail(d->message());
    } else if (auto* cl = std::get_if<p2p::swarm::event::ConnectionClosed>(&e)) {
      fail("connection closed: " + cl->reason);
    } else if (auto* b = std::get_if<p2p::swarm::event::Behaviour>(&e)) {
      // These any_cast calls on references throw on a type mismatch, so the name must be checked
      // before the inner event is cast to the identify type.
      auto& ce = std::any_cast<p2p::swarm::ComposedEvent&>(b->event);
      if (ce.name != "identify") continue;
      auto& ie = std::any_cast<p2p::identify::Event&>(ce.event);
      if (auto* r = std::get_if<p2p::identify::event::Received>(&ie)) {
        print(identify_json(r->peer, r->info));
        identified = true;
      } else if (auto* err = std::get_if<p2p::identify::event::Error>(&ie)) {
        fail("identify: " + err->error);
      }
    }
  }
  // Every ping uses the same stream, one after another, so the times exclude stream setup.
  if (pings > 0) {
    std::vector<std::string> protocols{std::string(p2p::ping::kProtocolId)};
    auto s = co_await node->swarm->open_stream(*peer, protocols);
    if (!s) fail("ping stream: " + s.error().message);
    for (int i = 0; i < pings; ++i) {
      auto rtt = co_await p2p::ping::ping_once(*s, 20s);
      if (!rtt) fail(p2p::ping::to_string(rtt.error()));
      // The count is divided by 1000 to give milliseconds: 1500 is printed as 1.5.
      print({{"event", "ping"}, {"rtt_ms", static_cast<double>(rtt->count()) / 1000.0}});
    }
    (*s)->close_write();
  }
  // Streams alone are enough: "--streams 3" without a byte count opens three streams that carry no
  // data and must still close properly. The byte count applies to each stream, so 1000 bytes on 4
  // streams send 4000 but print 1000.
  if (echo_bytes > 0 || streams > 1) {
    auto sig = std::make_shared<p2p::Signal>(ex);
    std::vector<std::shared_ptr<EchoResult>> results;
    for (std::size_t i = 0; i < streams; ++i) {
      results.push_back(std::make_shared<EchoResult>());
      asio::co_spawn(ex, echo_one(*node->swarm, *peer, echo_bytes, results.back(), sig), asio::detached);
    }
    // The signal is shared by all streams and their writers, so a wake-up may concern any of them;
    // each one leads to a fresh look at every result.
    for (;;) {
      bool all = true;
      for (auto& r : results) all = all && r->done;
      if (all) break;
      co_await sig->wait();
    }
    for (auto& r : results)
      if (!r->error.empty()) fail(r->error);
    print({{"event", "echo"}, {"bytes", echo_bytes}, {"streams", streams}, {"ok", true}});
  }
  finish(0);
}

// strtoull sets errno on overflow but does not clear it, so it is zeroed first. "10x" fails
// because end stops at the x. A leading minus is refused since strtoull would wrap it: "-1" would
// become 18446744073709551615.
std::optional<std::uint64_t> number(const char* s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || !end || *end || s[0] == '-') return std::nullopt;
  return v;
}

// Exit code 2 separates a wrong command line from a failed run, which exits with 1.
int usage() {
  std::cerr << "usage: p2p-peer listen [--listen MULTIADDR]...\n"
               "       p2p-peer dial MULTIADDR [--ping N] [--echo-bytes N] [--streams N] [--timeout-ms N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::init_logging();
  // Must come before any key generation or randombytes_buf call. A positive result means libsodium
  // was already initialised and is no error.
  if (sodium_init() < 0) return 1;
  if (argc < 2) return usage();
  std::string mode = argv[1];
  asio::io_context ioc;
  if (mode == "listen") {
    std::vector<std::string> listen;
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--listen" && i + 1 < argc) listen.push_back(argv[++i]);
      else return usage();
    }
    asio::co_spawn(ioc, run_listen(listen), asio::detached);
  } else if (mode == "dial" && argc >= 3) {
    auto target = Multiaddr::parse(argv[2]);
    if (!target) fail(std::string("bad address: ") + target.error().to_string());
    std::uint64_t pings = 0, bytes = 0, streams = 1, timeout_ms = 60000;
    for (int i = 3; i < argc; ++i) {
      std::string a = argv[i];
      // Every dial flag takes a number, so arguments are consumed in pairs and a flag left without
      // its value is a usage error.
      if (i + 1 >= argc) return usage();
      auto v = number(argv[++i]);
      if (!v) return usage();
      if (a == "--ping") pings = *v;
      else if (a == "--echo-bytes") bytes = *v;
      else if (a == "--streams") streams = std::max<std::uint64_t>(*v, 1);
      else if (a == "--timeout-ms") timeout_ms = *v;
      else return usage();
    }
    asio::co_spawn(ioc, run_dial(*target, static_cast<int>(pings), bytes, streams), asio::detached);
    auto deadline = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(timeout_ms));
    deadline->async_wait([](boost::system::error_code ec) {
      if (!ec) fail("timed out");
    });
  } else {
    return usage();
  }
  // The coroutines spawned above make progress only inside run, on this one thread, so their
  // shared results need no locks.
  ioc.run();
  return 0;
}
