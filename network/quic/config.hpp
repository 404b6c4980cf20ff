#pragma once
// The QUIC transport's configuration, built once per node from its identity,
// and the settings records every endpoint and connection shares read-only.
// Values are immutable after construction; share them through
// `std::shared_ptr<const QuicSettings>`.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/tls/session.hpp"

namespace network::quic {

inline constexpr std::uint32_t kQuicV1 = 0x00000001;
inline constexpr std::size_t kStatelessResetTokenLength = 16;
inline constexpr std::string_view kResetKeyInfo = "libp2p quic stateless reset key";

// Path MTU probing parameters.
struct MtuDiscoveryConfig {
  std::chrono::seconds interval{600};
  std::uint16_t upper_bound = 1452;
  std::uint16_t minimum_change = 20;
  std::chrono::seconds black_hole_cooldown{60};
};

enum class CongestionAlgorithm { kBbr };

struct CongestionConfig {
  CongestionAlgorithm algorithm = CongestionAlgorithm::kBbr;
  std::uint64_t initial_window = 240'000;
};

// HMAC-SHA256 key of the stateless-reset tokens: 32 bytes derived from the
// identity secret, or 64 random bytes when there is no secret to derive from.
class StatelessResetKey {
 public:
  // HKDF-SHA256, no salt, IKM = the 32-byte Ed25519 secret, info
  // "libp2p quic stateless reset key", 32 bytes out.
  static StatelessResetKey derive(std::span<const std::uint8_t, 32> ed25519_secret);
  static StatelessResetKey random();

  // HMAC-SHA256(key, cid) cut to 16 bytes: the token for connection id `cid`.
  std::array<std::uint8_t, kStatelessResetTokenLength> token(base::BytesView cid) const;
  std::span<const std::uint8_t> bytes() const { return key_.view(); }
  StatelessResetKey clone() const;

 private:
  base::SecretBytes key_;
};

struct QuicTransportConfig {
  std::chrono::milliseconds handshake_timeout{5000};
  std::uint32_t max_idle_timeout = 10'000;  // milliseconds
  std::chrono::milliseconds keep_alive_interval{5000};
  std::uint32_t max_concurrent_stream_limit = 256;
  std::uint32_t max_stream_data = 10'000'000;
  std::uint32_t max_connection_data = 15'000'000;
  bool support_draft_29 = false;
  std::optional<MtuDiscoveryConfig> mtu_discovery = MtuDiscoveryConfig{};
  std::optional<std::uint16_t> initial_mtu = 1452;
  std::optional<CongestionConfig> congestion = CongestionConfig{};
  std::shared_ptr<const p2p::tls::Credentials> client_tls;  // own certificate, used when dialing
  std::shared_ptr<const p2p::tls::Credentials> server_tls;  // own certificate, used when accepting
  p2p::Ed25519KeyPair identity;
  StatelessResetKey reset_key;
};

// Builds the configuration with the values above and two fresh certificates.
// `secret` is the identity's 32-byte Ed25519 secret (seed) the reset key is
// derived from; without it the reset key is random. Does not fail: a TLS
// failure for an Ed25519 identity is an invariant breach (aborts).
QuicTransportConfig quic_config_new(const p2p::Ed25519KeyPair& identity,
                                    std::optional<std::span<const std::uint8_t, 32>> secret);

// The connection values both sides share.
struct ConnectionSettings {
  std::uint64_t max_streams_bidi = 256;
  std::uint64_t max_streams_uni = 0;
  std::uint64_t max_datagram_frame_size = 0;  // no DATAGRAM frames received
  std::chrono::milliseconds keep_alive{5000};
  std::chrono::milliseconds max_idle{10'000};
  std::chrono::milliseconds handshake_timeout{5000};
  std::uint64_t stream_window = 10'000'000;
  std::uint64_t connection_window = 15'000'000;
  std::uint64_t send_window = 10'000'000;  // bytes buffered unacknowledged per connection
  std::size_t initial_mtu = 1452;          // max UDP payload we send; 1200 is the floor
  bool mtu_discovery = true;
  std::uint64_t initial_window = 240'000;  // see the closing note: ngtcp2 picks its own
  std::chrono::milliseconds initial_rtt{333};
};

struct ServerSettings {
  std::shared_ptr<const p2p::tls::Credentials> tls;
  ConnectionSettings connection;
  bool migration = false;  // an accepted connection is never moved to another address
  base::SecretBytes token_key;  // 64 random bytes (address-validation tokens)
};

struct ClientSettings {
  std::shared_ptr<const p2p::tls::Credentials> tls;
  ConnectionSettings connection;
  std::uint32_t version = kQuicV1;
};

struct EndpointSettings {
  StatelessResetKey reset_key;
  std::array<std::uint32_t, 1> supported_versions{kQuicV1};
  std::size_t max_udp_payload = 1472;  // largest datagram accepted
  bool grease_quic_bit = true;
  std::chrono::milliseconds min_reset_interval{20};
};

struct QuicSettings {
  ClientSettings client;
  ServerSettings server;
  EndpointSettings endpoint;
};

std::shared_ptr<const QuicSettings> quic_settings_from_config(const QuicTransportConfig& config);

}  // namespace network::quic
