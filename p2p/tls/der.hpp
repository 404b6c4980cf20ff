#pragma once
// A small, bounded DER reader and writer: just enough ASN.1 for the libp2p
// certificate profile (the `SignedKey` of the public-key extension, and the
// outer layout of an X.509 certificate, to check its bytes exactly and to find
// the raw SubjectPublicKeyInfo and TBS parts GnuTLS does not hand out).
// Single-byte tags, definite minimal lengths up to 4 bytes. Pure functions on
// byte views; thread-safe.
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace p2p::tls::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kContext0 = 0xa0;  // [0] EXPLICIT, constructed

struct Tlv {
  std::uint8_t tag = 0;
  base::BytesView value;  // contents
  base::BytesView whole;  // tag, length and contents
};

// Reads one element from the front of `in` and advances it; nullopt when the
// element is truncated, uses a multi-byte tag, an indefinite or non-minimal
// length. `in` is left unchanged on failure.
std::optional<Tlv> read(base::BytesView& in);

// Appends tag, DER length and contents.
void write(base::Bytes& out, std::uint8_t tag, base::BytesView contents);

// SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
struct SignedKey {
  base::BytesView public_key;  // protobuf PublicKey
  base::BytesView signature;
};
base::Bytes encode_signed_key(base::BytesView public_key, base::BytesView signature);
// Exactly one SEQUENCE of exactly two OCTET STRINGs, nothing after it.
std::optional<SignedKey> decode_signed_key(base::BytesView in);

// The parts of Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm,
// signatureValue BIT STRING } the verifier needs, as views into the input.
struct CertificateParts {
  base::BytesView tbs;        // whole TBSCertificate element (signed bytes)
  base::BytesView spki;       // whole SubjectPublicKeyInfo element
  base::BytesView signature;  // BIT STRING contents without the unused-bits byte
};
// Refuses bytes after the certificate and a signature with unused bits.
std::optional<CertificateParts> split_certificate(base::BytesView in);

}  // namespace p2p::tls::der
