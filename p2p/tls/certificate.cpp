/*
 * Creates and checks the self-signed X.509 certificates that tie a short-lived TLS key to a libp2p
 * host key. On the way out, a new P-256 key is made, the host key signs a prefix plus that key's
 * SubjectPublicKeyInfo, and the signature travels with the host public key in an extension. On the
 * way in, the same message is rebuilt from the received certificate and checked, and the host key
 * found there becomes the PeerId. GnuTLS handles and buffers are held by owners that release them
 * on every early return, and nothing is kept between calls.
 */
#include "p2p/tls/certificate.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstring>
#include <memory>

#include "p2p/tls/der.hpp"

namespace p2p::tls {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kNoCertificate: return "tls: no certificate";
    case Errc::kTooManyCertificates: return "tls: more than one certificate";
    case Errc::kMalformedCertificate: return "tls: malformed certificate";
    case Errc::kNotYetValid: return "tls: certificate not yet valid";
    case Errc::kExpired: return "tls: certificate expired";
    case Errc::kBadSelfSignature: return "tls: invalid certificate self-signature";
    case Errc::kMissingExtension: return "tls: libp2p public key extension missing";
    case Errc::kDuplicateExtension: return "tls: duplicate certificate extension";
    case Errc::kMalformedExtension: return "tls: malformed libp2p public key extension";
    case Errc::kUnknownCriticalExtension: return "tls: unknown critical extension";
    case Errc::kUnsupportedKeyType: return "tls: unsupported host key type";
    case Errc::kBadExtensionSignature: return "tls: invalid libp2p public key extension signature";
    case Errc::kGenerate: return "tls: certificate generation failed";
  }
  // Reached for a value outside the enum. The switch has no default, so compilers can warn when a
  // new code lacks a text.
  return "tls: error";
}

std::string Error::to_string() const {
  // The tls:: is needed, since a plain to_string would find this member function. Code
  // kMalformedCertificate with detail "validity" gives "tls: malformed certificate: validity".
  std::string s = tls::to_string(code);
  if (!detail.empty()) s += ": " + detail;
  return s;
}

namespace {

// GnuTLS handles are pointers to opaque structs, each kind with its own deinit call; these
// deleters let unique_ptr make the matching one.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t p) const { gnutls_x509_crt_deinit(p); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t p) const { gnutls_x509_privkey_deinit(p); }
};
struct PrivDeleter {
  void operator()(gnutls_privkey_t p) const { gnutls_privkey_deinit(p); }
};
struct PubDeleter {
  void operator()(gnutls_pubkey_t p) const { gnutls_pubkey_deinit(p); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using Priv = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivDeleter>;
using Pub = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubDeleter>;

// Owns a buffer GnuTLS allocated; `secret` wipes it before release.
struct Datum {
  // Starts out null so that the destructor has nothing to free when an export was not reached.
  // GnuTLS fills it in through &d.
  gnutls_datum_t d{nullptr, 0};
  bool secret = false;
  ~Datum() {
    if (d.data != nullptr) {
      // The wipe has to come before the free, while the memory still belongs to us.
      if (secret) base::secure_zero(d.data, d.size);
      gnutls_free(d.data);
    }
  }
  // Borrows the buffer, so the view must not outlive this object.
  base::BytesView view() const { return {d.data, d.size}; }
};

// Wraps the caller's bytes without copying, so they must stay alive while GnuTLS uses the result.
// The const_cast is there because gnutls_datum_t has no const form; use it for input alone.
gnutls_datum_t datum(base::BytesView b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

Error gen_error(const char* step, int rc) {
  return Error{Errc::kGenerate, std::string(step) + ": " + gnutls_strerror(rc)};
}

// Extensions a peer may mark critical without our refusing the certificate:
// the libp2p one and the usual constraints every TLS stack knows.
bool understood(std::string_view oid) {
  return oid == kExtensionOid || oid == "2.5.29.19" /* basicConstraints */ ||
         oid == "2.5.29.15" /* keyUsage */ || oid == "2.5.29.37" /* extKeyUsage */;
}

// Built with memcpy: g++ 12 -O2 misreads the bounds of a vector insert after
// a string_view range constructor (false -Warray-bounds).
base::Bytes signed_message(base::BytesView spki) {
  // generate() and verify() both build the message here. A change to the layout would invalidate
  // the certificates that peers already hold.
  base::Bytes msg(kSignaturePrefix.size() + spki.size());
  std::memcpy(msg.data(), kSignaturePrefix.data(), kSignaturePrefix.size());
  // memcpy must not be given a null pointer, even for zero bytes, and an empty view may hold one.
  if (!spki.empty()) std::memcpy(msg.data() + kSignaturePrefix.size(), spki.data(), spki.size());
  return msg;
}

}  // namespace

// The validity period is counted from the now passed in. A failing step ends the call with
// kGenerate and a detail that names the step.
base::Result<Certificate, Error> generate(const Ed25519KeyPair& identity, std::chrono::system_clock::time_point now) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return base::err(gen_error("key init", rc));
  // The init call needs a plain handle to write to, so ownership is taken right after it succeeds.
  Key key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0)
    return base::err(gen_error("key generate", rc));

  // The SubjectPublicKeyInfo the certificate will carry, for the host signature.
  gnutls_privkey_t raw_priv = nullptr;
  gnutls_pubkey_t raw_pub = nullptr;
  if (int rc = gnutls_privkey_init(&raw_priv); rc < 0) return base::err(gen_error("key init", rc));
  Priv priv(raw_priv);
  // With flags 0 GnuTLS refers to key instead of copying it, so key must outlive priv. It does,
  // because locals are destroyed in reverse order of declaration.
  if (int rc = gnutls_privkey_import_x509(priv.get(), key.get(), 0); rc < 0)
    return base::err(gen_error("key import", rc));
  if (int rc = gnutls_pubkey_init(&raw_pub); rc < 0) return base::err(gen_error("key init", rc));
  Pub pub(raw_pub);
  if (int rc = gnutls_pubkey_import_privkey(pub.get(), priv.get(), 0, 0); rc < 0)
    return base::err(gen_error("public key", rc));
  Datum spki;
  if (int rc = gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &spki.d); rc < 0)
    return base::err(gen_error("public key export", rc));

  // The host signature covers the TLS public key and not the certificate: the certificate cannot
  // be finished until this signature is inside it.
  const auto sig = identity.sign(signed_message(spki.view()));
  const base::Bytes ext = der::encode_signed_key(key_to_protobuf(identity.public_key()), sig);

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return base::err(gen_error("certificate init", rc));
  Crt crt(raw_crt);
  std::array<std::uint8_t, 8> serial{};
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); rc < 0)
    return base::err(gen_error("serial", rc));
  // The two masks fix the first byte of the DER integer: 0xff becomes 0x7f, and 0x80 becomes 0x00
  // and then 0x01.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero byte
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::time_t hour = 3600;
  // 36500 days, leap days not counted, are 3153600000 seconds. That does not fit a 32-bit int,
  // hence the LL.
  const std::time_t century = 100LL * 365 * 24 * hour;
  // From here each step runs if the one before succeeded, so rc keeps the first error for the
  // single check at the end.
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
  // Dated back an hour so that a peer whose clock is somewhat behind does not find the certificate
  // not yet valid.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), t - hour);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), t + century);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  // The final 0 marks the extension as not critical, so software that does not know it may still
  // accept the certificate. The std::string supplies the terminating zero that a string_view does
  // not promise.
  if (rc >= 0) rc = gnutls_x509_crt_set_extension_by_oid(crt.get(), std::string(kExtensionOid).c_str(), ext.data(),
                                                         ext.size(), 0);
  // Signing comes last because it covers all fields set above. The certificate is passed as its
  // own issuer, which makes it self-signed.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return base::err(gen_error("certificate", rc));

  Datum cert_der;
  if (int r = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &cert_der.d); r < 0)
    return base::err(gen_error("certificate export", r));
  Datum key_der;
  // Set before the export, so the buffer is wiped on whichever path leaves the function.
  key_der.secret = true;
  if (int r = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                                &key_der.d);
      r < 0)
    return base::err(gen_error("key export", r));

  Certificate out;
  // The bytes are copied out because both Datum buffers are released on return.
  out.der.assign(cert_der.view().begin(), cert_der.view().end());
  out.private_key_der = base::SecretBytes(key_der.view());
  return out;
}

// Returns the id of the host key named in the extension. The checks run in a fixed order and the
// first that fails decides the error, so an expired certificate without the extension reports
// kExpired.
base::Result<PeerId, Error> verify(base::BytesView der_bytes, std::chrono::system_clock::time_point now) {
  // Our own walk first: exactly one certificate, no trailing bytes, and the
  // raw TBS / SubjectPublicKeyInfo bytes the signatures cover.
  auto parts = der::split_certificate(der_bytes);
  if (!parts) return base::err(Error{Errc::kMalformedCertificate, "not one DER certificate"});

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0)
    return base::err(Error{Errc::kMalformedCertificate, gnutls_strerror(rc)});
  Crt crt(raw_crt);
  const gnutls_datum_t in = datum(der_bytes);
  if (int rc = gnutls_x509_crt_import(crt.get(), &in, GNUTLS_X509_FMT_DER); rc < 0) {
    // GnuTLS refuses any extension present twice (the libp2p one included).
    if (rc == GNUTLS_E_X509_DUPLICATE_EXTENSION) return base::err(Error{Errc::kDuplicateExtension, {}});
    return base::err(Error{Errc::kMalformedCertificate, gnutls_strerror(rc)});
  }

  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::time_t not_before = gnutls_x509_crt_get_activation_time(crt.get());
  const std::time_t not_after = gnutls_x509_crt_get_expiration_time(crt.get());
  // GnuTLS returns -1 for a time it cannot read. Compared as a time, -1 is just before 1970: it
  // would pass as a start date and be reported as expired as an end date.
  if (not_before == static_cast<std::time_t>(-1) || not_after == static_cast<std::time_t>(-1))
    return base::err(Error{Errc::kMalformedCertificate, "validity"});
  // Both ends are inclusive: a time equal to not_before or not_after is accepted.
  if (t < not_before) return base::err(Error{Errc::kNotYetValid, {}});
  if (t > not_after) return base::err(Error{Errc::kExpired, {}});

  // Self-signed: issuer is subject and the certificate's own key signed it.
  if (!gnutls_x509_crt_check_issuer(crt.get(), crt.get()))
    return base::err(Error{Errc::kBadSelfSignature, "issuer is not the subject"});
  gnutls_pubkey_t raw_pub = nullptr;
  if (int rc = gnutls_pubkey_init(&raw_pub); rc < 0)
    return base::err(Error{Errc::kBadSelfSignature, gnutls_strerror(rc)});
  Pub pub(raw_pub);
  if (int rc = gnutls_pubkey_import_x509(pub.get(), crt.get(), 0); rc < 0)
    return base::err(Error{Errc::kBadSelfSignature, gnutls_strerror(rc)});
  const int algo = gnutls_x509_crt_get_signature_algorithm(crt.get());
  // Ruled out first, because the value is cast to the GnuTLS enum for the check below.
  if (algo < 0 || algo == GNUTLS_SIGN_UNKNOWN)
    return base::err(Error{Errc::kBadSelfSignature, "unknown signature algorithm"});
  const gnutls_datum_t tbs = datum(parts->tbs);
  const gnutls_datum_t self_sig = datum(parts->signature);
  // Checks the raw signed bytes from our own split against the key taken from the certificate
  // itself.
  if (int rc = gnutls_pubkey_verify_data2(pub.get(), static_cast<gnutls_sign_algorithm_t>(algo), 0, &tbs, &self_sig);
      rc < 0)
    return base::err(Error{Errc::kBadSelfSignature, gnutls_strerror(rc)});

  // Extensions: exactly one libp2p extension; no critical one we don't know.
  Datum ext;
  int found = 0;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    std::size_t oid_size = sizeof oid;
    unsigned critical = 0;
    int rc = gnutls_x509_crt_get_extension_info(crt.get(), i, oid, &oid_size, &critical);
    // This code is the normal end of the list; other negative codes mean that an extension could
    // not be read.
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return base::err(Error{Errc::kMalformedCertificate, gnutls_strerror(rc)});
    // The name is measured up to its zero byte, so it does not matter whether oid_size counts the
    // terminator.
    const std::string_view name(oid, strnlen(oid, sizeof oid));
    // Stands before the name filter so that it sees each extension. An unknown one that is not
    // critical is skipped by the next line.
    if (critical && !understood(name)) return base::err(Error{Errc::kUnknownCriticalExtension, std::string(name)});
    if (name != kExtensionOid) continue;
    // Tested before the data is fetched, so ext is filled at most once; a second fetch would
    // overwrite the pointer and leak the first buffer.
    if (++found > 1) return base::err(Error{Errc::kDuplicateExtension, std::string(name)});
    if (int r = gnutls_x509_crt_get_extension_data2(crt.get(), i, &ext.d); r < 0)
      return base::err(Error{Errc::kMalformedExtension, gnutls_strerror(r)});
  }
  if (found == 0) return base::err(Error{Errc::kMissingExtension, {}});

  auto signed_key = der::decode_signed_key(ext.view());
  if (!signed_key) return base::err(Error{Errc::kMalformedExtension, "not a SignedKey"});
  auto host_key = key_from_protobuf(signed_key->public_key);
  if (!host_key) {
    // Keeps a well-formed key of a type we cannot use apart from a broken encoding. The p2p:: is
    // needed because a plain Errc means the enum of this namespace.
    if (host_key.error().code == p2p::Errc::kUnsupportedKeyType)
      return base::err(Error{Errc::kUnsupportedKeyType, host_key.error().detail});
    return base::err(Error{Errc::kMalformedExtension, host_key.error().to_string()});
  }
  // This ties the two keys together: the holder of the host key signed this very TLS key. Without
  // it the extension could name a host key its sender does not hold.
  if (!host_key->verify(signed_message(parts->spki), signed_key->signature))
    return base::err(Error{Errc::kBadExtensionSignature, {}});
  return PeerId::from_public_key(*host_key);
}

base::Result<PeerId, Error> verify_chain(std::span<const base::BytesView> chain,
                                         std::chrono::system_clock::time_point now) {
  // An empty chain has its own error and must be caught before front(), which needs an element.
  if (chain.empty()) return base::err(Error{Errc::kNoCertificate, {}});
  if (chain.size() > 1) return base::err(Error{Errc::kTooManyCertificates, {}});
  return verify(chain.front(), now);
}

}  // namespace p2p::tls
