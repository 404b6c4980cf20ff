/*
 * Passes the proxy codec's reads and writes on to the shared frame functions.
 */
#include "network/src/proxy/codec.hpp"

namespace network::proxy {

boost::asio::awaitable<base::Result<base::Bytes, FrameError>> read_proxy_frame(p2p::Stream& s) {
  return read_frame(s, kMaxMsgSize, kReadChunk, kTooLargeText);
}

boost::asio::awaitable<base::Status<FrameError>> proxy_write_request(p2p::Stream& s, base::Bytes request) {
  // Awaited here because write_frame only views request, which must live until the write ends.
  co_return co_await write_frame(s, request);
}

boost::asio::awaitable<base::Status<FrameError>> proxy_write_response(p2p::Stream& s, base::Bytes response) {
  co_return co_await write_frame(s, response);
}

}  // namespace network::proxy
