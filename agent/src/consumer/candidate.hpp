#pragma once
// The consumer's record of one provider of a model, as discovery, the
// registry query or a pinned card yields it. A plain value.
#include <cstdint>
#include <string>

namespace agent::consumer {

struct ProviderCandidate {
  std::string peer_id;             // the record's peer id; reputation key
  std::string libp2p_peer_id;
  std::string public_key;          // hex; empty for card-pinned providers
  std::string model_id;
  std::string canonical_model_id;
  double load_pct = 0;
  double throughput_tok_s = 0;
  double reputation_score = 0;     // as announced by the provider
  std::uint32_t queue_depth = 0;
  std::string swarm_public_key;    // empty unless from a swarm-bound card
  bool path_known = false;         // the node has path statistics for it
  bool operator==(const ProviderCandidate&) const = default;
};

}  // namespace agent::consumer
