/*
 * Walks the system's interface list once and keeps the addresses of the family asked for, in the
 * order the system gives them. A failed getifaddrs yields an empty list, just like a host without
 * a match.
 */
#include "p2p/transport/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace p2p {

std::vector<boost::asio::ip::address> interface_addresses(bool v6, bool link_local) {
  namespace ip = boost::asio::ip;
  std::vector<ip::address> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      // s_addr is in network byte order, while address_v4 takes a host-order integer.
      out.push_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      ip::address_v6 a(b);
      if (a.is_link_local()) {
        if (!link_local) continue;
        a.scope_id(sin6->sin6_scope_id);
      }
      out.push_back(a);
    }
  }
  freeifaddrs(ifs);
  return out;
}

}  // namespace p2p
