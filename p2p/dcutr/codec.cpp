/*
 * Translates hole punch messages to and from protobuf bytes; the length prefix is left to the
 * caller.
 */
#include "p2p/dcutr/codec.hpp"

#include "p2p/core/protobuf.hpp"

namespace p2p::dcutr {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kMalformed: return "malformed DCUtR message";
  }
  return "unknown error";
}

base::Bytes encode(const HolePunch& m) {
  pb::Writer w;
  w.varint_field(1, static_cast<std::uint32_t>(m.type));
  for (const auto& a : m.obs_addrs) w.bytes_field(2, a.to_bytes());
  return w.take();
}

base::Result<HolePunch, Errc> decode(base::BytesView message) {
  HolePunch m;
  bool have_type = false;
  pb::Reader r(message);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == pb::WireType::kVarint) {
      // Compared at 64 bits, before the narrowing cast, so 4294967396 (2^32 + 100) is not taken
      // for 100.
      if (f->varint != 100 && f->varint != 300) return base::err(Errc::kMalformed);
      m.type = static_cast<Type>(f->varint);
      have_type = true;
    } else if (f->number == 2 && f->type == pb::WireType::kLen) {
      if (auto a = Multiaddr::from_bytes(f->bytes)) m.obs_addrs.push_back(std::move(*a));
    }
  }
  // m.type starts as kConnect, so without have_type a message lacking the field would pass as
  // CONNECT.
  if (r.failed() || !have_type) return base::err(Errc::kMalformed);
  return m;
}

}  // namespace p2p::dcutr
