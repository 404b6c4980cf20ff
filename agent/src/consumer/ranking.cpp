/*
 * Turns a list of providers into a try order by scoring each one, sorting by score and then moving
 * the reachable peers to the front. The reputation fed into a score is the consumer's own when it
 * has one, else a positive announced score, else 50. Sorting works on indices into the input list,
 * so the texts are copied once, at the end, from the right candidate.
 */
#include "agent/src/consumer/ranking.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "protocol/src/model_id.hpp"

namespace agent::consumer {
namespace {

// A NaN in v comes out as NaN because v is the first argument of std::max; rank_candidates relies
// on that to spot a bad announced number.
double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

bool candidate_model_compatible(std::string_view requested, const ProviderCandidate& c) {
  if (requested.empty() || c.canonical_model_id.empty()) return true;
  const auto want = protocol::model_id_split(requested);
  const auto have = protocol::model_id_split(c.canonical_model_id);
  if (!want || !have) return false;
  const std::array<const std::string*, 4> w{&want->family, &want->params, &want->quant, &want->digest};
  const std::array<const std::string*, 4> h{&have->family, &have->params, &have->quant, &have->digest};
  for (std::size_t i = 0; i < 4; ++i) {
    // A wildcard on the provider's side is refused, even when the request has one in the same
    // place.
    if (*h[i] == "*") return false;
    if (*w[i] != "*" && *w[i] != *h[i]) return false;
  }
  return true;
}

// Load 50, r 50, 25 tok/s and queue depth 1 give 0.335 + 0.09 + 0.075 + 0.075 + 0.05 = 0.625.
double candidate_score(const ProviderCandidate& c, double r) {
  const double headroom = std::max(100.0 - clamp(c.load_pct, 0.0, 100.0), 1.0);
  const double throughput = std::min(std::max(c.throughput_tok_s, 0.0) / 50.0, 1.0);
  return 0.335 + 0.18 * headroom / 100.0 + 0.15 * clamp(r, 0.0, 100.0) / 100.0 + 0.15 * throughput +
         0.1 / (static_cast<double>(c.queue_depth) + 1.0);
}

std::vector<RankedCandidate> rank_candidates(const std::vector<ProviderCandidate>& candidates,
                                             const ReputationLookup& reputation, std::uint64_t now_ms) {
  struct Scored {
    std::size_t index;
    double score;
  };
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (!candidate_model_compatible("", c)) continue;
    std::optional<double> own = reputation ? reputation(c.peer_id, now_ms) : std::nullopt;
    const double r = own ? *own : (c.reputation_score > 0 ? c.reputation_score : 50.0);
    double s = candidate_score(c, r);
    // Announced numbers come from peers: a NaN must not break the ordering.
    if (std::isnan(s)) s = -INFINITY;
    scored.push_back({i, s});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

  std::set<std::string_view> with_path;
  for (const auto& c : candidates) {
    if (c.connected) with_path.insert(c.peer_id);
  }
  // Stable, so score order survives within both groups. Matching is by peer_id: one connected
  // entry lifts its namesakes too.
  std::stable_partition(scored.begin(), scored.end(),
                        [&](const Scored& s) { return with_path.count(candidates[s.index].peer_id) > 0; });

  std::vector<RankedCandidate> out;
  out.reserve(scored.size());
  for (const auto& s : scored) {
    const auto& c = candidates[s.index];  // its own texts, not a namesake's
    out.push_back({c.libp2p_peer_id, c.peer_id, c.public_key, c.model_id, c.swarm_public_key});
  }
  return out;
}

}  // namespace agent::consumer
