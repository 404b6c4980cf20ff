#pragma once
// The PCP client: keeps inbound IPv6 pinholes open on the home router for
// the node's listen ports, and reports each confirmed public address.
//
// Every request carries the host's own global IPv6 address as the client
// address and leaves from a socket bound to that very address, so the
// server sees the datagram come from the address it is asked to open (a
// socket on another address earns ADDRESS_MISMATCH). The gateway is the
// router's IPv6 address (checked when the node is configured).
//
// pcp_pinhole_maintainer runs on the node thread's io_context until its
// address channel's receiver is gone; one exchange at a time, entries in
// order, each renewal with the entry's first nonce.
#include <chrono>
#include <optional>
#include <vector>

#include "base/asio.hpp"
#include "network/src/handle/channel.hpp"
#include "network/src/node/config.hpp"
#include "network/src/pcp/wire.hpp"
#include "p2p/core/multiaddr.hpp"

namespace network::pcp {

inline constexpr std::chrono::seconds kExchangeTimeout{3};

// Confirmed pinhole addresses to the event loop; never full (its capacity is unbounded).
using AddrSender = ChannelSender<p2p::Multiaddr>;
using AddrReceiver = ChannelReceiver<p2p::Multiaddr>;
std::pair<AddrSender, AddrReceiver> address_channel();

// The host's global unicast IPv6 address (2000::/3) that outbound traffic
// uses, or nothing (no IPv6 route, or only link-local / unique-local).
std::optional<boost::asio::ip::address_v6> find_global_ipv6();

// One MAP exchange: sends the request once from [mapping.client]:0 to
// [gateway]:`port`, waits `timeout` for one datagram (no retransmission).
boost::asio::awaitable<base::Result<MapResponse, PcpError>> request_map(boost::asio::ip::address gateway,
                                                                       PinholeMapping mapping,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::uint16_t port = kServerPort);

// "/ip6/{addr}/tcp/{port}" or "/ip6/{addr}/udp/{port}/quic-v1"; nothing for
// an IPv4-mapped address or another protocol.
std::optional<p2p::Multiaddr> pinhole_multiaddr(const MapResponse& r);

// How long to sleep after a cycle, given the granted lifetimes of the entries
// that succeeded: half the shortest (a grant of 60 s or less counts as 60),
// at least 30 s; 3600 s when none succeeded.
std::chrono::seconds renewal_delay(const std::vector<std::uint32_t>& granted);

struct MaintainerTimings {
  std::chrono::seconds no_address_retry{60};
  std::uint16_t server_port = kServerPort;
};

boost::asio::awaitable<void> pcp_pinhole_maintainer(std::vector<PcpPinhole> pinholes, AddrSender addrs,
                                                    boost::asio::ip::address gateway, MaintainerTimings t = {});

}  // namespace network::pcp
