/*
 * Converts Yamux frame headers to and from their 12-byte big-endian form, and gives error codes
 * their texts and their fatal or non-fatal class. Decoding checks only version and type; flags,
 * stream id and length are passed on as read, for the caller to judge.
 */
#include "p2p/yamux/codec.hpp"

namespace p2p::yamux {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kBadVersion: return "unsupported yamux version";
    case Errc::kBadType: return "unknown yamux frame type";
    case Errc::kBadStreamId: return "invalid yamux stream id";
    case Errc::kWindowExceeded: return "yamux stream exceeded its receive window";
    case Errc::kFrameTooLarge: return "yamux data frame too large";
    case Errc::kTooManyStreams: return "too many yamux streams";
    case Errc::kStreamClosed: return "yamux stream closed";
    case Errc::kGoAway: return "yamux session is going away";
    case Errc::kConnectionClosed: return "yamux connection closed";
  }
  return "unknown error";
}

bool is_fatal(Errc e) {
  switch (e) {
    case Errc::kBadVersion:
    case Errc::kBadType:
    case Errc::kBadStreamId:
    case Errc::kWindowExceeded:
    case Errc::kFrameTooLarge:
    case Errc::kConnectionClosed:
      return true;
    // Too many streams, a closed stream and going away end up here, as does a new code until it is
    // listed above.
    default:
      return false;
  }
}

HeaderBytes encode_header(const Header& h) {
  // The casts keep the low eight bits of each shift, so a length of 262144 (0x00040000) goes out
  // as 00 04 00 00.
  return {
      h.version,
      static_cast<std::uint8_t>(h.type),
      static_cast<std::uint8_t>(h.flags >> 8),
      static_cast<std::uint8_t>(h.flags),
      static_cast<std::uint8_t>(h.stream_id >> 24),
      static_cast<std::uint8_t>(h.stream_id >> 16),
      static_cast<std::uint8_t>(h.stream_id >> 8),
      static_cast<std::uint8_t>(h.stream_id),
      static_cast<std::uint8_t>(h.length >> 24),
      static_cast<std::uint8_t>(h.length >> 16),
      static_cast<std::uint8_t>(h.length >> 8),
      static_cast<std::uint8_t>(h.length),
  };
}

void encode_header(const Header& h, base::Bytes& out) {
  auto b = encode_header(h);
  out.insert(out.end(), b.begin(), b.end());
}

// `in` must hold at least 12 bytes, as they are read by index without a size check.
base::Result<Header, Errc> decode_header(base::BytesView in) {
  Header h;
  h.version = in[0];
  if (h.version != 0) return base::err(Errc::kBadVersion);
  if (in[1] > 3) return base::err(Errc::kBadType);
  h.type = static_cast<Type>(in[1]);
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  // Bytes are widened to 32 unsigned bits before the shift; as plain int, a first byte of 0x80 or
  // more would reach the sign bit.
  h.stream_id = (std::uint32_t{in[4]} << 24) | (std::uint32_t{in[5]} << 16) | (std::uint32_t{in[6]} << 8) | in[7];
  h.length = (std::uint32_t{in[8]} << 24) | (std::uint32_t{in[9]} << 16) | (std::uint32_t{in[10]} << 8) | in[11];
  return h;
}

}  // namespace p2p::yamux
