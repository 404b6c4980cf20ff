/*
 * Writes an Ed25519 public key as a two-field protobuf and reads it back, with the checks on type
 * and size made after the whole input is read.
 */
#include "p2p/core/keys.hpp"

#include <algorithm>
#include <optional>

#include "p2p/core/protobuf.hpp"

namespace p2p {
namespace {
constexpr std::uint64_t kKeyTypeEd25519 = 1;
}  // namespace

base::Bytes key_to_protobuf(const Ed25519PublicKey& key) {
  pb::Writer w;
  w.varint_field(1, kKeyTypeEd25519);
  w.bytes_field(2, key.bytes);
  return w.take();
}

base::Result<Ed25519PublicKey, Error> key_from_protobuf(base::BytesView in) {
  pb::Reader r(in);
  std::optional<std::uint64_t> type;
  std::optional<base::BytesView> data;
  // Other fields and wrong wire types are skipped, and a repeated field replaces the earlier
  // value.
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == pb::WireType::kVarint) type = f->varint;
    else if (f->number == 2 && f->type == pb::WireType::kLen) data = f->bytes;
  }
  if (r.failed()) return base::err(Error{Errc::kInvalidKey, "malformed protobuf"});
  if (!type || !data) return base::err(Error{Errc::kInvalidKey, "missing field"});
  // Tested before the size, so another key type is reported as unsupported whatever its length.
  if (*type != kKeyTypeEd25519) return base::err(Error{Errc::kUnsupportedKeyType, std::to_string(*type)});
  if (data->size() != kEd25519PublicKeySize) return base::err(Error{Errc::kInvalidKey, "wrong Ed25519 key size"});
  Ed25519PublicKey k;
  std::copy(data->begin(), data->end(), k.bytes.begin());
  return k;
}

}  // namespace p2p
