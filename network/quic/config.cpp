/*
 * Turns a node's Ed25519 identity into its QUIC configuration, and that configuration into the
 * settings record that endpoints and connections share. quic_config_new runs first: it makes the
 * TLS credentials and chooses the stateless reset key, derived when a matching secret is given and
 * random otherwise. quic_settings_from_config then copies the limits into one ConnectionSettings
 * value used for both client and server, and clones the reset key. A GnuTLS failure aborts the
 * process, so none of these functions returns an error.
 */
#include "network/quic/config.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>

namespace network::quic {

namespace {

// quic_config_new cannot fail for an Ed25519 identity; if GnuTLS does, the
// process is broken beyond what an error value could report.
[[noreturn]] void invariant_breach(const char* what, const std::string& detail) {
  std::fprintf(stderr, "quic: %s: %s\n", what, detail.c_str());
  std::abort();
}

base::SecretBytes random_bytes(std::size_t n) {
  base::SecretBytes out(n);
  if (int rc = gnutls_rnd(GNUTLS_RND_KEY, out.data(), n); rc < 0) invariant_breach("random", gnutls_strerror(rc));
  return out;
}

}  // namespace

// Extract condenses the secret into `prk`, and expand stretches that into the key, bound to
// kResetKeyInfo. The same secret gives the same key, so tokens stay valid across restarts of a
// node that keeps its identity.
StatelessResetKey StatelessResetKey::derive(std::span<const std::uint8_t, 32> ed25519_secret) {
  // RFC 5869 with no salt: the salt is HashLen zero bytes.
  std::array<std::uint8_t, 32> salt{};
  base::SecretBytes prk(32);
  gnutls_datum_t ikm{const_cast<unsigned char*>(ed25519_secret.data()), 32};
  gnutls_datum_t salt_d{salt.data(), static_cast<unsigned>(salt.size())};
  if (int rc = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt_d, prk.data()); rc < 0)
    invariant_breach("hkdf", gnutls_strerror(rc));
  StatelessResetKey k;
  k.key_ = base::SecretBytes(32);
  gnutls_datum_t prk_d{prk.data(), 32};
  gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(kResetKeyInfo.data())),
                      static_cast<unsigned>(kResetKeyInfo.size())};
  if (int rc = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info, k.key_.data(), 32); rc < 0)
    invariant_breach("hkdf", gnutls_strerror(rc));
  return k;
}

StatelessResetKey StatelessResetKey::random() {
  StatelessResetKey k;
  k.key_ = random_bytes(64);
  return k;
}

StatelessResetKey StatelessResetKey::clone() const {
  StatelessResetKey k;
  k.key_ = key_.clone();
  return k;
}

// The 32-byte MAC is cut to its first 16 bytes, the size QUIC fixes for a reset token. The result
// depends on nothing but key and id, so a token can be recomputed without storing it.
std::array<std::uint8_t, kStatelessResetTokenLength> StatelessResetKey::token(base::BytesView cid) const {
  std::array<std::uint8_t, 32> mac{};
  if (int rc = gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), cid.data(), cid.size(), mac.data());
      rc < 0)
    invariant_breach("hmac", gnutls_strerror(rc));
  std::array<std::uint8_t, kStatelessResetTokenLength> out{};
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

QuicTransportConfig quic_config_new(const p2p::Ed25519KeyPair& identity,
                                    std::optional<std::span<const std::uint8_t, 32>> secret) {
  auto make_tls = [&]() {
    auto c = p2p::tls::Credentials::make(identity);
    if (!c) invariant_breach("tls", c.error().to_string());
    return std::make_shared<const p2p::tls::Credentials>(std::move(*c));
  };
  // A secret that does not belong to the identity would tie reset tokens to
  // another node; treat it as no secret.
  std::optional<StatelessResetKey> key;
  if (secret && p2p::Ed25519KeyPair::from_seed(*secret).public_key() == identity.public_key())
    key = StatelessResetKey::derive(*secret);
  QuicTransportConfig c{
      .client_tls = make_tls(),
      .server_tls = make_tls(),
      .identity = identity.clone(),
      .reset_key = key ? std::move(*key) : StatelessResetKey::random(),
  };
  return c;
}

std::shared_ptr<const QuicSettings> quic_settings_from_config(const QuicTransportConfig& config) {
  ConnectionSettings conn;
  conn.max_streams_bidi = config.max_concurrent_stream_limit;
  conn.max_streams_uni = 0;
  conn.max_datagram_frame_size = 0;
  conn.keep_alive = config.keep_alive_interval;
  conn.max_idle = std::chrono::milliseconds(config.max_idle_timeout);
  conn.handshake_timeout = config.handshake_timeout;
  conn.stream_window = config.max_stream_data;
  conn.connection_window = config.max_connection_data;
  conn.mtu_discovery = config.mtu_discovery.has_value();
  std::size_t mtu = config.initial_mtu.value_or(1200);
  // The larger of the starting size and the probing bound wins: 1200 with an upper bound of 1452
  // gives 1452, while 1200 with discovery off stays 1200.
  if (config.mtu_discovery && config.mtu_discovery->upper_bound > mtu) mtu = config.mtu_discovery->upper_bound;
  conn.initial_mtu = mtu;
  if (config.congestion) conn.initial_window = config.congestion->initial_window;

  // The token key is drawn anew on each call, so two settings records built from one config share
  // the reset key but not the token key.
  auto s = std::make_shared<QuicSettings>(QuicSettings{
      .client = ClientSettings{.tls = config.client_tls, .connection = conn, .version = kQuicV1},
      .server = ServerSettings{.tls = config.server_tls, .connection = conn, .migration = false,
                               .token_key = random_bytes(64)},
      .endpoint = EndpointSettings{.reset_key = config.reset_key.clone()},
  });
  return s;
}

}  // namespace network::quic
