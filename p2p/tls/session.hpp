#pragma once
// The libp2p TLS profile applied to a GnuTLS session (TCP or QUIC alike):
// our certificate, TLS 1.3 only with AES-128-GCM, AES-256-GCM and
// ChaCha20-Poly1305, ALPN "libp2p" required, a certificate required from the
// peer on both sides and checked by the libp2p rules during the handshake.
// Whether the peer is the one dialled is the caller's check (`peer_id`).
// `Credentials` is immutable after `make` and may serve many sessions on
// one thread at a time (GnuTLS credentials are not locked).
#include <gnutls/gnutls.h>

#include <memory>

#include "base/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/tls/certificate.hpp"

namespace p2p::tls {

inline constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";

class Credentials {
 public:
  // A fresh certificate for `identity`, loaded into GnuTLS credentials.
  static base::Result<Credentials, Error> make(const Ed25519KeyPair& identity);

  gnutls_certificate_credentials_t get() const { return creds_.get(); }
  const base::Bytes& certificate_der() const { return der_; }

 private:
  struct Free {
    void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
  };
  std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, Free> creds_;
  base::Bytes der_;
};

// Sets credentials, priorities, ALPN and the peer check on a new session.
// `creds` must outlive the session. Fails with kGenerate on a GnuTLS error.
base::Status<Error> configure_session(gnutls_session_t session, const Credentials& creds);

// The peer id proven by the peer's certificate, once the handshake is done.
base::Result<PeerId, Error> peer_id(gnutls_session_t session);

}  // namespace p2p::tls
