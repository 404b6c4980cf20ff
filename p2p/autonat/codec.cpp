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

// pb::Reader skips fixed64 values; the two nonces are fixed64, so this codec
// walks fields itself.
struct Field {
  std::uint32_t number = 0;
  std::uint32_t type = 0;
  std::uint64_t value = 0;  // varint or fixed64
  base::BytesView bytes;    // length-delimited
};

class FieldReader {
 public:
  explicit FieldReader(base::BytesView in) : in_(in) {}
  std::optional<Field> next() {
    if (failed_ || in_.empty()) return std::nullopt;
    auto key = varint();
    if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1fffffff) return fail();
    Field f;
    f.number = static_cast<std::uint32_t>(*key >> 3);
    f.type = static_cast<std::uint32_t>(*key & 7);
    switch (f.type) {
      case 0: {
        auto v = varint();
        if (!v) return fail();
        f.value = *v;
        return f;
      }
      case 1:
        if (in_.size() < 8) return fail();
        for (int i = 7; i >= 0; --i) f.value = (f.value << 8) | in_[static_cast<std::size_t>(i)];
        in_ = in_.subspan(8);
        return f;
      case 2: {
        auto n = varint();
        if (!n || *n > in_.size()) return fail();
        f.bytes = in_.first(static_cast<std::size_t>(*n));
        in_ = in_.subspan(static_cast<std::size_t>(*n));
        return f;
      }
      case 5:
        if (in_.size() < 4) return fail();
        in_ = in_.subspan(4);
        return f;
      default:
        return fail();
    }
  }
  bool failed() const { return failed_; }

 private:
  std::optional<Field> fail() {
    failed_ = true;
    return std::nullopt;
  }
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 10 && i < in_.size(); ++i) {
      v |= static_cast<std::uint64_t>(in_[i] & 0x7f) << (7 * i);
      if ((in_[i] & 0x80) == 0) {
        in_ = in_.subspan(i + 1);
        return v;
      }
    }
    return std::nullopt;
  }
  base::BytesView in_;
  bool failed_ = false;
};

void append_fixed64(base::Bytes& out, std::uint32_t number, std::uint64_t v) {
  out.push_back(static_cast<std::uint8_t>((number << 3) | 1));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::optional<std::uint32_t> u32(std::uint64_t v) {
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<DialRequest> decode_request(base::BytesView in) {
  DialRequest m;
  FieldReader r(in);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == 2) m.addrs.emplace_back(f->bytes.begin(), f->bytes.end());
    else if (f->number == 2 && f->type == 1) m.nonce = f->value;
  }
  if (r.failed()) return std::nullopt;
  return m;
}

std::optional<DialResponse> decode_response(base::BytesView in) {
  DialResponse m;
  FieldReader r(in);
  while (auto f = r.next()) {
    if (f->type != 0 || f->number < 1 || f->number > 3) continue;
    auto v = u32(f->value);
    if (!v) return std::nullopt;
    if (f->number == 1) m.status = static_cast<ResponseStatus>(*v);
    else if (f->number == 2) m.addr_idx = *v;
    else m.dial_status = static_cast<DialStatus>(*v);
  }
  if (r.failed()) return std::nullopt;
  return m;
}

std::optional<DialDataRequest> decode_data_request(base::BytesView in) {
  DialDataRequest m;
  FieldReader r(in);
  while (auto f = r.next()) {
    if (f->type != 0) continue;
    if (f->number == 1) {
      auto v = u32(f->value);
      if (!v) return std::nullopt;
      m.addr_idx = *v;
    } else if (f->number == 2) {
      m.num_bytes = f->value;
    }
  }
  if (r.failed()) return std::nullopt;
  return m;
}

std::optional<DialDataResponse> decode_data_response(base::BytesView in) {
  DialDataResponse m;
  FieldReader r(in);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == 2) m.data.assign(f->bytes.begin(), f->bytes.end());
  }
  if (r.failed()) return std::nullopt;
  return m;
}

base::Bytes encode_inner(const DialRequest& m) {
  pb::Writer w;
  for (const auto& a : m.addrs) w.bytes_field(1, a);
  base::Bytes out = w.take();
  if (m.nonce != 0) append_fixed64(out, 2, m.nonce);
  return out;
}
base::Bytes encode_inner(const DialResponse& m) {
  pb::Writer w;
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

base::Bytes encode(const Message& m) {
  pb::Writer w;
  // A oneof member is written even when empty: its presence is the message.
  w.bytes_field(static_cast<std::uint32_t>(m.index() + 1),
                std::visit([](const auto& x) { return encode_inner(x); }, m));
  return w.take();
}

base::Bytes encode(const DialBack& m) {
  base::Bytes out;
  if (m.nonce != 0) append_fixed64(out, 1, m.nonce);
  return out;
}

base::Bytes encode(const DialBackResponse& m) {
  pb::Writer w;
  if (m.status != 0) w.varint_field(1, m.status);
  return w.take();
}

base::Result<Message, Errc> decode_message(base::BytesView message) {
  std::optional<Message> out;
  FieldReader r(message);
  while (auto f = r.next()) {
    if (f->type != 2 || f->number < 1 || f->number > 4) continue;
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
  if (r.failed() || !out) return base::err(Errc::kMalformed);
  return std::move(*out);
}

base::Result<DialBack, Errc> decode_dial_back(base::BytesView message) {
  DialBack m;
  FieldReader r(message);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == 1) m.nonce = f->value;
  }
  if (r.failed()) return base::err(Errc::kMalformed);
  return m;
}

base::Result<DialBackResponse, Errc> decode_dial_back_response(base::BytesView message) {
  DialBackResponse m;
  FieldReader r(message);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == 0) {
      auto v = u32(f->value);
      if (!v) return base::err(Errc::kMalformed);
      m.status = *v;
    }
  }
  if (r.failed()) return base::err(Errc::kMalformed);
  return m;
}

}  // namespace p2p::autonat
