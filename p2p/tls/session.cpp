/*
 * Binds the certificate rules to a GnuTLS session. Credentials::make generates a certificate and
 * loads it, configure_session attaches it with the protocol settings and installs verify_peer, and
 * GnuTLS calls that back during the handshake. The callback and later callers share peer_id, so
 * the identity reported afterwards comes from the same check that admitted the peer.
 */
#include "p2p/tls/session.hpp"

#include <vector>

namespace p2p::tls {

namespace {

// Every setup failure shares kGenerate; the step name in the detail tells them apart.
Error gnutls_error(const char* step, int rc) {
  return Error{Errc::kGenerate, std::string(step) + ": " + gnutls_strerror(rc)};
}

// Runs inside the handshake once the peer's certificate arrived; a non-zero
// return aborts it with an alert. GnuTLS' own chain checks are not used: the
// certificate is self-signed by design.
int verify_peer(gnutls_session_t session) {
  // The callback can only return a code, so the specific Errc is dropped here.
  return peer_id(session) ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

}  // namespace

base::Result<Credentials, Error> Credentials::make(const Ed25519KeyPair& identity) {
  auto cert = VEL_TRY(generate(identity));
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0)
    return base::err(gnutls_error("credentials", rc));
  Credentials out;
  // Ownership passes to out before the next call that can fail, so an early return frees the
  // credentials.
  out.creds_.reset(raw);
  // Both datums only borrow from cert, so its buffers must stay in place until the load below
  // returns.
  gnutls_datum_t c{cert.der.data(), static_cast<unsigned>(cert.der.size())};
  gnutls_datum_t k{cert.private_key_der.data(), static_cast<unsigned>(cert.private_key_der.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem2(raw, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0); rc < 0)
    return base::err(gnutls_error("credentials", rc));
  out.der_ = std::move(cert.der);
  return out;
}

base::Status<Error> configure_session(gnutls_session_t session, const Credentials& creds) {
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds.get()); rc < 0)
    return base::err(gnutls_error("credentials", rc));
  if (int rc = gnutls_priority_set_direct(session, kPriorities, nullptr); rc < 0)
    return base::err(gnutls_error("priorities", rc));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // MANDATORY makes the handshake fail when no common protocol is found, instead of going on
  // without ALPN.
  if (int rc = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0)
    return base::err(gnutls_error("alpn", rc));
  // Servers must demand the client's certificate; clients always get one.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session, verify_peer);
  return {};
}

base::Result<PeerId, Error> peer_id(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
    return base::err(Error{Errc::kNoCertificate, {}});
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // A missing list becomes an empty chain, leaving the decision on the count to verify_chain.
  if (certs == nullptr) n = 0;
  std::vector<base::BytesView> chain;
  for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  return verify_chain(chain);
}

}  // namespace p2p::tls
