// fuzz-deps: velthorne_network velthorne_p2p velthorne_base
// The datagram-in path of an endpoint: header inspection, the replies sent
// without a connection, a server connection fed the input as its first
// datagram (with replays and truncation), and a server connection in the
// middle of a real handshake fed the input as its next datagram.
#include <cstddef>
#include <cstdint>

#include "network/quic/config.hpp"
#include "network/quic/connection.hpp"
#include "network/quic/packet.hpp"

using namespace network::quic;

namespace {

struct Fixture {
  Fixture()
      : key(p2p::Ed25519KeyPair::from_seed(seed())),
        config(quic_config_new(key, std::span<const std::uint8_t, 32>(seed()))),
        settings(quic_settings_from_config(config)) {
    // A real client Initial, made once.
    ConnectionHooks h;
    h.send = [this](base::BytesView d, const udp::endpoint&) {
      if (initial.empty()) initial.assign(d.begin(), d.end());
    };
    auto c = QuicConnection::connect(io.get_executor(), settings, h, Path{remote, local}, std::nullopt, now, options());
    if (c) (*c)->start(now);
  }
  static ConnectionOptions options() {
    ConnectionOptions o;
    o.drive_timer = false;
    return o;
  }
  static const std::array<std::uint8_t, 32>& seed() {
    static const std::array<std::uint8_t, 32> s = [] {
      std::array<std::uint8_t, 32> a{};
      a.fill(9);
      return a;
    }();
    return s;
  }
  boost::asio::io_context io;
  p2p::Ed25519KeyPair key;
  QuicTransportConfig config;
  std::shared_ptr<const QuicSettings> settings;
  const udp::endpoint local{boost::asio::ip::make_address("127.0.0.1"), 4002};
  const udp::endpoint remote{boost::asio::ip::make_address("127.0.0.1"), 4001};
  const Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  base::Bytes initial;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  base::BytesView in(data, size);
  (void)inspect_datagram(in);
  (void)version_negotiation_reply(in);
  (void)stateless_reset_reply(in, f.settings->endpoint.reset_key);
  const Path path{f.local, f.remote};
  const auto now = f.now;
  if (may_start_connection(in)) {
    auto c = QuicConnection::accept(f.io.get_executor(), f.settings, ConnectionHooks{}, in, path, now, f.options());
    if (c) {
      c->on_datagram(in, path, now);
      // The same bytes again and cut in half: replays and truncation.
      c->on_datagram(in, path, now);
      c->on_datagram(in.subspan(0, in.size() / 2), path, now);
      c->on_timeout(now + std::chrono::seconds(6));
    }
  }
  if (!f.initial.empty()) {
    auto c = QuicConnection::accept(f.io.get_executor(), f.settings, ConnectionHooks{}, f.initial, path, now,
                                    f.options());
    if (c) {
      c->on_datagram(f.initial, path, now);
      c->on_datagram(in, path, now + std::chrono::milliseconds(1));
      c->on_timeout(c->deadline() == Clock::time_point::max() ? now : c->deadline());
    }
  }
  f.io.restart();
  f.io.poll();
  return 0;
}
