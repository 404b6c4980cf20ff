/*
 * Pure helpers for relay addresses and JSON message bodies: each result depends only on the
 * arguments, and no loop state is read or changed. The address helpers collect the peer ids
 * accepted as relays, check a relay address against such a set, and turn a list of relay texts
 * into circuit addresses towards one target. The body helpers write one JSON object each, told
 * apart by its "type" key.
 */
#include "network/src/event_loop/records.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace network::event_loop {

// A builtin text that does not parse, or that carries no peer id, adds nothing to the set.
std::set<p2p::PeerId> trusted_relay_peers(const std::vector<BootstrapPeer>& bootstrap,
                                          const std::vector<std::string>& builtin) {
  std::set<p2p::PeerId> out;
  for (const auto& b : bootstrap) out.insert(b.peer);
  for (const auto& text : builtin) {
    auto a = p2p::Multiaddr::parse(text);
    if (!a) continue;
    if (auto p = a->peer_id()) out.insert(*p);
  }
  return out;
}

std::optional<p2p::Multiaddr> relay_address_injectable(std::string_view relay_address, const p2p::PeerId& record_peer,
                                                       const std::set<p2p::PeerId>& trusted) {
  auto a = p2p::Multiaddr::parse(relay_address);
  if (!a) return std::nullopt;
  // The circuit marker splits the address: an id before it names the relay, one after it the
  // destination. For /p2p/R/p2p-circuit/p2p/D that gives relay R and dest D.
  std::optional<p2p::PeerId> relay, dest;
  bool circuit = false;
  for (const auto& c : a->components()) {
    if (c.proto == p2p::Proto::kP2pCircuit) {
      circuit = true;
    } else if (c.proto == p2p::Proto::kP2p) {
      auto id = p2p::PeerId::from_bytes(c.value);
      if (!id) return std::nullopt;
      (circuit ? dest : relay) = *id;
    }
  }
  if (!relay || !circuit || !trusted.contains(*relay)) return std::nullopt;
  // A missing destination is accepted and the address returned as it came; a destination other
  // than the record's own peer is refused.
  if (dest && *dest != record_peer) return std::nullopt;
  return *a;
}

std::vector<std::string> relay_candidates(const std::vector<std::string>& builtin,
                                          const std::vector<BootstrapPeer>& bootstrap, const p2p::PeerId& self) {
  std::vector<std::string> out;
  auto add = [&](std::string text) {
    auto a = p2p::Multiaddr::parse(text);
    // An address without a peer id compares unequal to self and stays, as does a text that does
    // not parse.
    if (a && a->peer_id() == self) return;
    // Duplicates are matched by exact text and the first one keeps its place, so builtin entries
    // stay ahead of bootstrap peers.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (const auto& text : builtin) add(text);
  for (const auto& b : bootstrap) {
    auto a = b.addr;
    a.push_p2p(b.peer);
    add(a.to_string());
  }
  return out;
}

std::vector<p2p::Multiaddr> relay_circuit_addrs(const std::vector<std::string>& relays, const p2p::PeerId& target,
                                                bool ipv6_capable) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& text : relays) {
    auto a = p2p::Multiaddr::parse(text);
    if (!a) continue;
    if (!ipv6_capable && a->has(p2p::Proto::kIp6)) continue;
    if (a->peer_id() == target) continue;
    // The order matters: the relay's address, then the circuit marker, then the target's id.
    a->push({p2p::Proto::kP2pCircuit, {}});
    a->push_p2p(target);
    out.push_back(std::move(*a));
  }
  return out;
}

std::string provider_announce_body(const protocol::PeerRecord& r) {
  std::string out;
  base::json::Writer w(out);
  // The record is already JSON, so it goes in raw; string() would turn it into a quoted text.
  w.begin_object().key("type").string("PROVIDER_ANNOUNCE").key("record").raw(protocol::peer_record_to_json(r)).end_object();
  return out;
}

std::string model_withdrawn_body(std::string_view libp2p_peer_id, std::string_view model_id, std::uint64_t unix_secs) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object()
      .key("type")
      .string("MODEL_WITHDRAWN")
      .key("libp2p_peer_id")
      .string(libp2p_peer_id)
      .key("model_id")
      .string(model_id)
      .key("timestamp")
      .u64(unix_secs)
      .end_object();
  return out;
}

std::string peer_departed_body(std::string_view libp2p_peer_id, std::uint64_t unix_secs) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object()
      .key("type")
      .string("PEER_DEPARTED")
      .key("libp2p_peer_id")
      .string(libp2p_peer_id)
      .key("timestamp")
      .u64(unix_secs)
      .end_object();
  return out;
}

}  // namespace network::event_loop
