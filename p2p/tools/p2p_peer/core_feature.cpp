// The core of p2p-peer: TCP, identify, ping and the echo protocol.
//   dial flags: --ping N, --echo-bytes N, --streams N
#include <sodium.h>

#include <iostream>

#include "base/log.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/tools/p2p_peer/feature.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace p2p::peer_tool {
namespace {

// Supplies the basic abilities of the tool as one feature: the TCP transport, the identify, ping
// and echo behaviours, and the dial steps that use them. parse stores the flag values, the add
// functions fill the swarm's parts, and on_event turns swarm events into output. In dial mode
// on_event also records the target in n.peer and sets identified_, which run_dial waits for before
// it opens a stream. Echo streams run as detached coroutines that report through EchoResult and a
// shared Signal.
constexpr std::string_view kEchoProtocol = "/test/echo/1.0.0";
// Sent to other peers by identify; a remote p2p-peer prints it as "agent_version".
constexpr std::string_view kAgentVersion = "p2p-peer/0.1.0";

// A failed write ends the coroutine at once, while a read error or end of data still closes the
// write side, which the dialer's read_to_end depends on.
asio::awaitable<void> echo(std::shared_ptr<Stream> s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    if (!co_await s->write(base::BytesView(buf).first(*n))) co_return;
  }
  s->close_write();
}

// Accepts inbound echo streams and gives each its own coroutine, so a slow stream does not hold up
// the others.
class EchoBehaviour : public swarm::Behaviour {
 public:
  std::string_view name() const override { return "echo"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEchoProtocol)}; }
  void on_inbound_stream(const swarm::ConnectionInfo&, const std::string&, std::shared_ptr<Stream> s) override {
    asio::co_spawn(cx_->executor(), echo(std::move(s)), asio::detached);
  }
  std::optional<swarm::ToSwarm> poll() override { return std::nullopt; }
};

// The address lists are converted to text; a missing observed address becomes null rather than
// being left out.
json identify_json(const PeerId& peer, const identify::Info& info) {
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

// Filled by one coroutine and read by another once done is set, so error must be written before
// done.
struct EchoResult {
  bool done = false;
  std::string error;
};

// Sends data in pieces of up to 256 KiB, then closes the write side so that the echo can end. The
// shared data pointer keeps the viewed bytes alive while a write is suspended.
asio::awaitable<void> echo_writer(std::shared_ptr<Stream> s, std::shared_ptr<base::Bytes> data,
                                  std::shared_ptr<EchoResult> res, std::shared_ptr<Signal> sig) {
  // Written in pieces, as an application would.
  base::BytesView v(*data);
  while (!v.empty()) {
    auto chunk = v.first(std::min<std::size_t>(v.size(), 256 * 1024));
    if (auto w = co_await s->write(chunk); !w) {
      res->error = std::string("echo write: ") + to_string(w.error());
      break;
    }
    v = v.subspan(chunk.size());
  }
  s->close_write();
  res->done = true;
  sig->notify();
}

// Sends random bytes and checks that the same bytes return. Random content makes misplaced or
// repeated blocks show up in the comparison, which constant bytes would hide.
asio::awaitable<void> echo_one(swarm::Swarm& swarm, PeerId peer, std::size_t bytes, std::shared_ptr<EchoResult> out,
                               std::shared_ptr<Signal> sig) {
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
    // The writer gets its own result, wres, because out may be marked done only after reading and
    // comparing have finished as well.
    asio::co_spawn(ex, echo_writer(*s, data, wres, sig), asio::detached);
    auto got = co_await read_to_end(**s, bytes);
    while (!wres->done) co_await sig->wait();
    if (!wres->error.empty()) out->error = wres->error;
    else if (!got) out->error = std::string("echo read: ") + to_string(got.error());
    else if (*got != *data) out->error = "echo: data differs (" + std::to_string(got->size()) + " bytes back)";
  }
  out->done = true;
  sig->notify();
}

// State flows one way: parse sets the counts, on_event sets identified_, and run_dial reads both.
class CoreFeature : public Feature {
 public:
  std::string_view name() const override { return "core"; }

  // Returns how many arguments were used: 2 for "--ping 5", 0 when the flag is not one of these or
  // has no value after it, and -1 with error set when the value is not a number.
  int parse(Mode mode, std::span<const std::string> args, std::string& error) override {
    if (mode != Mode::kDial || args.size() < 2) return 0;
    // Points at the member the flag sets, so one piece of number handling serves all three flags.
    // The member is left untouched if the number is bad.
    std::uint64_t* slot = nullptr;
    if (args[0] == "--ping") slot = &pings_;
    else if (args[0] == "--echo-bytes") slot = &echo_bytes_;
    else if (args[0] == "--streams") slot = &streams_;
    else return 0;
    auto v = parse_number(args[1]);
    if (!v) {
      error = args[0] + ": not a number: " + args[1];
      return -1;
    }
    *slot = *v;
    return 2;
  }

  void add_transports(Node& n, std::vector<std::unique_ptr<Transport>>& out) override {
    out.push_back(std::make_unique<tcp::TcpTransport>(n.ex, n.key));
  }

  void add_behaviours(Node& n, std::vector<std::unique_ptr<swarm::Behaviour>>& out) override {
    identify::Settings is;
    is.agent_version = std::string(kAgentVersion);
    out.push_back(std::make_unique<identify::Behaviour>(n.key.public_key(), is));
    out.push_back(std::make_unique<ping::Behaviour>());
    out.push_back(std::make_unique<EchoBehaviour>());
  }

  // Called with swarm events in both modes; the mode decides between listener logging and tracking
  // the dialed target.
  void on_event(Node& n, const swarm::SwarmEvent& e) override {
    if (auto* l = std::get_if<swarm::event::NewListenAddr>(&e)) {
      // A dialer can also listen, for instance when it provides a record, and its standard output
      // must stay one JSON object per line.
      if (n.mode != Mode::kListen) return;
      Multiaddr full = l->addr;
      full.push_p2p(n.id);
      std::cout << full.to_string() << std::endl;
      return;
    }
    if (n.mode == Mode::kListen) {
      if (auto* c = std::get_if<swarm::event::ConnectionEstablished>(&e))
        log_->info("connected: {} via {}", c->conn.peer.to_string(), c->conn.remote_addr.to_string());
      else if (auto* ic = std::get_if<swarm::event::IncomingConnectionError>(&e))
        log_->info("inbound connection failed: {}", ic->error);
      return;
    }
    // Dial mode: the first connection to the target and its identify.
    if (auto* c = std::get_if<swarm::event::ConnectionEstablished>(&e)) {
      // Keeps the first matching connection. If the target address names a peer id, connections to
      // other peers are passed over; if it names none, the first connection made becomes the
      // target.
      if (n.peer || (n.target->peer_id() && c->conn.peer != *n.target->peer_id())) return;
      n.peer = c->conn.peer;
      print({{"event", "connected"}, {"peer", c->conn.peer.to_string()}, {"addr", c->conn.remote_addr.to_string()}});
    } else if (auto* d = std::get_if<swarm::event::OutgoingConnectionError>(&e)) {
      // Once the target is connected, a failed dial is not fatal: it may belong to another peer.
      if (!n.peer) fail(d->message());
    } else if (auto* cl = std::get_if<swarm::event::ConnectionClosed>(&e)) {
      // A close matters here only while identify is outstanding and only for the target; later it
      // shows as a failure of whichever step uses the connection.
      if (!identified_ && n.peer && cl->conn.peer == *n.peer) fail("connection closed: " + cl->reason);
    } else if (auto* ie = child_event<identify::Event>(e, "identify")) {
      // Identify data can arrive more than once, but is printed once.
      if (identified_) return;
      if (auto* r = std::get_if<identify::event::Received>(ie)) {
        if (!n.peer || r->peer != *n.peer) return;
        print(identify_json(r->peer, r->info));
        identified_ = true;
      } else if (auto* err = std::get_if<identify::event::Error>(ie)) {
        if (n.peer && err->peer == *n.peer) fail("identify: " + err->error);
      }
    }
  }

  // Waiting on identified_ also guarantees that n.peer is set, because on_event accepts identify
  // data only from the recorded peer. The dereferences below rely on that.
  asio::awaitable<void> run_dial(Node& n) override {
    // The overall --timeout-ms bounds this wait.
    co_await wait_until(n, [this] { return identified_; }, std::chrono::hours(24));
    if (pings_ > 0) {
      std::vector<std::string> protocols{std::string(ping::kProtocolId)};
      auto s = co_await n.swarm->open_stream(*n.peer, protocols);
      if (!s) fail("ping stream: " + s.error().message);
      for (std::uint64_t i = 0; i < pings_; ++i) {
        auto rtt = co_await ping::ping_once(*s, 20s);
        if (!rtt) fail(ping::to_string(rtt.error()));
        print({{"event", "ping"}, {"rtt_ms", static_cast<double>(rtt->count()) / 1000.0}});
      }
      (*s)->close_write();
    }
    // "--streams 0" is treated as one stream.
    std::size_t streams = std::max<std::uint64_t>(streams_, 1);
    if (echo_bytes_ > 0 || streams > 1) {
      auto sig = std::make_shared<Signal>(n.ex);
      std::vector<std::shared_ptr<EchoResult>> results;
      for (std::size_t i = 0; i < streams; ++i) {
        results.push_back(std::make_shared<EchoResult>());
        asio::co_spawn(n.ex, echo_one(*n.swarm, *n.peer, echo_bytes_, results.back(), sig), asio::detached);
      }
      // Waits for all streams before looking at errors, so the error reported is the first in
      // stream order, not in time.
      for (;;) {
        bool all = true;
        for (auto& r : results) all = all && r->done;
        if (all) break;
        co_await sig->wait();
      }
      for (auto& r : results)
        if (!r->error.empty()) fail(r->error);
      print({{"event", "echo"}, {"bytes", echo_bytes_}, {"streams", streams}, {"ok", true}});
    }
  }

 private:
  std::uint64_t pings_ = 0, echo_bytes_ = 0, streams_ = 1;
  // Goes from false to true once and is not reset.
  bool identified_ = false;
  std::shared_ptr<spdlog::logger> log_ = base::logger("p2p-peer");
};

// Constructed during static initialisation with a factory, so the feature is made without its
// class being named outside this namespace.
const Registrar kCore(0, [] { return std::make_unique<CoreFeature>(); });

}  // namespace
}  // namespace p2p::peer_tool
