#pragma once
// The host's interface addresses of one family, for listeners bound to
// 0.0.0.0 / ::. IPv6 link-local addresses come with their scope id when
// `link_local` is set, else they are left out.
#include <vector>

#include "base/asio.hpp"

namespace p2p {

std::vector<boost::asio::ip::address> interface_addresses(bool v6, bool link_local);

}  // namespace p2p
