#pragma once
// Whether this host can send IPv6 beyond its own networks, found without
// sending anything: a UDP socket connected to a well-known public IPv6
// resolver makes the kernel pick a route and a source address. Thread-safe;
// the calls return at once (no packet leaves).
#include <optional>

#include "base/asio.hpp"
#include "p2p/core/multiaddr.hpp"

namespace network {

// A public resolver's address; only a route to it is looked up.
inline constexpr const char* kIpv6ProbeTarget = "2001:4860:4860::8888";

// The source address the kernel would use towards the probe target, or
// nothing without an IPv6 route.
std::optional<boost::asio::ip::address_v6> ipv6_route_source();

// True when a socket bound to [::]:0 connects to the probe target (port 53).
// Logs INFO "F-9: outbound IPv6 capability probe" with ipv6_capable.
bool probe_outbound_ipv6();

// Whether any component of `a` is /ip6.
bool multiaddr_is_ip6(const p2p::Multiaddr& a);

}  // namespace network
