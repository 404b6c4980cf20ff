#pragma once
// The libp2p TLS certificate profile: a self-signed X.509 certificate over a
// fresh ECDSA P-256 key, carrying the libp2p Public Key Extension (OID
// 1.3.6.1.4.1.53594.1.1) = SignedKey { host public key (protobuf), signature
// of "libp2p-tls-handshake:" + the certificate's SubjectPublicKeyInfo by the
// host key }. Verification yields the peer id the certificate proves.
// Built on GnuTLS; functions are thread-safe (no shared state).
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::tls {

inline constexpr std::string_view kAlpn = "libp2p";
inline constexpr std::string_view kProtocolId = "/tls/1.0.0";
inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

enum class Errc {
  kNoCertificate,              // the peer sent no certificate
  kTooManyCertificates,        // a chain of more than one certificate
  kMalformedCertificate,       // not one well-formed DER certificate
  kNotYetValid,                // NotBefore is in the future
  kExpired,                    // NotAfter has passed
  kBadSelfSignature,           // not issued by itself, or its signature fails
  kMissingExtension,           // no libp2p public key extension
  kDuplicateExtension,         // an extension (the libp2p one included) appears twice
  kMalformedExtension,         // extension or its public key not decodable
  kUnknownCriticalExtension,   // a critical extension we do not understand
  kUnsupportedKeyType,         // host key other than Ed25519
  kBadExtensionSignature,      // the host key did not sign this certificate's key
  kGenerate,                   // the TLS library failed to make a certificate
};

const char* to_string(Errc e);

struct Error {
  Errc code;
  std::string detail;
  bool operator==(const Error&) const = default;
  // "<fixed text>" or "<fixed text>: <detail>".
  std::string to_string() const;
};

// A certificate and its private key, both DER (the key as PKCS#8), ready for
// gnutls_certificate_set_x509_key_mem2 with GNUTLS_X509_FMT_DER.
struct Certificate {
  base::Bytes der;
  base::SecretBytes private_key_der;
};

// A new certificate key and certificate signed for `identity`, valid from one
// hour before `now` (clock skew) for 100 years.
base::Result<Certificate, Error> generate(const Ed25519KeyPair& identity,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Checks one DER certificate by the libp2p rules at time `now` and returns the
// peer id of the host key in its extension.
base::Result<PeerId, Error> verify(base::BytesView der,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same for the chain a TLS peer presented: exactly one certificate.
base::Result<PeerId, Error> verify_chain(std::span<const base::BytesView> chain,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace p2p::tls
