/*
 * Reads and writes whole messages on a stream in two ways: with a four-byte length in front
 * (read_frame, write_frame), or unframed, where the end of the stream ends the message (read_all,
 * write_all). FramedBytesCodec uses the first and BytesCodec the second, each with separate size
 * limits for requests and responses. Failures come back as a CodecError.
 */
#include "p2p/reqresp/codec.hpp"

#include "p2p/reqresp/framing.hpp"

namespace p2p::reqresp {
namespace asio = boost::asio;

// Keeps the stream's own code beside the text; Behaviour's exchange reads it to recognise a
// refused protocol.
CodecError stream_error(const Stream& s, StreamErrc e) { return {CodecError::Kind::kStream, s.describe(e), e}; }

asio::awaitable<base::Result<base::Bytes, CodecError>> read_frame(Stream& s, std::size_t max, std::string too_large) {
  std::uint8_t prefix[4];
  std::size_t got = 0;
  // read_some may deliver fewer bytes than asked for, so the prefix can arrive in pieces.
  while (got < sizeof prefix) {
    auto n = co_await s.read_some(std::span<std::uint8_t>(prefix + got, sizeof prefix - got));
    if (!n) co_return base::err(stream_error(s, n.error()));
    if (*n == 0) co_return base::err(CodecError{CodecError::Kind::kTruncated, "stream ended inside a length prefix", {}});
    got += *n;
  }
  // Big-endian: 00 01 00 05 gives 65536 + 5 = 65541. The bytes are widened before shifting, as a
  // first byte of 0x80 or more would not fit an int after a shift by 24.
  const std::size_t len = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 | std::size_t{prefix[2]} << 8 | prefix[3];
  // Checked before any of the body is read or stored.
  if (len > max) co_return base::err(CodecError{CodecError::Kind::kTooLarge, std::move(too_large), {}});
  base::Bytes body;
  // Reserves at most kReadChunk, so a large announced length costs memory only as its bytes
  // arrive.
  body.reserve(std::min(len, kReadChunk));
  std::uint8_t chunk[4096];
  while (body.size() < len) {
    // Never asks for more than the frame still lacks, so bytes after it stay in the stream. For a
    // length of 5000 the first request is for 4096, and 904 remain if it is filled. A length of 0
    // skips the loop and gives an empty body.
    auto want = std::min(sizeof chunk, len - body.size());
    auto n = co_await s.read_some(std::span<std::uint8_t>(chunk, want));
    if (!n) co_return base::err(stream_error(s, n.error()));
    if (*n == 0) co_return base::err(CodecError{CodecError::Kind::kTruncated, "stream ended inside a message", {}});
    body.insert(body.end(), chunk, chunk + *n);
  }
  co_return body;
}

// Prefix and body go out in one write; 300 bytes are preceded by 00 00 01 2c. The body must be
// shorter than 2^32 bytes, and the caller keeps it alive until the write has finished.
asio::awaitable<base::Status<CodecError>> write_frame(Stream& s, base::BytesView body) {
  base::Bytes out;
  out.reserve(4 + body.size());
  const auto len = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  out.insert(out.end(), body.begin(), body.end());
  auto w = co_await s.write(out);
  if (!w) co_return base::err(stream_error(s, w.error()));
  co_return base::Status<CodecError>{};
}

namespace {
asio::awaitable<base::Result<base::Bytes, CodecError>> read_all(Stream& s, std::size_t max) {
  auto r = co_await read_to_end(s, max);
  if (r) co_return std::move(*r);
  // read_to_end reports a body over the limit as a protocol error.
  if (r.error() == StreamErrc::kProtocol) co_return base::err(CodecError{CodecError::Kind::kTooLarge, "message too large", {}});
  co_return base::err(stream_error(s, r.error()));
}
asio::awaitable<base::Status<CodecError>> write_all(Stream& s, base::BytesView b) {
  auto w = co_await s.write(b);
  if (!w) co_return base::err(stream_error(s, w.error()));
  co_return base::Status<CodecError>{};
}
}  // namespace

// Completes when the peer closes its writing side, not after a given number of bytes.
asio::awaitable<base::Result<base::Bytes, CodecError>> BytesCodec::read_request(Stream& s) const {
  return read_all(s, max_request);
}
asio::awaitable<base::Result<base::Bytes, CodecError>> BytesCodec::read_response(Stream& s) const {
  return read_all(s, max_response);
}
// A coroutine of its own rather than a plain return: r lives in its frame while write_all works on
// a view of it.
asio::awaitable<base::Status<CodecError>> BytesCodec::write_request(Stream& s, Request r) const {
  co_return co_await write_all(s, r);
}
asio::awaitable<base::Status<CodecError>> BytesCodec::write_response(Stream& s, Response r) const {
  co_return co_await write_all(s, r);
}

// Can return the awaitable directly, because read_frame takes the limit and the error text by
// value; the stream must outlive the read.
asio::awaitable<base::Result<base::Bytes, CodecError>> FramedBytesCodec::read_request(Stream& s) const {
  return read_frame(s, max_request, too_large);
}
asio::awaitable<base::Result<base::Bytes, CodecError>> FramedBytesCodec::read_response(Stream& s) const {
  return read_frame(s, max_response, too_large);
}
asio::awaitable<base::Status<CodecError>> FramedBytesCodec::write_request(Stream& s, Request r) const {
  co_return co_await write_frame(s, r);
}
asio::awaitable<base::Status<CodecError>> FramedBytesCodec::write_response(Stream& s, Response r) const {
  co_return co_await write_frame(s, r);
}

}  // namespace p2p::reqresp
