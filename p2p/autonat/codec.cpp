/*
 * Turns AutoNAT v2 messages into protobuf bytes and back. On the way out, encode() runs the
 * encode_inner() overload for the active variant alternative and wraps its bytes in a field whose
 * number names the alternative; on the way in, decode_message() unwraps that field and picks the
 * decoder by its number. The decoders loop over a pb::Reader, skip fields with an unexpected
 * number or type, and check failed() after the loop, because next() also stops on broken input. No
 * state is kept between calls.
 */
#include "p2p/autonat/codec.hpp"

#include <optional>

#include "p2p/core/protobuf.hpp"

namespace p2p::autonat {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kMalformed: return "malformed AutoNAT message";
  }
  return "unknown error";
}

namespace {

using pb::WireType;

// Refuses values above 32 bits instead of cutting them: 4,294,967,496 (2^32 + 200) would otherwise
// become 200 and read as kOk.
std::optional<std::uint32_t> u32(std::uint64_t v) {
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<DialRequest> decode_request(base::BytesView in) {
  DialRequest m;
  pb::Reader r(in);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == WireType::kLen) m.addrs.emplace_back(f->bytes.begin(), f->bytes.end());
    else if (f->number == 2 && f->type == WireType::kFixed64) m.nonce = f->fixed;
  }
  if (r.failed()) return std::nullopt;
  return m;
}

std::optional<DialResponse> decode_response(base::BytesView in) {
  DialResponse m;
  pb::Reader r(in);
  while (auto f = r.next()) {
    if (f->type != WireType::kVarint || f->number < 1 || f->number > 3) continue;
    auto v = u32(f->varint);
    if (!v) return std::nullopt;
    // Both enums have uint32_t as their fixed underlying type, so an unlisted value such as 150
    // can be held and reaches the caller; a switch on it needs a fallback.
    if (f->number == 1) m.status = static_cast<ResponseStatus>(*v);
    else if (f->number == 2) m.addr_idx = *v;
    else m.dial_status = static_cast<DialStatus>(*v);
  }
  if (r.failed()) return std::nullopt;
  return m;
}

std::optional<DialDataRequest> decode_data_request(base::BytesView in) {
  DialDataRequest m;
  pb::Reader r(in);
  while (auto f = r.next()) {
    if (f->type != WireType::kVarint) continue;
    if (f->number == 1) {
      auto v = u32(f->varint);
      if (!v) return std::nullopt;
      m.addr_idx = *v;
    } else if (f->number == 2) {
      m.num_bytes = f->varint;
    }
  }
  if (r.failed()) return std::nullopt;
  return m;
}

std::optional<DialDataResponse> decode_data_response(base::BytesView in) {
  DialDataResponse m;
  pb::Reader r(in);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == WireType::kLen) m.data.assign(f->bytes.begin(), f->bytes.end());
  }
  if (r.failed()) return std::nullopt;
  return m;
}

base::Bytes encode_inner(const DialRequest& m) {
  pb::Writer w;
  for (const auto& a : m.addrs) w.bytes_field(1, a);
  if (m.nonce != 0) w.fixed64_field(2, m.nonce);
  return w.take();
}
base::Bytes encode_inner(const DialResponse& m) {
  pb::Writer w;
  // kInternalError and kUnused are zero, so leaving them out loses nothing: the decoder starts
  // from the same defaults, and a default DialResponse becomes an empty body.
  if (m.status != ResponseStatus::kInternalError) w.varint_field(1, static_cast<std::uint32_t>(m.status));
  if (m.addr_idx != 0) w.varint_field(2, m.addr_idx);
  if (m.dial_status != DialStatus::kUnused) w.varint_field(3, static_cast<std::uint32_t>(m.dial_status));
  return w.take();
}
base::Bytes encode_inner(const DialDataRequest& m) {
  pb::Writer w;
  if (m.addr_idx != 0) w.varint_field(1, m.addr_idx);
  if (m.num_bytes != 0) w.varint_field(2, m.num_bytes);
  return w.take();
}
base::Bytes encode_inner(const DialDataResponse& m) {
  pb::Writer w;
  if (!m.data.empty()) w.bytes_field(1, m.data);
  return w.take();
}

}  // namespace

// The field number is the variant index plus one: DialDataRequest, at index 2, goes out as field
// 3. Reordering the alternatives of Message would change the wire format and disagree with the
// cases in decode_message().
base::Bytes encode(const Message& m) {
  pb::Writer w;
  // A oneof member is written even when empty: its presence is the message.
  w.bytes_field(static_cast<std::uint32_t>(m.index() + 1),
                std::visit([](const auto& x) { return encode_inner(x); }, m));
  return w.take();
}

base::Bytes encode(const DialBack& m) {
  pb::Writer w;
  if (m.nonce != 0) w.fixed64_field(1, m.nonce);
  return w.take();
}

base::Bytes encode(const DialBackResponse& m) {
  pb::Writer w;
  if (m.status != 0) w.varint_field(1, m.status);
  return w.take();
}

base::Result<Message, Errc> decode_message(base::BytesView message) {
  // Stays unset until a known member is decoded, which tells a member with default values from no
  // member at all.
  std::optional<Message> out;
  pb::Reader r(message);
  while (auto f = r.next()) {
    if (f->type != WireType::kLen || f->number < 1 || f->number > 4) continue;
    switch (f->number) {
      case 1: {
        auto m = decode_request(f->bytes);
        if (!m) return base::err(Errc::kMalformed);
        out = std::move(*m);
        break;
      }
      case 2: {
        auto m = decode_response(f->bytes);
        if (!m) return base::err(Errc::kMalformed);
        out = *m;
        break;
      }
      case 3: {
        auto m = decode_data_request(f->bytes);
        if (!m) return base::err(Errc::kMalformed);
        out = *m;
        break;
      }
      default: {
        auto m = decode_data_response(f->bytes);
        if (!m) return base::err(Errc::kMalformed);
        out = std::move(*m);
        break;
      }
    }
  }
  // Empty input, or input with nothing but unknown fields, parses without error but leaves `out`
  // unset, so it counts as malformed too.
  if (r.failed() || !out) return base::err(Errc::kMalformed);
  return std::move(*out);
}

base::Result<DialBack, Errc> decode_dial_back(base::BytesView message) {
  DialBack m;
  pb::Reader r(message);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == WireType::kFixed64) m.nonce = f->fixed;
  }
  if (r.failed()) return base::err(Errc::kMalformed);
  return m;
}

// An empty body gives status 0, which means OK; encode() writes nothing for that status.
base::Result<DialBackResponse, Errc> decode_dial_back_response(base::BytesView message) {
  DialBackResponse m;
  pb::Reader r(message);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == WireType::kVarint) {
      auto v = u32(f->varint);
      if (!v) return base::err(Errc::kMalformed);
      m.status = *v;
    }
  }
  if (r.failed()) return base::err(Errc::kMalformed);
  return m;
}

}  // namespace p2p::autonat
