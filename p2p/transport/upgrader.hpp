#pragma once
// The upgrade of a raw byte stream into a connection to a proven peer:
// multistream-select "/noise", the Noise XX handshake, multistream-select
// "/yamux/1.0.0", then Yamux. The same steps for a TCP socket, a relayed
// stream and any later stream-based transport; each transport hands its raw
// stream here. Both negotiations are lazy on the dialling side: proposals go
// out with the data behind them.
//
//   Upgrader up(ex, identity);
//   auto c = co_await up.upgrade(std::make_shared<tcp::SocketStream>(std::move(sock)),
//                                UpgradeRole::kDialer, expected_peer);
//
// The dialling role is Noise initiator and Yamux client, the listening role
// responder and server; a hole-punching dialer may take the listening role.
// io_context thread only; an upgrade in flight keeps what it needs, so the
// Upgrader may go first.
#include <chrono>
#include <memory>
#include <optional>

#include "base/asio.hpp"
#include "p2p/multistream/core.hpp"
#include "p2p/noise/core.hpp"
#include "p2p/transport/error.hpp"
#include "p2p/transport/stream.hpp"
#include "p2p/yamux/core.hpp"

namespace p2p {

enum class UpgradeRole { kDialer, kListener };

struct UpgradeSettings {
  std::chrono::milliseconds timeout{10000};  // security + muxer negotiation, whole
  multistream::Settings multistream;
  yamux::Settings yamux;
};

struct UpgradedStream {
  PeerId peer;
  std::shared_ptr<MuxedConnection> conn;
};

class Upgrader {
 public:
  // Makes the Noise configuration (a fresh X25519 static key signed by `identity`).
  Upgrader(boost::asio::any_io_executor ex, const Ed25519KeyPair& identity, UpgradeSettings s = {});

  // Secures and multiplexes `raw`, which it owns from then on (a failed
  // upgrade resets it). With `expected`, a different proven peer fails.
  // Errors: kSecurity ("security negotiation: <reason>", "noise: <reason>"),
  // kPeerIdMismatch, kMuxer ("muxer negotiation: <reason>"), kIo, and
  // kTimeout ("upgrade timed out") once UpgradeSettings::timeout passed.
  boost::asio::awaitable<base::Result<UpgradedStream, TransportError>> upgrade(std::shared_ptr<Stream> raw,
                                                                              UpgradeRole role,
                                                                              std::optional<PeerId> expected) const;

  const noise::Config& noise_config() const { return *noise_; }
  const UpgradeSettings& settings() const { return s_; }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<const noise::Config> noise_;
  UpgradeSettings s_;
};

}  // namespace p2p
