#pragma once
// multistream-select on a Stream. The outbound side is lazy with a single
// protocol: the proposal goes out at once and the confirmation is checked on
// the first read of the returned stream. Bytes that followed the negotiation
// are served first by the returned stream. io_context thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/multistream/core.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p::multistream {

struct Negotiated {
  std::string protocol;
  std::shared_ptr<Stream> stream;
};

boost::asio::awaitable<base::Result<Negotiated, Errc>> negotiate_outbound(std::shared_ptr<Stream> s,
                                                                          std::vector<std::string> protocols,
                                                                          Settings settings = {});
boost::asio::awaitable<base::Result<Negotiated, Errc>> negotiate_inbound(
    std::shared_ptr<Stream> s, std::function<bool(const std::string&)> supported, Settings settings = {});

}  // namespace p2p::multistream
