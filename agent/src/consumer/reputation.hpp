#pragma once
// The consumer's own reputation of every provider it used: 0..100, neutral
// 50, up on answers, down on failures and audit outliers, drifting back to
// 50 with a seven-day half-life. Every change is written through to the
// ledger store when the gateway has one.
//
// Threading: one mutex guards the table; request workers, audit threads and
// the status loop use it concurrently. It is held only for the lookup and the
// arithmetic, never during the store write (the store serialises its own
// write transactions), so two updates of one peer may reach the store in
// either order while the in-memory score always reflects both.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/src/store.hpp"
#include "protocol/src/store_codec.hpp"

namespace agent::consumer {

inline constexpr std::uint64_t kReputationHalfLifeMs = 604'800'000;  // seven days
inline constexpr double kReputationNeutral = 50.0;

struct ReputationEntry {
  double score = kReputationNeutral;
  std::uint64_t last_update_ms = 0;
  std::uint64_t half_life_ms = kReputationHalfLifeMs;  // 0: no decay
  bool operator==(const ReputationEntry&) const = default;
};

// Outcome codes: 0 success (+3), 1 failure (x0.6), anything else audit
// outlier (x0.4).
inline constexpr std::uint8_t kOutcomeSuccess = 0;
inline constexpr std::uint8_t kOutcomeFailure = 1;
inline constexpr std::uint8_t kOutcomeOutlier = 2;

// The score decayed towards 50 at now_ms (unchanged when the half-life is 0
// or now_ms is not after the last update).
double reputation_decayed(const ReputationEntry& e, std::uint64_t now_ms);

class ReputationTable {
 public:
  explicit ReputationTable(std::optional<protocol::Store> store = std::nullopt) : store_(std::move(store)) {}

  // Fills the table from stored snapshots (gateway start-up).
  void rehydrate(const std::map<std::string, protocol::ReputationSnapshot>& snapshots);

  // The decayed score, or nothing for a peer never seen. Read-only.
  std::optional<double> provider_reputation(std::string_view peer_id, std::uint64_t now_ms) const;
  // Updates the entry, then writes its snapshot to the store (errors are
  // logged at DEBUG and dropped). Never fails to the caller. Blocks for the
  // store write: coroutines use apply_outcome and persist on a blocking pool.
  void record_provider_outcome(std::string_view peer_id, std::uint8_t code, std::uint64_t now_ms);
  // The in-memory update alone; the snapshot to write, or nothing when the
  // table has no store.
  std::optional<protocol::ReputationSnapshot> apply_outcome(std::string_view peer_id, std::uint8_t code,
                                                            std::uint64_t now_ms);
  // Writes one snapshot to the store; errors are logged at DEBUG and dropped.
  void persist(std::string_view peer_id, const protocol::ReputationSnapshot& snapshot) const;

  // A copy of every entry, in peer id order (for the status loop).
  std::vector<std::pair<std::string, ReputationEntry>> entries() const;

 private:
  const std::optional<protocol::Store> store_;
  mutable std::mutex mu_;  // guards table_
  std::map<std::string, ReputationEntry, std::less<>> table_;
};

}  // namespace agent::consumer
