/*
 * Encodes and decodes single newline-terminated multistream messages and gives the error codes
 * their text. Decoding keeps no state: it tells a message that is still arriving from one that can
 * never be valid, so a caller holds its own buffer, drops `consumed` bytes after a success and
 * calls again.
 */
#include "p2p/multistream/codec.hpp"

#include "base/varint.hpp"

namespace p2p::multistream {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kMalformedMessage: return "malformed multistream message";
    case Errc::kMessageTooLong: return "multistream message too long";
    case Errc::kNotMultistream: return "peer does not speak /multistream/1.0.0";
    case Errc::kProtocolRefused: return "protocol not supported by peer";
    case Errc::kUnexpectedReply: return "unexpected multistream reply";
    case Errc::kTooManyProposals: return "too many protocol proposals";
    case Errc::kClosed: return "stream closed during negotiation";
  }
  return "unknown error";
}

void append_message(base::Bytes& out, std::string_view text) {
  // The length counts the newline: "na" becomes 03 'n' 'a' 0a.
  base::varint_append(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

base::Result<std::optional<Decoded>, Errc> decode_message(base::BytesView in, std::size_t max_size) {
  auto len = base::varint_decode(in);
  if (!len) {
    if (len.error().kind == base::DecodeError::Kind::kTruncated) {
      // Two varint bytes already cover every allowed size.
      if (in.size() >= base::varint_size(max_size) + 1) return base::err(Errc::kMessageTooLong);
      return std::optional<Decoded>{};
    }
    return base::err(Errc::kMalformedMessage);
  }
  if (len->value > max_size) return base::err(Errc::kMessageTooLong);
  // A zero length has no room for the newline, and body.back() below needs at least one byte.
  if (len->value == 0) return base::err(Errc::kMalformedMessage);
  std::size_t n = static_cast<std::size_t>(len->value);
  if (in.size() - len->length < n) return std::optional<Decoded>{};
  auto body = in.subspan(len->length, n);
  if (body.back() != '\n') return base::err(Errc::kMalformedMessage);
  // For 03 'n' 'a' 0a, n is 3: the text is the first 2 bytes and 4 bytes are consumed.
  return std::optional<Decoded>{Decoded{std::string(base::as_chars(body.first(n - 1))), len->length + n}};
}

}  // namespace p2p::multistream
