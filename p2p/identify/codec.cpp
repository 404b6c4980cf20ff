/*
 * Converts Info to and from protobuf, with an outer layer that handles a varint length prefix.
 * decode_prefixed() checks the frame before decode() sees the body. Writer and reader rely on the
 * same field numbers, so both must change together.
 */
#include "p2p/identify/codec.hpp"

#include "base/varint.hpp"
#include "p2p/core/protobuf.hpp"

namespace p2p::identify {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kMalformed: return "malformed identify message";
    case Errc::kTooLarge: return "identify message too large";
    case Errc::kBadPublicKey: return "bad public key in identify message";
    case Errc::kKeyMismatch: return "identify public key does not match the peer";
  }
  return "unknown error";
}

base::Bytes encode(const Info& info) {
  pb::Writer w;
  if (info.public_key) w.bytes_field(1, key_to_protobuf(*info.public_key));
  for (const auto& a : info.listen_addrs) w.bytes_field(2, a.to_bytes());
  for (const auto& p : info.protocols) w.string_field(3, p);
  if (info.observed_addr) w.bytes_field(4, info.observed_addr->to_bytes());
  w.string_field(5, info.protocol_version);
  w.string_field(6, info.agent_version);
  return w.take();
}

base::Bytes encode_prefixed(const Info& info) {
  base::Bytes msg = encode(info);
  base::Bytes out;
  base::varint_append(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

base::Result<Info, Errc> decode(base::BytesView message) {
  Info info;
  pb::Reader r(message);
  while (auto f = r.next()) {
    // A field of another wire type is skipped like an unknown one, even under a known number.
    if (f->type != pb::WireType::kLen) continue;
    switch (f->number) {
      case 1: {
        auto k = key_from_protobuf(f->bytes);
        // A bad key fails the whole message, while a bad address below costs only itself.
        if (!k) return base::err(Errc::kBadPublicKey);
        info.public_key = *k;
        break;
      }
      case 2:
        if (auto a = Multiaddr::from_bytes(f->bytes)) info.listen_addrs.push_back(std::move(*a));
        break;
      case 3:
        info.protocols.emplace_back(base::as_chars(f->bytes));
        break;
      case 4:
        if (auto a = Multiaddr::from_bytes(f->bytes)) info.observed_addr = std::move(*a);
        break;
      case 5:
        info.protocol_version = std::string(base::as_chars(f->bytes));
        break;
      case 6:
        info.agent_version = std::string(base::as_chars(f->bytes));
        break;
      default:
        break;
    }
  }
  // The loop ends alike at the end of input and on broken input; only this check tells them apart.
  if (r.failed()) return base::err(Errc::kMalformed);
  return info;
}

base::Result<Info, Errc> decode_prefixed(base::BytesView framed, std::size_t max_size) {
  auto len = base::varint_decode(framed);
  if (!len) return base::err(Errc::kMalformed);
  if (len->value > max_size) return base::err(Errc::kTooLarge);
  // The body must fill the rest exactly: a one-byte prefix saying 5 needs 6 bytes in all. Both a
  // short body and trailing bytes are refused.
  if (framed.size() - len->length != len->value) return base::err(Errc::kMalformed);
  return decode(framed.subspan(len->length));
}

}  // namespace p2p::identify
