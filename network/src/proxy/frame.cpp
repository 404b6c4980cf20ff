/*
 * Moves one length-prefixed frame over a stream in either direction. Reading takes the prefix,
 * checks the announced length against the caller's limit and only then collects the body; writing
 * sends prefix and body and then closes the sending side. A read of zero bytes means end of
 * stream, and stream errors are turned into FrameError on the way out.
 */
#include "network/src/proxy/frame.hpp"

#include <algorithm>
#include <limits>

namespace network {
namespace {

// Bodies up to this size leave in one write with their prefix (one muxer
// frame, one packet for small requests); larger ones are written as two
// pieces rather than copied.
constexpr std::size_t kCoalesceLimit = 64 * 1024;

}  // namespace

FrameError frame_stream_error(p2p::StreamErrc e) {
  return FrameError{FrameErrc::kStream, e, p2p::to_string(e)};
}

void put_frame_prefix(std::uint8_t out[4], std::uint32_t n) {
  // Highest byte first: a length of 258 becomes 0, 0, 1, 2.
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
}

boost::asio::awaitable<base::Result<std::uint32_t, FrameError>> read_frame_prefix(p2p::Stream& s) {
  std::uint8_t prefix[kFramePrefixSize];
  // A read may return fewer bytes than asked for, so the loop goes on until all four are in.
  for (std::size_t got = 0; got < kFramePrefixSize;) {
    auto n = co_await s.read_some(std::span<std::uint8_t>(prefix + got, kFramePrefixSize - got));
    if (!n) co_return base::err(frame_stream_error(n.error()));
    if (*n == 0) co_return base::err(FrameError{FrameErrc::kUnexpectedEof, std::nullopt, kUnexpectedEofText});
    got += *n;
  }
  // Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
  // not fit after shifting by 24.
  co_return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
      std::uint32_t{prefix[3]};
}

boost::asio::awaitable<base::Result<base::Bytes, FrameError>> read_frame_body(p2p::Stream& s, std::uint32_t len,
                                                                             std::size_t chunk) {
  base::Bytes body;
  // With a chunk of zero the loop below would want zero bytes each round and never advance.
  if (chunk == 0) chunk = 1;
  // Room grows with the data: at most one piece is reserved ahead of it.
  body.reserve(std::min<std::size_t>(len, chunk));
  std::size_t have = 0;
  while (have < len) {
    // With len 150000 and chunk 65536 the pieces are 65536, 65536 and 18928 bytes. A len of zero
    // skips the loop and gives an empty body.
    const std::size_t want = std::min<std::size_t>(len - have, chunk);
    // Growth past the first piece is the vector's own (doubling): memory
    // stays within twice what has arrived.
    body.resize(have + want);
    std::size_t filled = 0;
    while (filled < want) {
      auto n = co_await s.read_some(std::span<std::uint8_t>(body.data() + have + filled, want - filled));
      if (!n) co_return base::err(frame_stream_error(n.error()));
      if (*n == 0) co_return base::err(FrameError{FrameErrc::kUnexpectedEof, std::nullopt, kUnexpectedEofText});
      filled += *n;
    }
    have += want;
  }
  co_return body;
}

boost::asio::awaitable<base::Status<FrameError>> discard_bytes(p2p::Stream& s, std::uint64_t n) {
  std::uint8_t buf[16 * 1024];
  while (n > 0) {
    // Never asks for more than n, so bytes after the discarded part stay in the stream.
    auto got = co_await s.read_some(std::span<std::uint8_t>(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf))));
    if (!got) co_return base::err(frame_stream_error(got.error()));
    if (*got == 0) break;
    n -= *got;
  }
  co_return base::Status<FrameError>{};
}

boost::asio::awaitable<base::Result<base::Bytes, FrameError>> read_frame(p2p::Stream& s, std::size_t max_body,
                                                                        std::size_t chunk,
                                                                        std::string_view too_large) {
  auto len = co_await read_frame_prefix(s);
  if (!len) co_return base::err(std::move(len).error());
  // A length equal to max_body is still accepted.
  if (*len > max_body) co_return base::err(FrameError{FrameErrc::kInvalidData, std::nullopt, std::string(too_large)});
  co_return co_await read_frame_body(s, *len, chunk);
}

boost::asio::awaitable<base::Status<FrameError>> write_frame(p2p::Stream& s, base::BytesView body) {
  // Without this check the cast below would cut the length: a body of 2^32 + 5 bytes would
  // announce 5.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return base::err(
        FrameError{FrameErrc::kInvalidInput, std::nullopt, "message too long for a 32-bit length prefix"});
  }
  std::uint8_t prefix[kFramePrefixSize];
  put_frame_prefix(prefix, static_cast<std::uint32_t>(body.size()));
  if (body.size() <= kCoalesceLimit) {
    base::Bytes one;
    one.reserve(kFramePrefixSize + body.size());
    one.insert(one.end(), prefix, prefix + kFramePrefixSize);
    one.insert(one.end(), body.begin(), body.end());
    auto w = co_await s.write(one);
    if (!w) co_return base::err(frame_stream_error(w.error()));
  } else {
    auto w = co_await s.write(base::BytesView(prefix, kFramePrefixSize));
    if (!w) co_return base::err(frame_stream_error(w.error()));
    // The prefix is already sent, so a failure here leaves the peer with an incomplete frame.
    w = co_await s.write(body);
    if (!w) co_return base::err(frame_stream_error(w.error()));
  }
  // Reached only after successful writes; on an error the sending side is left open for the
  // caller.
  s.close_write();
  co_return base::Status<FrameError>{};
}

}  // namespace network
