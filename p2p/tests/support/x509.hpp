#pragma once
// Test support for certificates built by hand with GnuTLS, to show what the
// libp2p certificate rules refuse: a fresh P-256 key, its
// SubjectPublicKeyInfo, the libp2p extension value over it, and the fields
// every such certificate shares.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>
#include <span>

#include "base/bytes.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/tls/certificate.hpp"
#include "p2p/tls/der.hpp"

namespace p2p::test {

inline gnutls_x509_privkey_t new_p256_key() {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            0);
  return key;
}

inline base::Bytes spki_of(gnutls_x509_privkey_t key) {
  gnutls_privkey_t priv;
  gnutls_pubkey_t pub;
  gnutls_privkey_init(&priv);
  gnutls_privkey_import_x509(priv, key, 0);
  gnutls_pubkey_init(&pub);
  gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  gnutls_datum_t d;
  EXPECT_EQ(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d), 0);
  base::Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(priv);
  return out;
}

// The libp2p extension's value: `claimed`, with `signer`'s signature over the
// certificate key `spki`.
inline base::Bytes signed_key_for(const Ed25519KeyPair& signer, const Ed25519PublicKey& claimed,
                                  base::BytesView spki) {
  base::Bytes msg = base::to_bytes(tls::kSignaturePrefix);
  msg.insert(msg.end(), spki.begin(), spki.end());
  auto sig = signer.sign(msg);
  return tls::der::encode_signed_key(key_to_protobuf(claimed), sig);
}

// A version 3 certificate for `key`, valid from an hour ago to an hour from
// now; extensions, name and signature are the caller's.
inline gnutls_x509_crt_t new_crt(gnutls_x509_privkey_t key, std::span<const unsigned char> serial) {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  const std::time_t now = std::time(nullptr);
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  gnutls_x509_crt_set_key(crt, key);
  return crt;
}

}  // namespace p2p::test
