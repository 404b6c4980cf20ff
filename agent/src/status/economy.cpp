/*
 * Holds the latest economy snapshot behind a mutex, builds such snapshots from reputation and
 * credit rows, and renders one as JSON. Rendering takes a plain snapshot and never touches the
 * cell, so the lock covers only a move in or a copy out.
 */
#include "agent/src/status/economy.hpp"

#include <cmath>

#include "base/json.hpp"

namespace agent::status {

void EconomyCell::publish_economy_snapshot(EconomySnapshot snapshot) {
  std::lock_guard lock(mu_);
  value_ = std::move(snapshot);
}

EconomySnapshot EconomyCell::economy_snapshot_copy() const {
  std::lock_guard lock(mu_);
  // The copy is complete before the guard releases the mutex, so a reader cannot see half of a
  // newer snapshot.
  return value_;
}

double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

EconomySnapshot build_economy_snapshot(std::string role, std::vector<ReputationRow> reputation,
                                       std::vector<CreditRow> credit) {
  EconomySnapshot s;
  s.role = std::move(role);
  if (!reputation.empty()) {
    double sum = 0;
    for (const auto& r : reputation) sum += r.score;
    s.avg_reputation = one_decimal(sum / static_cast<double>(reputation.size()));
  }
  // Only the sum is rounded: balances 0.04 and 0.04 give 0.08 and then 0.1, where rounding each
  // first would give 0. Both totals are taken before the rows are moved out below.
  double total = 0;
  for (const auto& c : credit) total += c.balance;
  s.total_credit = one_decimal(total);
  s.reputation = std::move(reputation);
  s.credit = std::move(credit);
  return s;
}

std::string reputation_credit_json(const EconomySnapshot& s) {
  std::string out;
  out.reserve(64 + 64 * (s.reputation.size() + s.credit.size()));
  base::json::Writer w(out);
  w.begin_object().key("role").string(s.role).key("reputation").begin_array();
  for (const auto& r : s.reputation) {
    w.begin_object().key("velthorne_peer_id").string(r.velthorne_peer_id).key("score").f64(r.score).end_object();
  }
  w.end_array().key("credit").begin_array();
  for (const auto& c : s.credit) {
    w.begin_object().key("libp2p_peer_id").string(c.libp2p_peer_id).key("balance").f64(c.balance);
    // An absent cap drops the key altogether, unlike avg_reputation, which is written as null.
    if (c.rate_cap) w.key("rate_cap").f64(*c.rate_cap);
    w.end_object();
  }
  w.end_array().key("avg_reputation");
  if (s.avg_reputation) {
    w.f64(*s.avg_reputation);  // null when not finite
  } else {
    w.null();
  }
  w.key("total_credit").f64(s.total_credit).end_object();
  return out;
}

}  // namespace agent::status
