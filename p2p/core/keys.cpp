#include "p2p/core/keys.hpp"

#include <sodium.h>

#include <cstdlib>

#include "p2p/core/protobuf.hpp"

namespace p2p {
namespace {
constexpr std::uint64_t kKeyTypeEd25519 = 1;

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; failure means no entropy source.
  if (sodium_init() < 0) std::abort();
}
}  // namespace

base::Bytes Ed25519PublicKey::to_protobuf() const {
  pb::Writer w;
  w.varint_field(1, kKeyTypeEd25519);
  w.bytes_field(2, bytes);
  return w.take();
}

base::Result<Ed25519PublicKey, Error> Ed25519PublicKey::from_protobuf(base::BytesView in) {
  pb::Reader r(in);
  std::optional<std::uint64_t> type;
  std::optional<base::BytesView> data;
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == pb::WireType::kVarint) type = f->varint;
    else if (f->number == 2 && f->type == pb::WireType::kLen) data = f->bytes;
  }
  if (r.failed()) return base::err(Error{Errc::kInvalidKey, "malformed protobuf"});
  if (!type || !data) return base::err(Error{Errc::kInvalidKey, "missing field"});
  if (*type != kKeyTypeEd25519) return base::err(Error{Errc::kUnsupportedKeyType, std::to_string(*type)});
  if (data->size() != kEd25519PublicKeySize) return base::err(Error{Errc::kInvalidKey, "wrong Ed25519 key size"});
  Ed25519PublicKey k;
  std::copy(data->begin(), data->end(), k.bytes.begin());
  return k;
}

bool Ed25519PublicKey::verify(base::BytesView message, base::BytesView signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes.data()) == 0;
}

Ed25519KeyPair Ed25519KeyPair::generate() {
  ensure_sodium();
  Ed25519KeyPair kp;
  crypto_sign_keypair(kp.public_.bytes.data(), kp.secret_.data());
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  crypto_sign_seed_keypair(kp.public_.bytes.data(), kp.secret_.data(), seed.data());
  return kp;
}

std::array<std::uint8_t, kEd25519SignatureSize> Ed25519KeyPair::sign(base::BytesView message) const {
  std::array<std::uint8_t, kEd25519SignatureSize> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

Ed25519KeyPair Ed25519KeyPair::clone() const {
  Ed25519KeyPair kp;
  kp.secret_ = secret_.clone();
  kp.public_ = public_;
  return kp;
}

}  // namespace p2p
