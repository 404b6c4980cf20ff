/*
 * Reads and writes the few DER shapes the certificate profile needs, building everything on two
 * primitives. read() takes one element off the front of a view and moves the view past it, so the
 * decoders walk a structure by calling it repeatedly on the same view and test for an empty view
 * to prove nothing is left over. write() appends to a buffer, so nested structures are built from
 * the inside out.
 */
#include "p2p/tls/der.hpp"

namespace p2p::tls::der {

std::optional<Tlv> read(base::BytesView& in) {
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  // Low five bits all set mean the tag number continues in the following bytes.
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers: not used here
  std::size_t len = in[1];
  std::size_t header = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;  // indefinite or too long
    // in[2] exists because n is at least 1 and the size was checked just above.
    if (in[2] == 0) return std::nullopt;                             // leading zero: not minimal
    len = 0;
    // Big-endian: 30 82 01 2c gives n = 2, len = 0x012c = 300 and header = 4.
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return std::nullopt;  // short form was required
    header = 2 + n;
  }
  // header never exceeds in.size() here, so the subtraction cannot wrap; comparing header + len
  // instead could overflow where size_t is 32 bits.
  if (len > in.size() - header) return std::nullopt;
  Tlv t;
  t.tag = tag;
  t.value = in.subspan(header, len);
  t.whole = in.first(header + len);
  in = in.subspan(header + len);
  return t;
}

void write(base::Bytes& out, std::uint8_t tag, base::BytesView contents) {
  out.push_back(tag);
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t len[4];
    std::size_t k = 0;
    // Collects length bytes lowest first, then emits them reversed: 300 becomes 82 01 2c.
    for (std::size_t v = n; v != 0; v >>= 8) len[k++] = static_cast<std::uint8_t>(v);
    out.push_back(static_cast<std::uint8_t>(0x80 | k));
    while (k > 0) out.push_back(len[--k]);
  }
  out.insert(out.end(), contents.begin(), contents.end());
}

base::Bytes encode_signed_key(base::BytesView public_key, base::BytesView signature) {
  base::Bytes body;
  write(body, kOctetString, public_key);
  write(body, kOctetString, signature);
  base::Bytes out;
  write(out, kSequence, body);
  return out;
}

std::optional<SignedKey> decode_signed_key(base::BytesView in) {
  auto seq = read(in);
  if (!seq || seq->tag != kSequence || !in.empty()) return std::nullopt;
  base::BytesView body = seq->value;
  auto key = read(body);
  if (!key || key->tag != kOctetString) return std::nullopt;
  auto sig = read(body);
  if (!sig || sig->tag != kOctetString || !body.empty()) return std::nullopt;
  return SignedKey{key->value, sig->value};
}

std::optional<CertificateParts> split_certificate(base::BytesView in) {
  auto cert = read(in);
  if (!cert || cert->tag != kSequence || !in.empty()) return std::nullopt;
  base::BytesView body = cert->value;
  // A failed read leaves body unchanged, so all three can run before the joint check.
  auto tbs = read(body);
  auto alg = read(body);
  auto sig = read(body);
  if (!tbs || tbs->tag != kSequence || !alg || alg->tag != kSequence || !sig || sig->tag != kBitString ||
      !body.empty())
    return std::nullopt;
  // The first byte of a BIT STRING counts unused bits; subspan(1) below relies on it being
  // present.
  if (sig->value.empty() || sig->value[0] != 0) return std::nullopt;

  // TBSCertificate: [0] version (optional), serial, signature, issuer,
  // validity, subject, subjectPublicKeyInfo, ...
  base::BytesView t = tbs->value;
  auto first = read(t);
  if (!first) return std::nullopt;
  if (first->tag == kContext0) first = read(t);  // serial follows the version
  if (!first || first->tag != kInteger) return std::nullopt;
  for (int i = 0; i < 4; ++i) {  // signature, issuer, validity, subject
    auto e = read(t);
    if (!e || e->tag != kSequence) return std::nullopt;
  }
  // Whatever follows the key, such as extensions, is not examined here.
  auto spki = read(t);
  if (!spki || spki->tag != kSequence) return std::nullopt;
  return CertificateParts{tbs->whole, spki->whole, sig->value.subspan(1)};
}

}  // namespace p2p::tls::der
