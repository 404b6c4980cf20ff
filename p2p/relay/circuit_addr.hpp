#pragma once
// Relayed addresses: [relay transport address]/p2p/RELAY/p2p-circuit[/p2p/TARGET].
// Listening uses the form without a target (reserve at RELAY), dialing the
// form with one. Pure functions.
#include <optional>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::relay {

struct CircuitAddr {
  Multiaddr relay_addr;          // how to reach the relay (may be empty: already connected)
  PeerId relay;
  std::optional<PeerId> target;  // absent in a listen address
  bool operator==(const CircuitAddr&) const = default;
};

// nullopt unless the address has exactly one /p2p-circuit, right after the
// relay's /p2p, followed by nothing or by one /p2p other than the relay.
std::optional<CircuitAddr> parse_circuit_addr(const Multiaddr& a);

}  // namespace p2p::relay
