#pragma once
// QUIC multiaddresses ↔ UDP socket addresses:
//   "/ip4/{a}/udp/{port}/quic-v1[/p2p/{id}]..." and the "/ip6" form.
// Pure functions, no I/O.
#include <optional>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "p2p/core/multiaddr.hpp"

namespace network::quic {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

enum class Version { kV1, kDraft29 };

// Multiaddr protocol codes not in p2p::Proto.
inline constexpr std::uint32_t kProtoQuicDraft29 = 460;

struct QuicAddress {
  UdpEndpoint socket;
  Version version = Version::kV1;
  std::optional<p2p::PeerId> peer;  // the last "/p2p" component, if any
};

// At least three components; everything after the third must be "/p2p/{id}"
// (the last one counts); the third "/quic-v1" (or "/quic" with
// `draft29`); the first two "/ip4|ip6/{a}" then "/udp/{port}". Else nothing.
std::optional<QuicAddress> quic_multiaddr_to_socket(const p2p::Multiaddr& addr, bool draft29);

// The stack's address-not-supported outcome.
base::Err<base::Error> address_not_supported(const p2p::Multiaddr& addr);

// quic_multiaddr_to_socket, refusing port 0 and unspecified IPs (a dial target).
base::Result<QuicAddress, base::Error> dial_target_from_multiaddr(const p2p::Multiaddr& addr, bool draft29);

p2p::Multiaddr socket_to_quic_multiaddr(const UdpEndpoint& ep, Version v);

// The listen address for one interface IP: nothing when the families differ.
std::optional<p2p::Multiaddr> interface_listen_multiaddr(const UdpEndpoint& local, const boost::asio::ip::address& ip,
                                                         Version v);

// IPv4-mapped IPv6 addresses as plain IPv4 (what a dual-stack socket reports).
UdpEndpoint unmap(const UdpEndpoint& ep);

}  // namespace network::quic
