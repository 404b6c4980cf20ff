#pragma once
// Pure pieces of the record, gossip and proxy layers: which relays a peer
// record may route us through, the relay circuits to a peer, and the three
// swarm-event gossip bodies as this node writes them.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "network/src/node/config.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "protocol/src/peer_record.hpp"

namespace network::event_loop {

// The bootstrap peers' ids and the built-in list's /p2p/ ids (an entry that
// does not parse, or names no peer, adds nothing).
std::set<p2p::PeerId> trusted_relay_peers(const std::vector<BootstrapPeer>& bootstrap,
                                          const std::vector<std::string>& builtin);

// A record's relay address is let into the routing table only when it is a
// circuit through a trusted relay that ends at the record's own peer (or
// names no destination). Returns the address to add, or none.
std::optional<p2p::Multiaddr> relay_address_injectable(std::string_view relay_address, const p2p::PeerId& record_peer,
                                                       const std::set<p2p::PeerId>& trusted);

// The relays this node reserves on and dials through: the built-in list,
// then the operator's bootstrap peers (each as its dial address ending in
// /p2p/<id>), in that order, without repeated texts or entries naming
// `self`. Only the built-in list says which IPs count as relayed; a
// bootstrap peer reached directly is not.
std::vector<std::string> relay_candidates(const std::vector<std::string>& builtin,
                                          const std::vector<BootstrapPeer>& bootstrap, const p2p::PeerId& self);

// Each relay address (IPv6 ones only when `ipv6_capable`) followed by
// /p2p-circuit/p2p/<target>, in list order; a relay that is the target
// itself is left out.
std::vector<p2p::Multiaddr> relay_circuit_addrs(const std::vector<std::string>& relays, const p2p::PeerId& target,
                                                bool ipv6_capable);

// Compact JSON, members in this order.
std::string provider_announce_body(const protocol::PeerRecord& r);
std::string model_withdrawn_body(std::string_view libp2p_peer_id, std::string_view model_id, std::uint64_t unix_secs);
std::string peer_departed_body(std::string_view libp2p_peer_id, std::uint64_t unix_secs);

// Gossip claims about a node are believed only within this many seconds of our clock.
inline constexpr std::uint64_t kGossipClaimWindowSecs = 120;
// Why a record dated more than the window ahead of `now_ms` is refused (it
// would outlive the reaper's age limit, and win every replay check, for as
// long as its date stays ahead); none when it is not.
inline std::optional<std::string> dated_ahead(const protocol::PeerRecord& r, std::uint64_t now_ms) {
  if (r.updated_unix_ms <= now_ms || r.updated_unix_ms - now_ms <= kGossipClaimWindowSecs * 1000) return std::nullopt;
  return "record dated " + std::to_string(r.updated_unix_ms - now_ms) + " ms ahead of our clock";
}
// The refusal of a copy older than the cached record of its node and model.
inline constexpr std::string_view kOlderThanCached = "older than the cached record";
// Whether `v` already holds a record of the node `libp2p_peer_id`.
inline bool holds_record_of(const std::vector<protocol::PeerRecord>& v, std::string_view libp2p_peer_id) {
  for (const auto& r : v)
    if (r.libp2p_peer_id == libp2p_peer_id) return true;
  return false;
}
// The record key a fetched or stored value must sit under.
inline bool record_key_bound(const base::Bytes& key, const protocol::PeerRecord& r) {
  return key == protocol::dht_record_key(r.model_id, r.libp2p_peer_id);
}

}  // namespace network::event_loop
