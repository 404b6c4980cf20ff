#pragma once
// Candidate ranking: the order in which the consumer tries the providers of
// a model (and from which the audit picks). A pure computation over the list
// handed in; safe from any thread as long as the reputation lookup is.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/src/handle/types.hpp"

namespace agent::consumer {

// One provider of a model as discovery, the registry or a pinned card yields
// it. `connected` (the node holds a path to it) puts it ahead in ranking.
using network::ProviderCandidate;

// The five texts of one provider, in try order.
struct RankedCandidate {
  std::string libp2p_peer_id;
  std::string peer_id;
  std::string public_key;
  std::string model_id;
  std::string swarm_public_key;
  bool operator==(const RankedCandidate&) const = default;
};

// The consumer's own score of a provider (decayed to now_ms), or nothing
// when it has none.
using ReputationLookup = std::function<std::optional<double>(std::string_view peer_id, std::uint64_t now_ms)>;

// Whether a candidate's canonical id can serve the requested one ("*" in the
// request matches any part; an empty id on either side is compatible).
bool candidate_model_compatible(std::string_view requested, const ProviderCandidate& c);

// The weighted score of one candidate given its reputation r.
double candidate_score(const ProviderCandidate& c, double reputation);

// Highest score first (stable), then candidates with a known path ahead of
// the rest. Each entry carries the texts of its own candidate, even when
// several candidates share a peer_id.
std::vector<RankedCandidate> rank_candidates(const std::vector<ProviderCandidate>& candidates,
                                             const ReputationLookup& reputation, std::uint64_t now_ms);

}  // namespace agent::consumer
