/*
 * Keeps a score per provider in a mutex-guarded map and pulls it back towards neutral as time
 * passes. Decay is worked out on demand: a read computes it without touching the entry, while an
 * outcome first folds it into the entry and then applies its change. Updating memory and writing
 * the store are separate steps, so the write can run outside the lock.
 */
#include "agent/src/consumer/reputation.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"

namespace agent::consumer {

// One half-life halves the distance to 50: 90 becomes 70, and 10 becomes 30. The early return also
// keeps the unsigned subtraction from wrapping when now_ms is older.
double reputation_decayed(const ReputationEntry& e, std::uint64_t now_ms) {
  if (e.half_life_ms == 0 || now_ms <= e.last_update_ms) return e.score;
  const double exponent =
      -static_cast<double>(now_ms - e.last_update_ms) / static_cast<double>(e.half_life_ms);
  return kReputationNeutral + (e.score - kReputationNeutral) * std::exp2(exponent);
}

// Replaces entries of the same peer and leaves others alone; scores are taken as stored and decay
// from their own timestamps.
void ReputationTable::rehydrate(const std::map<std::string, protocol::ReputationSnapshot>& snapshots) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [peer, s] : snapshots) {
    table_.insert_or_assign(peer, ReputationEntry{s.score, s.last_update_ms, s.half_life_ms});
  }
}

std::optional<double> ReputationTable::provider_reputation(std::string_view peer_id, std::uint64_t now_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(peer_id);
  if (it == table_.end()) return std::nullopt;
  return reputation_decayed(it->second, now_ms);
}

void ReputationTable::record_provider_outcome(std::string_view peer_id, std::uint8_t code, std::uint64_t now_ms) {
  if (auto snapshot = apply_outcome(peer_id, code, now_ms)) persist(peer_id, *snapshot);
}

// A first failure takes a new peer from 50 to 30; a success at the same moment makes it 33.
std::optional<protocol::ReputationSnapshot> ReputationTable::apply_outcome(std::string_view peer_id,
                                                                           std::uint8_t code, std::uint64_t now_ms) {
  ReputationEntry updated;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(peer_id);
    if (it == table_.end()) {
      it = table_.emplace(std::string(peer_id), ReputationEntry{kReputationNeutral, now_ms, kReputationHalfLifeMs})
               .first;
    }
    ReputationEntry& e = it->second;
    if (e.half_life_ms != 0) {
      // An outcome with an older time still counts, but never moves the timestamp back, which
      // would decay the same span twice.
      if (now_ms > e.last_update_ms) {
        e.score = reputation_decayed(e, now_ms);
        e.last_update_ms = now_ms;
      }
    } else {
      e.last_update_ms = std::max(e.last_update_ms, now_ms);
    }
    if (code == kOutcomeSuccess) {
      e.score += 3.0;
    } else if (code == kOutcomeFailure) {
      e.score *= 0.6;
    } else {
      e.score *= 0.4;
    }
    // Keeps the range after the step: 98 plus 3 ends at 100.
    e.score = std::clamp(e.score, 0.0, 100.0);
    // Copied under the lock, so the snapshot stays consistent when another thread updates the
    // entry.
    updated = e;
  }
  if (!store_) return std::nullopt;
  return protocol::ReputationSnapshot{updated.score, updated.last_update_ms, updated.half_life_ms};
}

void ReputationTable::persist(std::string_view peer_id, const protocol::ReputationSnapshot& snapshot) const {
  if (!store_) return;
  const std::string peer(peer_id);
  auto w = protocol::store_put_reputation(*store_, peer, snapshot);
  if (!w) {
    base::logger("velthorne_agent::consumer")
        ->debug("reputation persist failed error=\"{}\" peer_id={}", w.error().to_string(), peer);
  }
}

// Scores are as of each entry's last update; callers wanting today's value apply
// reputation_decayed.
std::vector<std::pair<std::string, ReputationEntry>> ReputationTable::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {table_.begin(), table_.end()};
}

}  // namespace agent::consumer
