// A TLS 1.3 handshake between two in-memory GnuTLS sessions with the libp2p
// profile: each side learns the other's peer id; bad peers are refused.
#include <gtest/gtest.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "p2p/tests/support/ids.hpp"
#include "p2p/tls/session.hpp"

namespace p2p::tls {
namespace VELTHORNE_UNITY_ID {

// Runs two GnuTLS sessions against each other on one thread, with a pair of byte queues in place
// of sockets. push appends to the queue the other side reads, and pull takes from its own queue or
// reports EAGAIN, which makes gnutls_handshake return so that run can give the peer a turn. A test
// first opens both ends, then sets credentials, priorities and ALPN, and only then calls run. The
// outcome is read from each End's result and, on success, from the sessions themselves.
Ed25519KeyPair key_from(std::uint8_t fill) { return test::filled_key(fill); }

// One direction of an in-memory byte pipe.
struct Pipe {
  std::deque<std::uint8_t> bytes;
};

// Owns its session but only borrows the pipes. GnuTLS holds a raw pointer to this object as its
// transport pointer, so it must stay at one address once opened.
struct End {
  gnutls_session_t session = nullptr;
  Pipe* in = nullptr;
  Pipe* out = nullptr;
  // Starting at GNUTLS_E_AGAIN makes run give this side its first step; 0 means finished, and
  // other errors except GNUTLS_E_INTERRUPTED stop the stepping.
  int result = GNUTLS_E_AGAIN;
  ~End() {
    if (session) gnutls_deinit(session);
  }
};

ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
  auto* e = static_cast<End*>(p);
  auto* b = static_cast<const std::uint8_t*>(data);
  // The queue has no limit, so a write is taken whole and never has to be retried.
  e->out->bytes.insert(e->out->bytes.end(), b, b + n);
  return static_cast<ssize_t>(n);
}

ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t n) {
  auto* e = static_cast<End*>(p);
  if (e->in->bytes.empty()) {
    // GnuTLS takes the errno from the session. Returning 0 here instead would mean the peer had
    // closed the stream.
    gnutls_transport_set_errno(e->session, EAGAIN);
    return -1;
  }
  // Short reads are fine: if 5 bytes are asked for and 3 are queued, 3 are handed over and GnuTLS
  // calls again for the rest.
  size_t k = std::min(n, e->in->bytes.size());
  std::copy_n(e->in->bytes.begin(), k, static_cast<std::uint8_t*>(data));
  e->in->bytes.erase(e->in->bytes.begin(), e->in->bytes.begin() + static_cast<std::ptrdiff_t>(k));
  return static_cast<ssize_t>(k);
}

void open(End& e, unsigned flags, Pipe* in, Pipe* out) {
  ASSERT_EQ(gnutls_init(&e.session, flags | GNUTLS_NONBLOCK), 0);
  e.in = in;
  e.out = out;
  gnutls_transport_set_ptr(e.session, &e);
  gnutls_transport_set_push_function(e.session, push);
  gnutls_transport_set_pull_function(e.session, pull);
}

// Steps both handshakes until neither can move.
void run(End& client, End& server) {
  // moved records that a call was made, not that bytes flowed, so the early return comes once both
  // results are final. A side left waiting for a peer that has stopped still holds GNUTLS_E_AGAIN
  // after round 100.
  for (int i = 0; i < 100; ++i) {
    bool moved = false;
    for (End* e : {&client, &server}) {
      if (e->result == GNUTLS_E_AGAIN || e->result == GNUTLS_E_INTERRUPTED) {
        e->result = gnutls_handshake(e->session);
        moved = true;
      }
    }
    if (!moved) return;
  }
}

TEST(TlsSession, HandshakeYieldsBothPeerIds) {
  // Different fills give different keys, so the crossed checks at the end would catch a side
  // reporting its own id.
  const auto a = key_from(1), b = key_from(2);
  auto ca = Credentials::make(a);
  auto cb = Credentials::make(b);
  ASSERT_TRUE(ca && cb);
  Pipe c2s, s2c;
  End client, server;
  open(client, GNUTLS_CLIENT, &s2c, &c2s);
  open(server, GNUTLS_SERVER, &c2s, &s2c);
  ASSERT_TRUE(configure_session(client.session, *ca));
  ASSERT_TRUE(configure_session(server.session, *cb));
  run(client, server);
  ASSERT_EQ(client.result, 0) << gnutls_strerror(client.result);
  ASSERT_EQ(server.result, 0) << gnutls_strerror(server.result);

  EXPECT_EQ(gnutls_protocol_get_version(client.session), GNUTLS_TLS1_3);
  gnutls_datum_t alpn;
  ASSERT_EQ(gnutls_alpn_get_selected_protocol(client.session, &alpn), 0);
  // ALPN names carry a length and no terminating NUL, hence the explicit size.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(alpn.data), alpn.size), "libp2p");
  EXPECT_EQ(*peer_id(client.session), PeerId::from_public_key(b.public_key()));
  EXPECT_EQ(*peer_id(server.session), PeerId::from_public_key(a.public_key()));
}

// Credentials holding a plain self-signed certificate without the libp2p extension.
gnutls_certificate_credentials_t plain_credentials() {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  const unsigned char serial[] = {0x07};
  const std::time_t now = std::time(nullptr);
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  gnutls_x509_crt_set_key(crt, key);
  // Passing the certificate as its own issuer makes it self-signed.
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_certificate_credentials_t creds;
  gnutls_certificate_allocate_credentials(&creds);
  EXPECT_EQ(gnutls_certificate_set_x509_key(creds, &crt, 1, key), 0);
  // The credentials keep their own copies, so both handles can go; the caller frees the returned
  // credentials.
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return creds;
}

TEST(TlsSession, PeerWithoutLibp2pProfileRefused) {
  const auto a = key_from(3);
  auto ca = Credentials::make(a);
  ASSERT_TRUE(ca);
  enum Kind { kNoCertificate, kOtherAlpn, kPlainCertificate };
  struct Case {
    const char* name;
    Kind kind;
  };
  for (const Case c : {Case{"client sends no certificate", kNoCertificate}, Case{"other ALPN", kOtherAlpn},
                       Case{"certificate without extension", kPlainCertificate}}) {
    Pipe c2s, s2c;
    End client, server;
    open(client, GNUTLS_CLIENT, &s2c, &c2s);
    open(server, GNUTLS_SERVER, &c2s, &s2c);
    ASSERT_TRUE(configure_session(server.session, *ca));
    gnutls_certificate_credentials_t bare;
    ASSERT_EQ(gnutls_certificate_allocate_credentials(&bare), 0);
    // Empty credentials let the client handshake with no certificate to present; the other two
    // kinds replace them below.
    gnutls_credentials_set(client.session, GNUTLS_CRD_CERTIFICATE, bare);
    gnutls_priority_set_direct(client.session, kPriorities, nullptr);
    auto cc = Credentials::make(key_from(4));
    ASSERT_TRUE(cc);
    gnutls_certificate_credentials_t plain = plain_credentials();
    if (c.kind == kOtherAlpn) {
      // The client gets the full libp2p setup first, so the ALPN name set next is its only
      // departure from the profile.
      ASSERT_TRUE(configure_session(client.session, *cc));
      gnutls_datum_t other{reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2};
      gnutls_alpn_set_protocols(client.session, &other, 1, 0);
      run(client, server);
    } else {
      if (c.kind == kPlainCertificate) gnutls_credentials_set(client.session, GNUTLS_CRD_CERTIFICATE, plain);
      gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("libp2p")), 6};
      gnutls_alpn_set_protocols(client.session, &alpn, 1, 0);
      // Returning 0 accepts whatever certificate the server shows, so the client does not end the
      // handshake and the refusal has to come from the server.
      gnutls_session_set_verify_function(client.session, [](gnutls_session_t) { return 0; });
      run(client, server);
    }
    // Only the server is checked: in TLS 1.3 a client can finish its side before the server has
    // judged its certificate.
    EXPECT_LT(server.result, 0) << c.name;
    // GNUTLS_E_AGAIN is negative too, so without this check a stalled handshake would pass for a
    // refusal.
    EXPECT_NE(server.result, GNUTLS_E_AGAIN) << c.name;
    // Sessions refer to their credentials without copying them, so they go first. That includes
    // cc, which is declared after the two Ends and destroyed before them; the null pointers then
    // keep ~End from a second deinit.
    gnutls_deinit(client.session);
    gnutls_deinit(server.session);
    client.session = server.session = nullptr;
    gnutls_certificate_free_credentials(bare);
    gnutls_certificate_free_credentials(plain);
  }
}

}  // namespace
}  // namespace p2p::tls
