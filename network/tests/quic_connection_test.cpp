// QUIC connections over an in-memory wire with a virtual clock: handshakes
// and the libp2p certificate rules, the advertised limits, time-outs, bad
// datagrams, streams and flow control.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/hex.hpp"
#include "network/quic/connection.hpp"
#include "network/tests/quic_sim.hpp"
#include "p2p/tests/support/bytes.hpp"
#include "p2p/tests/support/x509.hpp"
#include "p2p/tls/certificate.hpp"

namespace network::quic {
namespace VELTHORNE_UNITY_ID {

using test::Identity;
using test::Sim;
using namespace std::chrono_literals;
using Kind = QuicTransportError::Kind;

template <typename T>
std::shared_ptr<std::optional<T>> spawn(Sim& sim, std::function<boost::asio::awaitable<T>()> f) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(
      sim.io, [out, f = std::move(f)]() -> boost::asio::awaitable<void> { out->emplace(co_await f()); },
      boost::asio::detached);
  return out;
}

using HandshakeResult = base::Result<std::pair<p2p::PeerId, std::shared_ptr<QuicConnection>>, QuicTransportError>;

std::shared_ptr<std::optional<HandshakeResult>> wait_handshake(Sim& sim, std::shared_ptr<QuicConnection> c) {
  return spawn<HandshakeResult>(sim, [c]() { return Connecting(c).wait(); });
}

struct Established {
  std::shared_ptr<QuicConnection> client, server;
};

// `a` dials `b` and both handshakes finish.
Established connect(Sim& sim, Sim::Ep& a, Sim::Ep& b) {
  auto c = a.dial(b);
  EXPECT_TRUE(c);
  auto cr = wait_handshake(sim, c);
  EXPECT_TRUE(sim.run_until([&] { return *cr && !b.accepted.empty() && b.accepted.back()->handshake_completed(); }));
  EXPECT_TRUE(cr->has_value() && cr->value().has_value());
  return {c, b.accepted.empty() ? nullptr : b.accepted.back()};
}

// Endpoints a (identity 1, port 4001) and b (identity 2, port 4002) on one
// simulated wire; a test takes them apart with `auto& [sim, ia, ib, a, b] = pair;`.
struct Pair {
  Sim sim;
  Identity ia{1}, ib{2};
  Sim::Ep& a = sim.endpoint(ia, 4001);
  Sim::Ep& b = sim.endpoint(ib, 4002);
};

using StreamPtr = std::shared_ptr<p2p::Stream>;
using StreamResult = base::Result<StreamPtr, p2p::StreamErrc>;

StreamPtr open(Sim& sim, const std::shared_ptr<QuicConnection>& c) {
  auto r = spawn<StreamResult>(sim, [c]() { return c->open_stream(); });
  EXPECT_TRUE(sim.run_until([&] { return r->has_value(); }));
  return (*r && **r) ? ***r : nullptr;
}

StreamPtr accept(Sim& sim, const std::shared_ptr<QuicConnection>& c) {
  auto r = spawn<StreamResult>(sim, [c]() { return c->accept_stream(); });
  EXPECT_TRUE(sim.run_until([&] { return r->has_value(); }));
  return (*r && **r) ? ***r : nullptr;
}

using Status = base::Status<p2p::StreamErrc>;
using BytesResult = base::Result<base::Bytes, p2p::StreamErrc>;

std::shared_ptr<std::optional<Status>> write(Sim& sim, StreamPtr s, base::Bytes data, bool fin) {
  return spawn<Status>(sim, [s, d = std::make_shared<base::Bytes>(std::move(data)), fin]() -> boost::asio::awaitable<Status> {
    auto r = co_await s->write(*d);
    if (r && fin) s->close_write();
    co_return r;
  });
}

std::shared_ptr<std::optional<BytesResult>> read_all(Sim& sim, StreamPtr s) {
  return spawn<BytesResult>(sim, [s]() { return p2p::read_to_end(*s, 64u << 20); });
}

// Writes `data` and FIN on `s`, accepts the stream on `to` and reads it to
// its end; the accepted stream, or null when `data` did not arrive whole.
StreamPtr deliver(Sim& sim, const StreamPtr& s, const std::shared_ptr<QuicConnection>& to, const base::Bytes& data) {
  auto w = write(sim, s, data, true);
  auto in = accept(sim, to);
  EXPECT_TRUE(in);
  if (!in) return nullptr;
  auto got = read_all(sim, in);
  EXPECT_TRUE(sim.run_until([&] { return got->has_value(); }));
  if (!got->has_value()) return nullptr;
  EXPECT_EQ(**got, data);
  return (**got && ***got == data) ? in : nullptr;
}

// A client stream that has sent `data` (no FIN), and the server's side of it.
struct StreamPair {
  StreamPtr out, in;
};
StreamPair open_with(Sim& sim, const Established& e, const base::Bytes& data) {
  auto out = open(sim, e.client);
  EXPECT_TRUE(out);
  if (!out) return {};
  auto w = write(sim, out, data, false);
  return {out, accept(sim, e.server)};
}

// The error of a write on `s` that must fail (nullopt when it did not).
std::optional<p2p::StreamErrc> refused_write(Sim& sim, const StreamPtr& s) {
  auto w = write(sim, s, base::to_bytes("more"), false);
  EXPECT_TRUE(sim.run_until([&] { return w->has_value(); }));
  if (!w->has_value() || **w) return std::nullopt;
  return (**w).error();
}

using p2p::test::pattern;

// ---- configuration ----

TEST(QuicConfig, TwoConfigurationsFromOneIdentity) {
  auto seed = Identity::make_seed(7);
  auto key = p2p::Ed25519KeyPair::from_seed(seed);
  auto a = quic_config_new(key, std::span<const std::uint8_t, 32>(seed));
  auto b = quic_config_new(key, std::span<const std::uint8_t, 32>(seed));
  // Fresh certificates each time, and client and server certificates differ.
  EXPECT_NE(a.client_tls->certificate_der(), b.client_tls->certificate_der());
  EXPECT_NE(a.server_tls->certificate_der(), b.server_tls->certificate_der());
  EXPECT_NE(a.client_tls->certificate_der(), a.server_tls->certificate_der());
  // Both prove the same peer.
  EXPECT_EQ(*p2p::tls::verify(a.client_tls->certificate_der()), p2p::PeerId::from_public_key(key.public_key()));
  EXPECT_EQ(*p2p::tls::verify(b.server_tls->certificate_der()), p2p::PeerId::from_public_key(key.public_key()));
  // The reset key survives a restart.
  ASSERT_EQ(a.reset_key.bytes().size(), 32u);
  EXPECT_TRUE(std::equal(a.reset_key.bytes().begin(), a.reset_key.bytes().end(), b.reset_key.bytes().begin()));
  auto sa = quic_settings_from_config(a);
  auto sb = quic_settings_from_config(b);
  base::Bytes cid(16, 0xaa);
  EXPECT_EQ(sa->endpoint.reset_key.token(cid), sb->endpoint.reset_key.token(cid));
  // The address-validation token key is random per build.
  EXPECT_FALSE(std::equal(sa->server.token_key.view().begin(), sa->server.token_key.view().end(),
                          sb->server.token_key.view().begin()));
}

TEST(QuicConfig, ResetKeyIsHkdfOfTheSecret) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto key = StatelessResetKey::derive(seed);
  // HKDF-SHA256(salt none, IKM 00..1f, info "libp2p quic stateless reset key", L 32), computed independently.
  EXPECT_EQ(base::hex_encode(base::BytesView(key.bytes().data(), key.bytes().size())),
            "0ed5df63d247dfb8a4e0324469e4351b76992b557054a9f334d5fa56c7b911f3");
  auto token = key.token(base::Bytes(16, 0xaa));
  EXPECT_EQ(base::hex_encode(token), "9b918295271bc364e0a07ac8c6337063");
}

TEST(QuicConfig, NoUsableSecretGivesRandomKey) {
  auto seed = Identity::make_seed(7);
  auto other = Identity::make_seed(8);
  auto key = p2p::Ed25519KeyPair::from_seed(seed);
  auto a = quic_config_new(key, std::nullopt);
  auto b = quic_config_new(key, std::nullopt);
  auto c = quic_config_new(key, std::span<const std::uint8_t, 32>(other));  // not this identity's secret
  auto d = quic_config_new(key, std::span<const std::uint8_t, 32>(seed));
  EXPECT_EQ(a.reset_key.bytes().size(), 64u);
  EXPECT_FALSE(std::equal(a.reset_key.bytes().begin(), a.reset_key.bytes().end(), b.reset_key.bytes().begin()));
  EXPECT_EQ(c.reset_key.bytes().size(), 64u);
  EXPECT_EQ(d.reset_key.bytes().size(), 32u);
}

// ---- handshake ----

TEST(QuicHandshake, BothSidesLearnTheOtherPeer) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "B dials A" : "A dials B");
    Pair pair;
    auto& [sim, ia, ib, a, b] = pair;
    auto& dialer = reverse ? b : a;
    auto& listener = reverse ? a : b;
    const auto& dialer_id = reverse ? ib.id : ia.id;
    const auto& listener_id = reverse ? ia.id : ib.id;

    auto c = dialer.dial(listener, listener_id);
    ASSERT_TRUE(c);
    auto cr = wait_handshake(sim, c);
    ASSERT_TRUE(sim.run_until([&] { return !listener.accepted.empty(); }));
    auto sr = wait_handshake(sim, listener.accepted[0]);
    ASSERT_TRUE(sim.run_until([&] { return *cr && *sr; }));
    ASSERT_TRUE(**cr) << (**cr).error().to_string();
    ASSERT_TRUE(**sr) << (**sr).error().to_string();
    EXPECT_EQ((**cr)->first, listener_id);
    EXPECT_EQ((**sr)->first, dialer_id);
    EXPECT_EQ((**cr)->second, c);
    EXPECT_EQ(c->remote_peer(), listener_id);
    EXPECT_EQ(*peer_id_from_connection(*listener.accepted[0]), dialer_id);
    // The endpoints route by the ids each side announced.
    EXPECT_FALSE(dialer.routes.empty());
    EXPECT_FALSE(listener.routes.empty());
    EXPECT_EQ(listener.accepted.size(), 1u);
  }
}

TEST(QuicHandshake, DialReachingAnotherPeerFails) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  Identity ic(3);
  auto c = a.dial(b, ic.id);  // b answers, but we meant c
  auto cr = wait_handshake(sim, c);
  ASSERT_TRUE(sim.run_until([&] { return *cr && !b.accepted.empty() && b.accepted[0]->is_finished(); }));
  ASSERT_FALSE(**cr);
  EXPECT_EQ((**cr).error().kind, Kind::kConnection);
  EXPECT_NE((**cr).error().to_string().find("peer id mismatch"), std::string::npos) << (**cr).error().to_string();
  EXPECT_NE((**cr).error().to_string().find(ib.id.to_string()), std::string::npos);
  // The listener never sees an established connection.
  EXPECT_FALSE(b.accepted[0]->handshake_completed());
  ASSERT_TRUE(b.accepted[0]->error());
  EXPECT_EQ(b.accepted[0]->error()->kind, Kind::kConnection);
}

TEST(QuicHandshake, PeerThatNeverAnswersTimesOut) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  sim.drop = [](const Sim::Packet&) { return true; };
  const auto start = sim.now;
  auto c = a.dial(b);
  auto cr = wait_handshake(sim, c);
  ASSERT_TRUE(sim.run_until([&] { return cr->has_value(); }, 30s));
  ASSERT_FALSE(**cr);
  EXPECT_EQ((**cr).error().kind, Kind::kHandshakeTimedOut);
  EXPECT_EQ((**cr).error().to_string(), "Handshake with the remote timed out.");
  EXPECT_GE(sim.now - start, 5s);  // virtual time: not before the configured bound
  EXPECT_TRUE(c->is_finished());
  EXPECT_TRUE(a.routes.empty());
}

// ---- certificates the libp2p rules refuse ----

// A self-signed certificate whose libp2p extension claims `identity`;
// `sign_other_key` makes the extension's signature cover another key.
struct Made {
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_t key;
};
Made make_cert(const p2p::Ed25519KeyPair& identity, bool sign_other_key, const Made* issuer = nullptr) {
  Made m{};
  m.key = p2p::test::new_p256_key();
  base::Bytes spki;
  if (sign_other_key) {
    gnutls_x509_privkey_t other = p2p::test::new_p256_key();
    spki = p2p::test::spki_of(other);
    gnutls_x509_privkey_deinit(other);
  } else {
    spki = p2p::test::spki_of(m.key);
  }
  auto ext = p2p::test::signed_key_for(identity, identity.public_key(), spki);
  const unsigned char serial[] = {0x05};
  m.crt = p2p::test::new_crt(m.key, serial);
  EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(m.crt, std::string(p2p::tls::kExtensionOid).c_str(), ext.data(),
                                                 ext.size(), 0),
            0);
  EXPECT_EQ(gnutls_x509_crt_set_dn(m.crt, issuer ? "CN=leaf" : "CN=issuer", nullptr), 0);
  if (issuer) {
    EXPECT_EQ(gnutls_x509_crt_sign2(m.crt, issuer->crt, issuer->key, GNUTLS_DIG_SHA256, 0), 0);
  } else {
    EXPECT_EQ(gnutls_x509_crt_sign2(m.crt, m.crt, m.key, GNUTLS_DIG_SHA256, 0), 0);
  }
  return m;
}

struct Creds {
  gnutls_certificate_credentials_t c = nullptr;
  ~Creds() {
    if (c) gnutls_certificate_free_credentials(c);
  }
};

enum class BadCert { kBadExtensionSignature, kTwoCertificates };

void load_bad(Creds& out, const p2p::Ed25519KeyPair& identity, BadCert kind) {
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&out.c), 0);
  if (kind == BadCert::kBadExtensionSignature) {
    auto m = make_cert(identity, true);
    ASSERT_EQ(gnutls_certificate_set_x509_key(out.c, &m.crt, 1, m.key), 0);
    gnutls_x509_crt_deinit(m.crt);
    gnutls_x509_privkey_deinit(m.key);
  } else {
    // A proper chain (leaf, then its issuer), so GnuTLS sends both.
    auto m2 = make_cert(identity, false);
    auto m1 = make_cert(identity, false, &m2);
    gnutls_x509_crt_t chain[] = {m1.crt, m2.crt};
    ASSERT_EQ(gnutls_certificate_set_x509_key(out.c, chain, 2, m1.key), 0);
    for (auto& m : {m1, m2}) {
      gnutls_x509_crt_deinit(m.crt);
      gnutls_x509_privkey_deinit(m.key);
    }
  }
}

TEST(QuicHandshake, CertificatesBreakingTheRulesAreRefused) {
  struct Case {
    const char* name;
    BadCert kind;
    bool bad_side_is_server;
  } cases[] = {
      {"server: extension signed over another key", BadCert::kBadExtensionSignature, true},
      {"client: extension signed over another key", BadCert::kBadExtensionSignature, false},
      {"server: two certificates", BadCert::kTwoCertificates, true},
      {"client: two certificates", BadCert::kTwoCertificates, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair pair;
    auto& [sim, ia, ib, a, b] = pair;
    Creds bad;
    load_bad(bad, tc.bad_side_is_server ? ib.key : ia.key, tc.kind);
    (tc.bad_side_is_server ? b : a).cert_override = bad.c;
    auto c = a.dial(b);
    auto cr = wait_handshake(sim, c);
    ASSERT_TRUE(sim.run_until([&] { return *cr && !b.accepted.empty() && b.accepted[0]->is_closing(); }));
    ASSERT_FALSE(**cr);
    EXPECT_EQ((**cr).error().kind, Kind::kConnection) << (**cr).error().to_string();
    EXPECT_FALSE(b.accepted[0]->handshake_completed() && b.accepted[0]->remote_peer().has_value() &&
                 !b.accepted[0]->is_closing());
    if (tc.bad_side_is_server) {
      EXPECT_NE((**cr).error().to_string().find("peer certificate refused"), std::string::npos)
          << (**cr).error().to_string();
    } else {
      ASSERT_TRUE(b.accepted[0]->error());
      EXPECT_NE(b.accepted[0]->error()->to_string().find("peer certificate refused"), std::string::npos)
          << b.accepted[0]->error()->to_string();
    }
  }
}

// ---- time-outs ----

TEST(QuicConnection, IdleButHealthyStaysOpenAndDiesWhenCutOff) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  auto e = connect(sim, a, b);
  ASSERT_TRUE(e.server);
  // A minute of silence: the 5 s keep-alive beats the 10 s idle time-out.
  sim.run_for(60s);
  EXPECT_FALSE(e.client->is_closing());
  EXPECT_FALSE(e.server->is_closing());
  // Cut the wire: both sides give up after the idle time-out.
  sim.drop = [](const Sim::Packet&) { return true; };
  const auto cut = sim.now;
  ASSERT_TRUE(sim.run_until([&] { return e.client->is_finished() && e.server->is_finished(); }, 60s));
  EXPECT_GE(sim.now - cut, 9s);
  ASSERT_TRUE(e.client->error());
  EXPECT_EQ(e.client->error()->kind, Kind::kConnection);
  EXPECT_EQ(e.client->error()->to_string(), "timed out");
  EXPECT_TRUE(a.routes.empty());
  EXPECT_TRUE(b.routes.empty());
}

// ---- limits this side advertised ----

// Makes a client believe its server allows unidirectional streams and
// DATAGRAM frames, so that it breaks the limits the server advertised. The
// server's transport parameters are edited where the client keeps them,
// after they arrived and before the 1-RTT keys put their limits in force
// (ngtcp2 offers no way to do this; it is a test of the other side).
int forge_peer_limits(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = ref->get_conn(ref);
  auto* p = const_cast<ngtcp2_transport_params*>(ngtcp2_conn_get_remote_transport_params(conn));
  if (p != nullptr && p->initial_max_streams_uni == 0) {
    p->initial_max_streams_uni = 4;
    p->initial_max_stream_data_uni = 1 << 20;
    p->max_datagram_frame_size = 1200;
  }
  return 0;
}

TEST(QuicConnection, PeerBreakingAdvertisedLimitsIsClosedWithTheRfcError) {
  struct Case {
    const char* name;
    bool datagram;
    std::uint64_t expected_code;
  } cases[] = {
      {"unidirectional stream", false, NGTCP2_STREAM_LIMIT_ERROR},  // RFC 9000 §4.6
      {"DATAGRAM frame", true, NGTCP2_PROTOCOL_VIOLATION},          // RFC 9221 §3
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair pair;
    auto& [sim, ia, ib, a, b] = pair;
    auto client = a.dial(b);
    ASSERT_TRUE(client);
    auto* session = static_cast<gnutls_session_t>(ngtcp2_conn_get_tls_native_handle(client->native()));
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH,
                                       forge_peer_limits);
    auto cr = wait_handshake(sim, client);
    ASSERT_TRUE(sim.run_until([&] { return *cr && !b.accepted.empty(); }));
    ASSERT_TRUE(**cr);
    Established e{client, b.accepted[0]};
    sim.run_for(100ms);
    // The client misbehaves; the server must close.
    ngtcp2_conn* conn = e.client->native();
    std::uint8_t out[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = 0;
    const auto t = static_cast<ngtcp2_tstamp>(sim.now.time_since_epoch().count());
    std::uint8_t payload[] = {1, 2, 3, 4};
    if (tc.datagram) {
      ngtcp2_vec v{payload, sizeof payload};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, out, sizeof out, &accepted, 0, 1, &v, 1, t);
      EXPECT_EQ(accepted, 1);
    } else {
      std::int64_t sid = -1;
      ASSERT_EQ(ngtcp2_conn_open_uni_stream(conn, &sid, nullptr), 0);
      ngtcp2_ssize dl = 0;
      n = ngtcp2_conn_write_stream(conn, &ps.path, &pi, out, sizeof out, &dl, NGTCP2_WRITE_STREAM_FLAG_FIN, sid, payload,
                                   sizeof payload, t);
    }
    ASSERT_GT(n, 0);
    sim.wire.push_back(Sim::Packet{sim.now + sim.latency, a.addr, b.addr, base::Bytes(out, out + n)});
    ASSERT_TRUE(sim.run_until([&] { return e.server->is_closing(); }, 5s));
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(e.server->native(), &ccerr);
    // The close the server sent, as the client receives it.
    ASSERT_TRUE(sim.run_until([&] { return e.client->is_closing(); }, 5s));
    ngtcp2_conn_get_connection_close_error(e.client->native(), &ccerr);
    EXPECT_EQ(ccerr.type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT);
    EXPECT_EQ(ccerr.error_code, tc.expected_code);
    ASSERT_TRUE(e.client->error());
    EXPECT_NE(e.client->error()->to_string().find("closed by peer: transport error"), std::string::npos)
        << e.client->error()->to_string();
  }
}

TEST(QuicConnection, The257thStreamWaitsUntilOneEnds) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  auto e = connect(sim, a, b);
  ASSERT_TRUE(e.server);
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 256; ++i) {
    auto s = open(sim, e.client);
    ASSERT_TRUE(s) << i;
    streams.push_back(s);
  }
  auto c = e.client;
  auto extra = spawn<StreamResult>(sim, [c]() { return c->open_stream(); });
  sim.run_for(2s);
  EXPECT_FALSE(extra->has_value());
  // One stream runs to its end both ways.
  auto in = deliver(sim, streams[0], e.server, base::to_bytes("x"));
  ASSERT_TRUE(in);
  in->close_write();
  auto back = read_all(sim, streams[0]);
  ASSERT_TRUE(sim.run_until([&] { return back->has_value() && extra->has_value(); }, 5s));
  ASSERT_TRUE(**extra);
  EXPECT_TRUE(***extra);
}

TEST(QuicConnection, TwoAcceptsWhilePeerOpensOneStream) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  auto e = connect(sim, a, b);
  ASSERT_TRUE(e.server);
  auto srv = e.server;
  using Next = base::Result<std::shared_ptr<p2p::Stream>, QuicTransportError>;
  auto first = spawn<Next>(sim, [srv]() { return srv->next_inbound_stream(); });
  auto second = spawn<Next>(sim, [srv]() { return srv->next_inbound_stream(); });
  auto s = open(sim, e.client);
  auto w = write(sim, s, base::to_bytes("ping"), false);
  sim.run_for(1s);
  EXPECT_EQ(static_cast<int>(first->has_value()) + static_cast<int>(second->has_value()), 1);
  // The one still waiting learns of the connection's end.
  EXPECT_TRUE(e.client->close_connection());
  ASSERT_TRUE(sim.run_until([&] { return first->has_value() && second->has_value(); }, 5s));
  auto& waiting = **first ? **second : **first;
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().to_string(), "closed by peer: application error 0x0");
}

// ---- streams ----

TEST(QuicStream, DataBothWaysFinAndReset) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  auto e = connect(sim, a, b);
  ASSERT_TRUE(e.server);

  // Request / response with FIN both ways.
  auto s = open(sim, e.client);
  ASSERT_TRUE(s);
  auto in = deliver(sim, s, e.server, base::to_bytes("hello"));
  ASSERT_TRUE(in);
  auto w2 = write(sim, in, base::to_bytes("world"), true);
  auto resp = read_all(sim, s);
  ASSERT_TRUE(sim.run_until([&] { return resp->has_value(); }));
  EXPECT_EQ(**resp, base::to_bytes("world"));
  // Writing after our FIN is refused.
  EXPECT_EQ(refused_write(sim, s), p2p::StreamErrc::kClosed);

  // A reset reaches the reader as kReset; the resetting side can no longer write.
  auto [s2, in2] = open_with(sim, e, base::to_bytes("partial"));
  ASSERT_TRUE(in2);
  std::array<std::uint8_t, 7> first{};
  auto r = spawn<Status>(sim, [in2, &first]() { return p2p::read_exact(*in2, first); });
  ASSERT_TRUE(sim.run_until([&] { return r->has_value(); }));
  s2->reset();
  auto rest = read_all(sim, in2);
  ASSERT_TRUE(sim.run_until([&] { return rest->has_value(); }));
  ASSERT_FALSE(**rest);
  EXPECT_EQ((**rest).error(), p2p::StreamErrc::kReset);
  EXPECT_EQ(refused_write(sim, s2), p2p::StreamErrc::kReset);

  // The peer stopping our sending side shows up as kReset on write.
  auto [s3, in3] = open_with(sim, e, base::to_bytes("hi"));
  ASSERT_TRUE(in3);
  in3->reset();
  sim.run_for(500ms);
  EXPECT_EQ(refused_write(sim, s3), p2p::StreamErrc::kReset);
  EXPECT_FALSE(e.client->is_closing());
}

TEST(QuicStream, FlowControlWindowsHoldUntilTheReaderReads) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  auto e = connect(sim, a, b);
  ASSERT_TRUE(e.server);

  // One stream, 25 MB, nobody reading: the receiver holds exactly one
  // stream window and the writer waits.
  auto s = open(sim, e.client);
  const auto big = pattern(25'000'000, 1);
  auto w = write(sim, s, big, true);
  auto in = accept(sim, e.server);
  ASSERT_TRUE(in);
  sim.run_for(10s);
  EXPECT_EQ(e.server->recv_buffered(), 10'000'000u);
  EXPECT_FALSE(w->has_value());

  // A second stream: the connection window caps both together.
  auto s2 = open(sim, e.client);
  const auto big2 = pattern(12'000'000, 2);
  auto w2 = write(sim, s2, big2, true);
  auto in2 = accept(sim, e.server);
  ASSERT_TRUE(in2);
  sim.run_for(10s);
  EXPECT_EQ(e.server->recv_buffered(), 15'000'000u);

  // A third stream finds the connection window shut before its first byte.
  auto s3 = open(sim, e.client);
  auto w3 = write(sim, s3, base::to_bytes("late"), true);
  sim.run_for(2s);
  auto srv = e.server;
  auto in3 = spawn<StreamResult>(sim, [srv]() { return srv->accept_stream(); });
  sim.run_for(2s);
  EXPECT_FALSE(in3->has_value());

  // Reading the first stream releases connection credit, which the third
  // stream gets although the server never sent it a stream-level update.
  auto got = read_all(sim, in);
  ASSERT_TRUE(sim.run_until([&] { return in3->has_value(); }, 60s));
  ASSERT_TRUE(**in3);
  auto got3 = read_all(sim, ***in3);
  ASSERT_TRUE(sim.run_until([&] { return got3->has_value(); }, 60s));
  EXPECT_EQ(**got3, base::to_bytes("late"));

  // Reading the rest: everything arrives intact.
  auto got2 = read_all(sim, in2);
  ASSERT_TRUE(sim.run_until([&] { return got->has_value() && got2->has_value() && w->has_value() && w2->has_value(); },
                            600s));
  ASSERT_TRUE(**got);
  ASSERT_TRUE(**got2);
  EXPECT_TRUE(**got == big);
  EXPECT_TRUE(**got2 == big2);
  EXPECT_TRUE(**w);
  EXPECT_TRUE(**w2);
}

TEST(QuicConnection, CloseReportsWhoEndedIt) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  auto e = connect(sim, a, b);
  ASSERT_TRUE(e.server);
  auto srv = e.server;
  auto pending = spawn<StreamResult>(sim, [srv]() { return srv->accept_stream(); });
  EXPECT_TRUE(e.client->close_connection());
  ASSERT_TRUE(sim.run_until([&] { return e.server->is_closing() && pending->has_value(); }, 5s));
  EXPECT_EQ((**pending).error(), p2p::StreamErrc::kConnectionClosed);
  // The server's own close comes too late: it reports the peer's close.
  auto r = e.server->close_connection();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kConnection);
  EXPECT_EQ(r.error().to_string(), "closed by peer: application error 0x0");
  // Both sides finish after their closing / draining period.
  ASSERT_TRUE(sim.run_until([&] { return e.client->is_finished() && e.server->is_finished(); }, 10s));
  EXPECT_TRUE(a.routes.empty());
  EXPECT_TRUE(b.routes.empty());
}

// ---- bad datagrams ----

TEST(QuicEndpointInput, GarbageTruncatedAndReplayedInitialsAreHarmless) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  base::Bytes first_initial;
  sim.tap = [&](Sim::Packet& p) {
    if (first_initial.empty() && p.to == b.addr) first_initial = p.data;
  };
  auto e = connect(sim, a, b);
  ASSERT_TRUE(e.server);
  ASSERT_FALSE(first_initial.empty());
  ASSERT_TRUE(may_start_connection(first_initial));
  // Full-size packets from the first one on (initial MTU 1452).
  EXPECT_EQ(first_initial.size(), 1452u);
  const std::size_t accepted_before = b.accepted.size();

  base::Bytes random_long = pattern(1300, 9);
  random_long[0] = 0xc0;  // long header, Initial
  random_long[1] = 0;
  random_long[2] = 0;
  random_long[3] = 0;
  random_long[4] = 1;  // version 1
  random_long[5] = 16;  // DCID length
  base::Bytes truncated(first_initial.begin(), first_initial.begin() + 600);
  base::Bytes short_garbage = pattern(40, 3);
  short_garbage[0] = 0x40;  // short header with an unknown DCID
  const std::vector<std::pair<const char*, base::Bytes>> inputs = {
      {"empty", base::Bytes{}},
      {"one byte", base::Bytes{0x00}},
      {"random short header", short_garbage},
      {"random Initial-looking bytes", random_long},
      {"truncated Initial", truncated},
      {"replayed Initial", first_initial},
      {"replayed Initial, other source port", first_initial},
  };
  std::uint16_t port = 5000;
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    sim.wire.push_back(Sim::Packet{sim.now + sim.latency,
                                   udp::endpoint(a.addr.address(), std::string(name).find("other") != std::string::npos
                                                                        ? port++
                                                                        : a.addr.port()),
                                   b.addr, bytes});
    sim.run_for(100ms);
  }
  // Replays to the same address route to the live connection and are dropped
  // there; the only new attempt (another port) cannot finish a handshake.
  sim.run_for(6s);
  for (std::size_t i = accepted_before; i < b.accepted.size(); ++i) {
    EXPECT_FALSE(b.accepted[i]->handshake_completed());
    EXPECT_TRUE(b.accepted[i]->is_finished());  // nothing left behind
  }
  EXPECT_LE(b.accepted.size(), accepted_before + 2);
  for (const auto& [cid, weak] : b.routes) EXPECT_EQ(weak.lock(), e.server);
  EXPECT_FALSE(e.client->is_closing());
  EXPECT_FALSE(e.server->is_closing());
  // The live connection still carries data.
  auto s = open(sim, e.client);
  EXPECT_TRUE(deliver(sim, s, e.server, base::to_bytes("still here")));
}

TEST(QuicConnection, AcceptedConnectionDoesNotFollowANewAddress) {
  Pair pair;
  auto& [sim, ia, ib, a, b] = pair;
  auto e = connect(sim, a, b);
  ASSERT_TRUE(e.server);
  // From now on the client's packets arrive from another port (a rebinding NAT).
  sim.tap = [&](Sim::Packet& p) {
    if (p.to == b.addr) p.from = udp::endpoint(a.addr.address(), 4999);
  };
  auto s = open(sim, e.client);
  auto w = write(sim, s, base::to_bytes("moved"), true);
  auto srv = e.server;
  auto in = spawn<StreamResult>(sim, [srv]() { return srv->accept_stream(); });
  sim.run_for(3s);
  EXPECT_FALSE(in->has_value());
  EXPECT_EQ(e.server->path().remote, a.addr);
}

// The connection's own asio timer on a real clock (how endpoints run it):
// handshake, a 1 MB echo, and the close.
TEST(QuicConnection, SelfDrivenTimersOnARealClock) {
  boost::asio::io_context io;
  Identity ia(1), ib(2);
  const udp::endpoint ea(boost::asio::ip::make_address("127.0.0.1"), 4001);
  const udp::endpoint eb(boost::asio::ip::make_address("127.0.0.1"), 4002);
  std::shared_ptr<QuicConnection> client, server;
  std::optional<base::Bytes> echoed;
  std::optional<p2p::PeerId> server_saw;

  auto serve = [&](std::shared_ptr<QuicConnection> s) -> boost::asio::awaitable<void> {
    auto r = co_await Connecting(s).wait();
    if (!r) co_return;
    server_saw = r->first;
    auto st = co_await s->accept_stream();
    if (!st) co_return;
    auto data = co_await p2p::read_to_end(**st, 4u << 20);
    if (!data) co_return;
    (void)co_await (*st)->write(*data);
    (*st)->close_write();
  };
  ConnectionHooks to_server;
  ConnectionHooks to_client;
  to_server.send = [&](base::BytesView d, const udp::endpoint&) {
    boost::asio::post(io, [&, b = base::Bytes(d.begin(), d.end())] {
      if (!server) {
        server = QuicConnection::accept(io.get_executor(), ib.settings, to_client, b, Path{eb, ea}, Clock::now());
        if (!server) return;
        boost::asio::co_spawn(io, serve(server), boost::asio::detached);
      }
      server->on_datagram(b, Path{eb, ea}, Clock::now());
    });
  };
  to_client.send = [&](base::BytesView d, const udp::endpoint&) {
    boost::asio::post(io, [&, b = base::Bytes(d.begin(), d.end())] { client->on_datagram(b, Path{ea, eb}, Clock::now()); });
  };
  auto c = QuicConnection::connect(io.get_executor(), ia.settings, to_server, Path{ea, eb}, ib.id, Clock::now());
  ASSERT_TRUE(c);
  client = *c;
  const auto payload = pattern(1 << 20, 5);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto r = co_await Connecting(client).wait();
        if (r) {
          auto st = co_await client->open_stream();
          if (st && co_await (*st)->write(payload)) {
            (*st)->close_write();
            auto back = co_await p2p::read_to_end(**st, 4u << 20);
            if (back) echoed = *back;
          }
        }
        client->close();
        io.stop();
      },
      boost::asio::detached);
  client->start(Clock::now());
  io.run_for(60s);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(*echoed == payload);
  EXPECT_EQ(server_saw, ia.id);
}

}  // namespace
}  // namespace network::quic
