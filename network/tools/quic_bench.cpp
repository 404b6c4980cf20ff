// quic-bench: the measuring side of network/bench/quic.sh, over the QUIC
// transport (the TCP counterpart is p2p-bench; same protocol and output).
//
//   quic-bench listen [--listen MULTIADDR]
//       serves "/bench/sink/1.0.0" (reads a stream to its end, answers the
//       byte count as 8 bytes big-endian); prints its listen address ending
//       in /p2p/<peer id>; runs until killed.
//   quic-bench bulk MULTIADDR [--bytes N]
//       one connection, one stream: sends N bytes, waits for the count.
//   quic-bench setups MULTIADDR [--seconds S]
//       dials (QUIC + TLS 1.3 handshake) and closes connections for S seconds.
//
// Results: one JSON object per line on stdout.
#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "network/quic/transport.hpp"
#include "p2p/multistream/driver.hpp"
#include "p2p/swarm/swarm.hpp"

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSinkProtocol = "/bench/sink/1.0.0";

void print(const json& j) { std::cout << j.dump() << std::endl; }

[[noreturn]] void finish(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(code);  // connections may still be in flight; skip teardown
}

[[noreturn]] void fail(const std::string& message) {
  print({{"event", "error"}, {"message", message}});
  finish(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::unique_ptr<network::quic::QuicTransport> make_transport(asio::any_io_executor ex, const p2p::Ed25519KeyPair& key) {
  return network::quic::quic_transport_new(ex, network::quic::quic_config_new(key, std::nullopt));
}

asio::awaitable<void> sink(std::shared_ptr<p2p::Stream> s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return;
    if (*n == 0) break;
    total += *n;
  }
  std::uint8_t out[8];
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  if (co_await s->write(base::BytesView(out, 8))) s->close_write();
}

class SinkBehaviour : public p2p::swarm::Behaviour {
 public:
  std::string_view name() const override { return "sink"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kSinkProtocol)}; }
  void on_inbound_stream(const p2p::swarm::ConnectionInfo&, const std::string&, std::shared_ptr<p2p::Stream> s) override {
    asio::co_spawn(cx_->executor(), sink(std::move(s)), asio::detached);
  }
  std::optional<p2p::swarm::ToSwarm> poll() override { return std::nullopt; }
};

asio::awaitable<void> run_listen(asio::any_io_executor ex, std::string listen) {
  auto key = p2p::Ed25519KeyPair::generate();
  auto id = p2p::PeerId::from_public_key(key.public_key());
  std::vector<std::unique_ptr<p2p::Transport>> transports;
  transports.push_back(make_transport(ex, key));
  auto swarm = std::make_unique<p2p::swarm::Swarm>(ex, id, std::move(transports), std::make_unique<SinkBehaviour>());
  auto addr = p2p::Multiaddr::parse(listen);
  if (!addr) fail("bad listen address " + listen);
  if (auto r = swarm->listen(*addr); !r) fail(r.error().message);
  for (;;) {
    auto e = co_await swarm->next_event();
    if (auto* l = std::get_if<p2p::swarm::event::NewListenAddr>(&e))
      std::cout << l->addr.to_string() << "/p2p/" << id.to_string() << std::endl;
  }
}

asio::awaitable<void> run_bulk(asio::any_io_executor ex, p2p::Multiaddr target, std::uint64_t bytes) {
  auto key = p2p::Ed25519KeyPair::generate();
  auto t = make_transport(ex, key);
  auto up = co_await t->dial(target, target.peer_id());
  if (!up) fail("dial: " + up.error().message);
  auto t0 = Clock::now();
  auto s = co_await up->conn->open_stream();
  if (!s) fail(std::string("open stream: ") + p2p::to_string(s.error()));
  std::vector<std::string> protocols{std::string(kSinkProtocol)};
  auto n = co_await p2p::multistream::negotiate_outbound(*s, protocols);
  if (!n) fail(std::string("negotiation: ") + p2p::multistream::to_string(n.error()));
  base::Bytes chunk(1 << 20);
  randombytes_buf(chunk.data(), chunk.size());
  std::uint64_t left = bytes;
  while (left > 0) {
    auto piece = base::BytesView(chunk).first(std::min<std::uint64_t>(left, chunk.size()));
    if (auto w = co_await n->stream->write(piece); !w) fail(std::string("write: ") + p2p::to_string(w.error()));
    left -= piece.size();
  }
  n->stream->close_write();
  std::uint8_t ack[8];
  if (auto r = co_await p2p::read_exact(*n->stream, ack); !r) fail(std::string("read count: ") + p2p::to_string(r.error()));
  std::uint64_t got = 0;
  for (auto b : ack) got = (got << 8) | b;
  if (got != bytes) fail("peer counted " + std::to_string(got) + " bytes, sent " + std::to_string(bytes));
  double secs = seconds_since(t0);
  print({{"event", "bulk"}, {"bytes", bytes}, {"seconds", secs}, {"bytes_per_second", double(bytes) / secs}});
  finish(0);
}

asio::awaitable<void> run_setups(asio::any_io_executor ex, p2p::Multiaddr target, double seconds) {
  auto key = p2p::Ed25519KeyPair::generate();
  auto t = make_transport(ex, key);
  auto t0 = Clock::now();
  std::uint64_t count = 0;
  while (seconds_since(t0) < seconds) {
    auto up = co_await t->dial(target, target.peer_id());
    if (!up) fail("dial: " + up.error().message);
    up->conn->close();
    ++count;
  }
  double secs = seconds_since(t0);
  print({{"event", "setups"}, {"count", count}, {"seconds", secs}, {"per_second", double(count) / secs}});
  finish(0);
}

int usage() {
  std::cerr << "usage: quic-bench listen [--listen MULTIADDR]\n"
               "       quic-bench bulk MULTIADDR [--bytes N]\n"
               "       quic-bench setups MULTIADDR [--seconds S]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::init_logging();
  if (sodium_init() < 0 || argc < 2) return usage();
  std::string mode = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  std::string listen = "/ip4/127.0.0.1/udp/0/quic-v1";
  std::optional<p2p::Multiaddr> target;
  std::uint64_t bytes = 256ull << 20;
  double seconds = 3;
  std::size_t i = 0;
  if (mode == "bulk" || mode == "setups") {
    if (args.empty()) return usage();
    auto m = p2p::Multiaddr::parse(args[0]);
    if (!m) fail("bad address " + args[0]);
    target = *m;
    i = 1;
  } else if (mode != "listen") {
    return usage();
  }
  for (; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    const auto& flag = args[i];
    const auto& value = args[i + 1];
    char* end = nullptr;
    double num = std::strtod(value.c_str(), &end);
    bool is_num = end && *end == 0 && num > 0;
    if (flag == "--listen" && mode == "listen") listen = value;
    else if (flag == "--bytes" && is_num) bytes = static_cast<std::uint64_t>(num);
    else if (flag == "--seconds" && is_num) seconds = num;
    else return usage();
  }
  asio::io_context ioc;
  auto ex = ioc.get_executor();
  if (mode == "listen") asio::co_spawn(ioc, run_listen(ex, listen), asio::detached);
  else if (mode == "bulk") asio::co_spawn(ioc, run_bulk(ex, *target, bytes), asio::detached);
  else asio::co_spawn(ioc, run_setups(ex, *target, seconds), asio::detached);
  ioc.run();
  return 0;
}
