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
  double total = 0;
  for (const auto& c : credit) total += c.balance;
  s.total_credit = one_decimal(total);
  s.reputation = std::move(reputation);
  s.credit = std::move(credit);
  return s;
}

std::string reputation_credit_json(const EconomySnapshot& s) {
  using base::json::write_f64;
  using base::json::write_string;
  std::string out;
  out.reserve(64 + 64 * (s.reputation.size() + s.credit.size()));
  out += "{\"role\":";
  write_string(out, s.role);
  out += ",\"reputation\":[";
  for (std::size_t i = 0; i < s.reputation.size(); ++i) {
    if (i) out += ',';
    out += "{\"velthorne_peer_id\":";
    write_string(out, s.reputation[i].velthorne_peer_id);
    out += ",\"score\":";
    write_f64(out, s.reputation[i].score);
    out += '}';
  }
  out += "],\"credit\":[";
  for (std::size_t i = 0; i < s.credit.size(); ++i) {
    const auto& c = s.credit[i];
    if (i) out += ',';
    out += "{\"libp2p_peer_id\":";
    write_string(out, c.libp2p_peer_id);
    out += ",\"balance\":";
    write_f64(out, c.balance);
    if (c.rate_cap) {
      out += ",\"rate_cap\":";
      write_f64(out, *c.rate_cap);
    }
    out += '}';
  }
  out += "],\"avg_reputation\":";
  if (s.avg_reputation) {
    write_f64(out, *s.avg_reputation);  // null when not finite
  } else {
    out += "null";
  }
  out += ",\"total_credit\":";
  write_f64(out, s.total_credit);
  out += '}';
  return out;
}

}  // namespace agent::status
