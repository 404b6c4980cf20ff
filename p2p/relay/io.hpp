#pragma once
// Stream-level helpers of the relay (and DCUtR) drivers: one length-prefixed
// message read off a stream without losing the bytes behind it (hand what is
// left to prefixed(), transport/prefixed_stream.hpp). io_context thread only.
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/asio.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p::relay {

// Wall-clock seconds since 1970 (0 before it): reservation expiry times on
// the wire are in these.
std::uint64_t unix_seconds();

enum class ReadErrc {
  kTooLarge,   // the length prefix announces more than the limit
  kMalformed,  // the length prefix is not a valid uvarint
  kStream,     // the stream failed or ended before a whole message
};
const char* to_string(ReadErrc e);

// Reads one frame (relay/framing.hpp) of at most `max_size` bytes. Bytes read
// past it stay in `buf` for the next call.
boost::asio::awaitable<base::Result<base::Bytes, ReadErrc>> read_frame(Stream& s, base::Bytes& buf,
                                                                       std::size_t max_size);
boost::asio::awaitable<base::Status<base::Error>> write_frame(Stream& s, base::BytesView message);

}  // namespace p2p::relay
