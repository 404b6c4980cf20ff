/*
 * Serves the stored prefix over as many reads as it takes, then passes reads straight to the inner
 * stream.
 */
#include "p2p/transport/prefixed_stream.hpp"

#include <algorithm>

namespace p2p {

boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> PrefixedStream::read_some(std::span<std::uint8_t> buf) {
  if (off_ < prefix_.size()) {
    // Ten bytes left and room for four give reads of 4, 4 and 2.
    std::size_t n = std::min(buf.size(), prefix_.size() - off_);
    std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    co_return n;
  }
  co_return co_await inner_->read_some(buf);
}

std::shared_ptr<Stream> prefixed(std::shared_ptr<Stream> s, base::Bytes prefix) {
  if (prefix.empty()) return s;
  return std::make_shared<PrefixedStream>(std::move(s), std::move(prefix));
}

}  // namespace p2p
