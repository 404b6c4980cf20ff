/*
 * Asks the kernel which IPv6 source address it would use, through a datagram socket that is
 * connected but never written to. The yes-or-no probe is simply whether that lookup gave an
 * address; the multiaddr check is independent of both.
 */
#include "network/src/swarm/ipv6_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.hpp"

namespace network {

std::optional<boost::asio::ip::address_v6> ipv6_route_source() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(53);
  ::inet_pton(AF_INET6, kIpv6ProbeTarget, &dst.sin6_addr);
  std::optional<boost::asio::ip::address_v6> out;
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  // The chain stops at the first failing call, leaving the result empty. Connect has to come
  // before getsockname: after the wildcard bind alone, the local address would still read as ::.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin6_family == AF_INET6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy_n(local.sin6_addr.s6_addr, 16, b.begin());
    // The scope id is kept because a link-local address is ambiguous without its interface.
    out = boost::asio::ip::address_v6(b, local.sin6_scope_id);
  }
  ::close(fd);
  return out;
}

bool probe_outbound_ipv6() {
  const bool capable = ipv6_route_source().has_value();
  base::logger("velthorne_network::swarm")->info("F-9: outbound IPv6 capability probe ipv6_capable={}", capable);
  return capable;
}

bool multiaddr_is_ip6(const p2p::Multiaddr& a) {
  const auto& c = a.components();
  return std::any_of(c.begin(), c.end(), [](const p2p::Component& x) { return x.proto == p2p::Proto::kIp6; });
}

}  // namespace network
