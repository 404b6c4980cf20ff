#pragma once
// EconomySnapshot: the reputation and credit figures a role publishes for
// the status endpoint, and the cell that holds the latest one.
//
// Thread-safe: the cell is one mutex around one value; publishers replace
// the whole value, readers copy it and release the lock before writing any
// JSON, so a slow status client never holds up the role.
//
//   auto cell = std::make_shared<EconomyCell>();      // start-up, one per process
//   cell->publish_economy_snapshot(snapshot);        // provider runner, gateway ledger tick
//   reputation_credit_json(cell->economy_snapshot_copy());  // status endpoint
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent::status {

struct ReputationRow {
  std::string velthorne_peer_id;
  double score = 0;
  bool operator==(const ReputationRow&) const = default;
};

struct CreditRow {
  std::optional<double> rate_cap;
  std::string libp2p_peer_id;
  double balance = 0;
  bool operator==(const CreditRow&) const = default;
};

struct EconomySnapshot {
  std::optional<double> avg_reputation;  // absent until known
  std::string role;                      // which runner published; empty before the first
  std::vector<ReputationRow> reputation;
  std::vector<CreditRow> credit;
  double total_credit = 0;
  bool operator==(const EconomySnapshot&) const = default;
};

class EconomyCell {
 public:
  void publish_economy_snapshot(EconomySnapshot snapshot);
  EconomySnapshot economy_snapshot_copy() const;

 private:
  mutable std::mutex mu_;
  EconomySnapshot value_;
};

// A value to one decimal: x10, nearest whole number (halves away from zero), /10.
double one_decimal(double v);

// The snapshot a role publishes: its rows in the given order, avg_reputation
// the mean of the scores to one decimal (absent without rows), total_credit
// the sum of the balances to one decimal.
EconomySnapshot build_economy_snapshot(std::string role, std::vector<ReputationRow> reputation,
                                       std::vector<CreditRow> credit);

// The economy document: role, reputation [{velthorne_peer_id, score}],
// credit [{libp2p_peer_id, balance[, rate_cap]}], avg_reputation (null when
// absent or not finite), total_credit. Compact JSON.
std::string reputation_credit_json(const EconomySnapshot& s);

}  // namespace agent::status
