#pragma once
// Yamux frame header: version(1) type(1) flags(2) stream id(4) length(4),
// big-endian. For Data frames `length` bytes of payload follow; for the other
// types it carries a value (window delta, ping opaque, GoAway code).
// Pure functions; thread-safe.
#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kDefaultWindow = 256 * 1024;  // every stream starts here

enum class Type : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace flags {
inline constexpr std::uint16_t kSyn = 1;
inline constexpr std::uint16_t kAck = 2;
inline constexpr std::uint16_t kFin = 4;
inline constexpr std::uint16_t kRst = 8;
}  // namespace flags

enum class GoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

enum class Errc {
  kBadVersion,         // version byte other than 0
  kBadType,            // unknown frame type
  kBadStreamId,        // SYN on a used id, id of the wrong parity, frame on id 0
  kWindowExceeded,     // peer sent more than the stream's receive window
  kFrameTooLarge,      // data frame longer than any window could allow
  kTooManyStreams,     // inbound stream refused: limit reached (stream-level)
  kStreamClosed,       // write on a stream closed for writing or reset
  kGoAway,             // opening a stream after GoAway
  kConnectionClosed,   // the session has ended
};
const char* to_string(Errc e);
// Connection-ending errors; the others concern one stream or one call.
bool is_fatal(Errc e);

struct Header {
  std::uint8_t version = 0;
  Type type = Type::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;
HeaderBytes encode_header(const Header& h);
// Appends the encoded header to `out`.
void encode_header(const Header& h, base::Bytes& out);
// `in` must hold at least kHeaderSize bytes.
base::Result<Header, Errc> decode_header(base::BytesView in);

}  // namespace p2p::yamux
