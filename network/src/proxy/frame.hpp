#pragma once
// Length-prefixed frames of the node's request-response protocols: a 4-byte
// big-endian body length, then the body. One frame per direction per stream:
// the writer writes one frame and closes its sending side.
//
// The reader refuses a length above its limit before it reads or reserves
// any body byte, and then never reserves more than `chunk` bytes ahead of the
// data that has arrived, so a peer's prefix alone cannot make the node
// allocate. It never reads past the frame and does not close the stream.
// Runs on the stream's io_context thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/transport/stream.hpp"

namespace network {

enum class FrameErrc {
  kInvalidData,    // a length over the limit, or a body that does not decode
  kUnexpectedEof,  // the stream ended inside the prefix or the body
  kInvalidInput,   // a body too long for the 32-bit prefix (writer)
  kStream,         // the stream's own error (reset, connection gone, ...)
};

struct FrameError {
  FrameErrc kind = FrameErrc::kInvalidData;
  std::optional<p2p::StreamErrc> stream;  // kStream only
  std::string message;
  const std::string& to_string() const { return message; }
};

inline constexpr std::size_t kFramePrefixSize = 4;
inline constexpr const char* kUnexpectedEofText = "unexpected end of stream";

FrameError frame_stream_error(p2p::StreamErrc e);

// The two halves of read_frame, for readers that decide between them (a
// request whose length must first be admitted). The prefix reader fails
// with kUnexpectedEof when the stream ends inside it.
boost::asio::awaitable<base::Result<std::uint32_t, FrameError>> read_frame_prefix(p2p::Stream& s);
boost::asio::awaitable<base::Result<base::Bytes, FrameError>> read_frame_body(p2p::Stream& s, std::uint32_t len,
                                                                             std::size_t chunk);

// Reads and drops `n` bytes through a small buffer (a refused body the peer
// is still sending); EOF before that is not an error: the peer gave up.
boost::asio::awaitable<base::Status<FrameError>> discard_bytes(p2p::Stream& s, std::uint64_t n);

// Reads one frame. A length above `max_body` fails with kInvalidData and
// `too_large` as its text, with nothing after the prefix read. The body is
// read in pieces of at most `chunk` bytes.
boost::asio::awaitable<base::Result<base::Bytes, FrameError>> read_frame(p2p::Stream& s, std::size_t max_body,
                                                                        std::size_t chunk,
                                                                        std::string_view too_large);

// Writes the prefix and the body, then closes the sending side. The length is
// not checked against any protocol limit; the receiver does that.
boost::asio::awaitable<base::Status<FrameError>> write_frame(p2p::Stream& s, base::BytesView body);

// The 4-byte prefix of a body of `n` bytes.
void put_frame_prefix(std::uint8_t out[4], std::uint32_t n);

}  // namespace network
