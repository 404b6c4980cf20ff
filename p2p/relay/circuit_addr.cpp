/*
 * Splits a relayed address around its /p2p-circuit component into the relay's transport address,
 * the relay's id and an optional target, and rejects other shapes.
 */
#include "p2p/relay/circuit_addr.hpp"

namespace p2p::relay {

std::optional<CircuitAddr> parse_circuit_addr(const Multiaddr& a) {
  const auto& c = a.components();
  // c.size() stands for "not found"; the duplicate test in the loop relies on it.
  std::size_t circuit = c.size();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].proto != Proto::kP2pCircuit) continue;
    if (circuit != c.size()) return std::nullopt;  // a relay behind a relay is not supported
    circuit = i;
  }
  if (circuit == c.size() || circuit == 0 || c[circuit - 1].proto != Proto::kP2p) return std::nullopt;
  auto relay = PeerId::from_bytes(c[circuit - 1].value);
  if (!relay) return std::nullopt;
  CircuitAddr out;
  for (std::size_t i = 0; i + 1 < circuit; ++i) out.relay_addr.push(c[i]);
  out.relay = std::move(*relay);
  // For A/B/p2p/R/p2p-circuit/p2p/T, circuit is 3 of 5 components, so rest is 1.
  const std::size_t rest = c.size() - circuit - 1;
  if (rest > 1) return std::nullopt;
  if (rest == 1) {
    if (c.back().proto != Proto::kP2p) return std::nullopt;
    auto target = PeerId::from_bytes(c.back().value);
    if (!target || *target == out.relay) return std::nullopt;
    out.target = std::move(*target);
  }
  return out;
}

}  // namespace p2p::relay
