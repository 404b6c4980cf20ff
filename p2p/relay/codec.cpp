/*
 * Converts hop and stop messages between structs and protobuf bytes. Encoding works from the
 * inside out: a helper turns a peer, reservation or limit into bytes of its own, and encode()
 * wraps them as one length-delimited field. Decoding accepts fields in whatever order they arrive
 * and writes them into a default-built struct. The inner decoders report failure as nullopt, which
 * decode_hop() and decode_stop() turn into Errc::kMalformed, so one bad nested message rejects the
 * whole.
 */
#include "p2p/relay/codec.hpp"

#include "p2p/core/protobuf.hpp"

namespace p2p::relay {

const char* to_string(Status s) {
  switch (s) {
    case Status::kUnused: return "UNUSED";
    case Status::kOk: return "OK";
    case Status::kReservationRefused: return "RESERVATION_REFUSED";
    case Status::kResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::kPermissionDenied: return "PERMISSION_DENIED";
    case Status::kConnectionFailed: return "CONNECTION_FAILED";
    case Status::kNoReservation: return "NO_RESERVATION";
    case Status::kMalformedMessage: return "MALFORMED_MESSAGE";
    case Status::kUnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  // Reached for numbers outside the enum, since status_of() keeps them: 299 from the wire prints
  // as this text.
  return "unknown status";
}

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kMalformed: return "malformed relay message";
  }
  return "unknown error";
}

namespace {

base::Bytes encode_peer(const PeerInfo& p) {
  pb::Writer w;
  w.bytes_field(1, p.id.to_bytes());
  for (const auto& a : p.addrs) w.bytes_field(2, a.to_bytes());
  return w.take();
}

base::Bytes encode_limit(const Limit& l) {
  pb::Writer w;
  // An unset bound is left out altogether, and decode_limit() then leaves it unset again.
  if (l.duration) w.varint_field(1, *l.duration);
  if (l.data) w.varint_field(2, *l.data);
  return w.take();
}

base::Bytes encode_reservation(const Reservation& r) {
  pb::Writer w;
  w.varint_field(1, r.expire);
  for (const auto& a : r.addrs) w.bytes_field(2, a.to_bytes());
  if (r.voucher) w.bytes_field(3, *r.voucher);
  return w.take();
}

std::optional<PeerInfo> decode_peer(base::BytesView in) {
  std::optional<PeerId> id;
  std::vector<Multiaddr> addrs;
  pb::Reader r(in);
  while (auto f = r.next()) {
    // A known field number with the wrong wire type is passed over like an unknown field. An id
    // sent as a varint therefore ends as a missing id, which is refused below.
    if (f->type != pb::WireType::kLen) continue;
    if (f->number == 1) {
      auto p = PeerId::from_bytes(f->bytes);
      if (!p) return std::nullopt;
      // A repeated id overwrites the earlier one, while repeated addresses add up.
      id = std::move(*p);
    } else if (f->number == 2) {
      if (auto a = Multiaddr::from_bytes(f->bytes)) addrs.push_back(std::move(*a));
    }
  }
  // The loop ends both at the end of input and on broken input, so failed() must be asked before
  // the result is used.
  if (r.failed() || !id) return std::nullopt;
  return PeerInfo{std::move(*id), std::move(addrs)};
}

std::optional<Limit> decode_limit(base::BytesView in) {
  Limit l;
  pb::Reader r(in);
  while (auto f = r.next()) {
    if (f->type != pb::WireType::kVarint) continue;
    if (f->number == 1) {
      // Varints carry 64 bits but the duration holds 32. Without this check 4294967296 would be
      // cut to 0 by the cast.
      if (f->varint > UINT32_MAX) return std::nullopt;
      l.duration = static_cast<std::uint32_t>(f->varint);
    } else if (f->number == 2) {
      l.data = f->varint;
    }
  }
  if (r.failed()) return std::nullopt;
  return l;
}

std::optional<Reservation> decode_reservation(base::BytesView in) {
  Reservation res;
  pb::Reader r(in);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == pb::WireType::kVarint) {
      res.expire = f->varint;
    } else if (f->number == 2 && f->type == pb::WireType::kLen) {
      if (auto a = Multiaddr::from_bytes(f->bytes)) res.addrs.push_back(std::move(*a));
    } else if (f->number == 3 && f->type == pb::WireType::kLen) {
      // Copied into owned bytes, so the reservation does not depend on the message buffer.
      res.voucher = base::Bytes(f->bytes.begin(), f->bytes.end());
    }
  }
  if (r.failed()) return std::nullopt;
  // A missing expire is not an error here; it stays 0.
  return res;
}

std::optional<Status> status_of(std::uint64_t v) {
  // The cast keeps the low 32 bits, so 4294967396 (2^32 + 100) would turn into 100 and read as
  // kOk. Smaller unlisted values fit the enum's underlying type and pass unchanged.
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<Status>(v);
}

}  // namespace

base::Bytes encode(const HopMessage& m) {
  pb::Writer w;
  // Written without a condition, because decode_hop() rejects a message that has no type.
  w.varint_field(1, static_cast<std::uint32_t>(m.type));
  if (m.peer) w.bytes_field(2, encode_peer(*m.peer));
  if (m.reservation) w.bytes_field(3, encode_reservation(*m.reservation));
  if (m.limit) w.bytes_field(4, encode_limit(*m.limit));
  if (m.status) w.varint_field(5, static_cast<std::uint32_t>(*m.status));
  return w.take();
}

base::Bytes encode(const StopMessage& m) {
  pb::Writer w;
  w.varint_field(1, static_cast<std::uint32_t>(m.type));
  if (m.peer) w.bytes_field(2, encode_peer(*m.peer));
  // Stop messages have no reservation, so limit and status sit one field number lower than in a
  // hop message.
  if (m.limit) w.bytes_field(3, encode_limit(*m.limit));
  if (m.status) w.varint_field(4, static_cast<std::uint32_t>(*m.status));
  return w.take();
}

base::Result<HopMessage, Errc> decode_hop(base::BytesView message) {
  HopMessage m;
  bool have_type = false;
  pb::Reader r(message);
  while (auto f = r.next()) {
    const bool len = f->type == pb::WireType::kLen;
    const bool var = f->type == pb::WireType::kVarint;
    if (f->number == 1 && var) {
      // 2 is kStatus, the highest HopType. Checking before the cast keeps m.type to named values;
      // a new type needs this bound raised.
      if (f->varint > 2) return base::err(Errc::kMalformed);
      m.type = static_cast<HopType>(f->varint);
      // m.type starts as kStatus, so without this flag a message lacking field 1 would pass for a
      // STATUS message.
      have_type = true;
    } else if (f->number == 2 && len) {
      auto p = decode_peer(f->bytes);
      if (!p) return base::err(Errc::kMalformed);
      m.peer = std::move(*p);
    } else if (f->number == 3 && len) {
      auto res = decode_reservation(f->bytes);
      if (!res) return base::err(Errc::kMalformed);
      m.reservation = std::move(*res);
    } else if (f->number == 4 && len) {
      auto l = decode_limit(f->bytes);
      if (!l) return base::err(Errc::kMalformed);
      m.limit = *l;
    } else if (f->number == 5 && var) {
      auto s = status_of(f->varint);
      if (!s) return base::err(Errc::kMalformed);
      m.status = *s;
    }
  }
  if (r.failed() || !have_type) return base::err(Errc::kMalformed);
  return m;
}

base::Result<StopMessage, Errc> decode_stop(base::BytesView message) {
  StopMessage m;
  bool have_type = false;
  pb::Reader r(message);
  while (auto f = r.next()) {
    const bool len = f->type == pb::WireType::kLen;
    const bool var = f->type == pb::WireType::kVarint;
    if (f->number == 1 && var) {
      // Stop types are numbered differently: 0 is CONNECT and 1 is STATUS, so the hop STATUS value
      // 2 is malformed here.
      if (f->varint > 1) return base::err(Errc::kMalformed);
      m.type = static_cast<StopType>(f->varint);
      have_type = true;
    } else if (f->number == 2 && len) {
      auto p = decode_peer(f->bytes);
      if (!p) return base::err(Errc::kMalformed);
      m.peer = std::move(*p);
    } else if (f->number == 3 && len) {
      auto l = decode_limit(f->bytes);
      if (!l) return base::err(Errc::kMalformed);
      m.limit = *l;
    } else if (f->number == 4 && var) {
      auto s = status_of(f->varint);
      if (!s) return base::err(Errc::kMalformed);
      m.status = *s;
    }
  }
  if (r.failed() || !have_type) return base::err(Errc::kMalformed);
  return m;
}

}  // namespace p2p::relay
