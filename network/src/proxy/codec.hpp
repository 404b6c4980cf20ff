#pragma once
// The proxy protocol's codec ("/velthorne/tensor/1.0.0"): requests and
// responses are opaque bytes (their first byte names the inference message
// kind, which the provider reads), each one frame of a 4-byte big-endian
// length and the body, at most kMaxMsgSize bytes. Requests and responses are
// framed, read and written alike. Runs on the stream's io_context thread.
#include <cstddef>

#include "network/src/proxy/frame.hpp"

namespace network::proxy {

inline constexpr std::size_t kMaxMsgSize = 104'857'600;  // 100 MiB
// The largest piece read at once, and the most reserved before body bytes arrive.
inline constexpr std::size_t kReadChunk = 65'536;
inline constexpr const char* kTooLargeText = "message exceeds MAX_MSG_SIZE";

// One frame of at most kMaxMsgSize bytes, read in kReadChunk pieces.
boost::asio::awaitable<base::Result<base::Bytes, FrameError>> read_proxy_frame(p2p::Stream& s);

inline boost::asio::awaitable<base::Result<base::Bytes, FrameError>> proxy_read_request(p2p::Stream& s) {
  return read_proxy_frame(s);
}
inline boost::asio::awaitable<base::Result<base::Bytes, FrameError>> proxy_read_response(p2p::Stream& s) {
  return read_proxy_frame(s);
}
// Frames the bytes and closes the sending side. Not checked against
// kMaxMsgSize: the receiving reader refuses what is too long.
boost::asio::awaitable<base::Status<FrameError>> proxy_write_request(p2p::Stream& s, base::Bytes request);
boost::asio::awaitable<base::Status<FrameError>> proxy_write_response(p2p::Stream& s, base::Bytes response);

// The codec value the request-response behaviour runs: opaque bytes both
// ways, moved through without copies.
struct ProxyCodec {
  using Request = base::Bytes;
  using Response = base::Bytes;
  std::size_t max_request_size() const { return kMaxMsgSize; }
  std::size_t max_response_size() const { return kMaxMsgSize; }
  std::size_t read_chunk() const { return kReadChunk; }
  const char* too_large_text() const { return kTooLargeText; }
  base::Bytes encode_request(const Request& r) const { return r; }
  base::Bytes encode_request(Request&& r) const { return std::move(r); }
  base::Bytes encode_response(const Response& r) const { return r; }
  base::Bytes encode_response(Response&& r) const { return std::move(r); }
  base::Result<Request, base::Error> decode_request(base::BytesView b) const { return base::Bytes(b.begin(), b.end()); }
  base::Result<Request, base::Error> decode_request(base::Bytes&& b) const { return std::move(b); }
  base::Result<Response, base::Error> decode_response(base::BytesView b) const {
    return base::Bytes(b.begin(), b.end());
  }
  base::Result<Response, base::Error> decode_response(base::Bytes&& b) const { return std::move(b); }
};

}  // namespace network::proxy
