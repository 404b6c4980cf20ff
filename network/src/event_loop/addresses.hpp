#pragma once
// Address tests the event loop applies to connections and to the addresses
// peers and the network report: the transport path of a connection, the IP
// text of an address, and whether an address is concrete, global, relayed or
// IPv6. Pure functions on texts and multiaddresses; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace network::event_loop {

// How a connection reaches its peer, judged from its remote address text.
enum class PathKind : std::uint8_t { kQuic = 0, kTcp = 1, kRelay = 2 };

// "p2p-circuit" anywhere: relay; else "/tcp/" or "/udp/" with "/quic": QUIC,
// without: TCP; anything else (a DNS-only address, say): relay.
PathKind path_kind_of(std::string_view addr_text);

// The IP text of an address text: the first '/'-separated segment (other
// than "ip4"/"ip6") made only of digits and dots with at least one dot, or
// holding ':' and not "p2p"; failing that, the first IP component of the
// parsed address.
std::optional<std::string> ip_text_of(std::string_view addr_text);

// Text of the first ip4 or ip6 component.
std::optional<std::string> first_ip_text(const p2p::Multiaddr& a);

// "relay", or "direct_{tcp,quic}_{v6,v4}" (v6 when the IP text holds ':';
// no IP text counts as v4). Static texts.
std::string_view path_label(PathKind kind, const std::optional<std::string>& ip);

// False for relayed addresses and for 127.0.0.0/8 and ::1; true otherwise,
// also for the unspecified addresses and addresses without an IP.
bool is_concrete_address(const p2p::Multiaddr& a);

// True when the address has at least one IP component and none of them lies
// in a private, loopback, link-local, shared, documentation or unspecified
// range (and it is not relayed). Multicast and other reserved ranges count
// as global.
bool is_global_address(const p2p::Multiaddr& a);

// Some address of the list is not relayed.
bool has_direct_address(const std::vector<p2p::Multiaddr>& addrs);

// Some ip4/ip6 component of the list equals one of `bootstrap_ips`.
bool mentions_bootstrap_ip(const std::vector<p2p::Multiaddr>& addrs, const std::vector<std::string>& bootstrap_ips);

bool is_circuit_text(std::string_view addr_text);

// The relay of a circuit address: the last /p2p/ component before the first
// /p2p-circuit. None for an address without a circuit or without a relay id.
std::optional<p2p::PeerId> relay_peer_of(const p2p::Multiaddr& a);
std::optional<p2p::PeerId> relay_peer_of_text(std::string_view addr_text);

// The IP texts of a bootstrap address list, in list order (unparseable
// entries and entries without an IP contribute nothing).
std::vector<std::string> bootstrap_ips_of(const std::vector<std::string>& bootstrap_addrs);

bool contains_text(const std::vector<std::string>& list, std::string_view s);

}  // namespace network::event_loop
