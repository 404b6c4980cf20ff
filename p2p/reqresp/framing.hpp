#pragma once
// Length-prefixed messages on a stream: a 4-byte big-endian length, then that
// many bytes of body. The reader decides on the prefix alone: a length above
// the limit fails before any body byte is read, and the body is read in
// pieces of at most kReadChunk, so memory grows with the bytes that arrive,
// not with what a peer announces. Nothing past the frame is read.
// io_context thread only.
#include <cstddef>
#include <string>

#include "p2p/reqresp/codec.hpp"

namespace p2p::reqresp {

inline constexpr std::size_t kReadChunk = 65536;

// One frame of at most `max` bytes of body. Errors: kTooLarge (`too_large`
// as the text), kTruncated (the stream ended inside the prefix or the
// body), kStream.
boost::asio::awaitable<base::Result<base::Bytes, CodecError>> read_frame(Stream& s, std::size_t max,
                                                                         std::string too_large);
// The prefix and the body (not checked against any limit: the reader's to refuse).
boost::asio::awaitable<base::Status<CodecError>> write_frame(Stream& s, base::BytesView body);

// The error of a failed stream read or write, for codecs.
CodecError stream_error(const Stream& s, StreamErrc e);

}  // namespace p2p::reqresp
