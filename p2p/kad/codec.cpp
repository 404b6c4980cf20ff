/*
 * Translates Kademlia messages to and from protobuf and cuts a byte stream into messages. encode()
 * and decode() handle the outer message and leave records and peers to helpers; encode_prefixed()
 * adds the varint length that FrameReader strips on the receiving side. A reader is fed raw chunks
 * with feed() and asked for bodies with next(), which then go to decode(). A refused length is
 * final: failed_ stays set and no more frames come out.
 */
#include "p2p/kad/codec.hpp"

#include "base/varint.hpp"
#include "p2p/core/protobuf.hpp"

namespace p2p::kad {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kMalformed: return "malformed kademlia message";
    case Errc::kTooLarge: return "kademlia message too large";
    case Errc::kUnknownType: return "unknown kademlia message type";
    case Errc::kMissingField: return "kademlia message lacks a required field";
  }
  return "kademlia error";
}

namespace {

base::Bytes encode_record(const Record& r) {
  pb::Writer w;
  w.bytes_field(1, r.key);
  w.bytes_field(2, r.value);
  if (!r.time_received.empty()) w.string_field(5, r.time_received);
  return w.take();
}

base::Bytes encode_peer(const PeerInfo& p) {
  pb::Writer w;
  w.bytes_field(1, p.id.to_bytes());
  for (const auto& a : p.addrs) w.bytes_field(2, a.to_bytes());
  if (p.connection != ConnectionType::kNotConnected) w.varint_field(3, static_cast<std::uint64_t>(p.connection));
  return w.take();
}

base::Result<Record, Errc> decode_record(base::BytesView in) {
  Record r;
  pb::Reader rd(in);
  while (auto f = rd.next()) {
    // Fields of another wire type are skipped here, whereas decode() refuses them for its key,
    // record and peers.
    if (f->type != pb::WireType::kLen) continue;
    if (f->number == 1) r.key.assign(f->bytes.begin(), f->bytes.end());
    else if (f->number == 2) r.value.assign(f->bytes.begin(), f->bytes.end());
    else if (f->number == 5) r.time_received.assign(base::as_chars(f->bytes));
  }
  if (rd.failed()) return base::err(Errc::kMalformed);
  return r;
}

// nullopt: the peer is skipped (bad id); error: the protobuf is broken.
base::Result<std::optional<PeerInfo>, Errc> decode_peer(base::BytesView in) {
  std::optional<PeerId> id;
  PeerInfo p;
  // Sticky: one bad id field drops the peer even if another id field parses.
  bool bad_id = false;
  pb::Reader rd(in);
  while (auto f = rd.next()) {
    if (f->number == 1 && f->type == pb::WireType::kLen) {
      auto r = PeerId::from_bytes(f->bytes);
      if (r) id = *r;
      else bad_id = true;
    } else if (f->number == 2 && f->type == pb::WireType::kLen) {
      if (auto a = Multiaddr::from_bytes(f->bytes)) p.addrs.push_back(std::move(*a));
    } else if (f->number == 3 && f->type == pb::WireType::kVarint) {
      // Checked before the cast: 0 to 3 are taken as they are, while a 7 becomes kNotConnected.
      p.connection = f->varint <= 3 ? static_cast<ConnectionType>(f->varint) : ConnectionType::kNotConnected;
    }
  }
  if (rd.failed()) return base::err(Errc::kMalformed);
  // An empty optional is a success, so decode() leaves out this peer and keeps the rest of the
  // message.
  if (!id || bad_id) return std::optional<PeerInfo>{};
  p.id = std::move(*id);
  return std::optional<PeerInfo>{std::move(p)};
}

}  // namespace

base::Bytes encode(const Message& m) {
  pb::Writer w;
  w.varint_field(1, static_cast<std::uint64_t>(m.type));
  if (!m.key.empty()) w.bytes_field(2, m.key);
  if (m.record) w.bytes_field(3, encode_record(*m.record));
  for (const auto& p : m.closer_peers) w.bytes_field(8, encode_peer(p));
  for (const auto& p : m.provider_peers) w.bytes_field(9, encode_peer(p));
  // Widened with its sign, as protobuf does for int32: -1 becomes 64 one bits, ten varint bytes,
  // and the narrowing cast in decode() gives -1 again.
  if (m.cluster_level != 0) w.varint_field(10, static_cast<std::uint64_t>(static_cast<std::int64_t>(m.cluster_level)));
  return w.take();
}

base::Bytes encode_prefixed(const Message& m) {
  auto body = encode(m);
  // A 300-byte body gets the two prefix bytes AC 02, so 302 bytes go out.
  base::Bytes out = base::varint_encode(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Result<Message, Errc> decode(base::BytesView in) {
  Message m;
  pb::Reader rd(in);
  while (auto f = rd.next()) {
    switch (f->number) {
      case 1:
        if (f->type != pb::WireType::kVarint) return base::err(Errc::kMalformed);
        // Must precede the cast, so that no number outside the known types reaches m.type.
        if (f->varint > 5) return base::err(Errc::kUnknownType);
        m.type = static_cast<MessageType>(f->varint);
        break;
      case 2:
        if (f->type != pb::WireType::kLen) return base::err(Errc::kMalformed);
        m.key.assign(f->bytes.begin(), f->bytes.end());
        break;
      case 3:
        if (f->type != pb::WireType::kLen) return base::err(Errc::kMalformed);
        // A broken nested record fails the whole message.
        m.record = VEL_TRY(decode_record(f->bytes));
        break;
      case 8:
      case 9: {
        if (f->type != pb::WireType::kLen) return base::err(Errc::kMalformed);
        auto p = VEL_TRY(decode_peer(f->bytes));
        // Both peer lists share one format; the field number picks the list.
        if (p) (f->number == 8 ? m.closer_peers : m.provider_peers).push_back(std::move(*p));
        break;
      }
      case 10:
        // A wrong wire type is ignored here instead of failing the message.
        if (f->type == pb::WireType::kVarint) m.cluster_level = static_cast<std::int32_t>(f->varint);
        break;
      default:
        break;  // unknown fields are skipped
    }
  }
  if (rd.failed()) return base::err(Errc::kMalformed);
  return m;
}

base::Status<Errc> FrameReader::feed(base::BytesView in) {
  if (failed_) return base::err(Errc::kMalformed);
  // The input may be empty: next() passes nothing just to have the leftover bytes checked.
  buf_.insert(buf_.end(), in.begin(), in.end());
  // Check the pending length at once so an oversized frame is refused
  // before its body is buffered.
  auto len = base::varint_decode(buf_);
  if (!len) {
    // A cut-off prefix is normal while bytes arrive: a lone AC waits for its second byte. One
    // still incomplete at the maximum varint length can never become valid.
    if (len.error().kind != base::DecodeError::Kind::kTruncated || buf_.size() >= base::kVarintMaxBytes) {
      failed_ = true;
      return base::err(Errc::kMalformed);
    }
    return {};
  }
  if (len->value > max_) {
    failed_ = true;
    return base::err(Errc::kTooLarge);
  }
  return {};
}

std::optional<base::Bytes> FrameReader::next() {
  if (failed_) return std::nullopt;
  auto len = base::varint_decode(buf_);
  // The caller gets the same empty result for a missing prefix as for an incomplete body: feed
  // more.
  if (!len || len->value > max_) return std::nullopt;
  // Prefix AC 02 gives length 2 and value 300, so total is 302. With 310 bytes buffered, the last
  // 8 stay as the start of the next frame.
  std::size_t total = len->length + static_cast<std::size_t>(len->value);
  if (buf_.size() < total) return std::nullopt;
  base::Bytes body(buf_.begin() + static_cast<std::ptrdiff_t>(len->length), buf_.begin() + static_cast<std::ptrdiff_t>(total));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
  // The next frame's length may already be here and oversized.
  if (!buf_.empty()) (void)feed({});
  // This body is delivered even if the check above refused the next frame; that refusal shows up
  // at the next feed().
  return body;
}

}  // namespace p2p::kad
