/*
 * Holds delivered token counts within limits of age and number, sweeping old entries whenever a
 * serve with tokens is recorded.
 */
#include "agent/src/provider/commitments.hpp"

#include "agent/src/provider/clock.hpp"

namespace agent::provider {

void sweep_commitments(CommitmentMap& map, std::uint64_t now_ms) {
  for (auto it = map.begin(); it != map.end();) {
    // The comparison keeps the unsigned subtraction from wrapping: with now 1000 and time_ms 1200
    // it would give a huge age and drop a fresh entry.
    const std::uint64_t age = now_ms > it->second.time_ms ? now_ms - it->second.time_ms : 0;
    if (age > kCommitmentMaxAgeMs) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

void CommitmentTable::record(const serve::Nonce& nonce, std::string owner, std::string model, std::uint64_t tokens,
                             std::uint64_t now_ms) {
  if (tokens == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The sweep comes before the size check, so expired entries make room for this one.
  sweep_commitments(map_, now_ms);
  // Full: new serves go without a commitment; held ones are never pushed out.
  if (map_.size() >= kMaxCommitments) return;
  map_.insert_or_assign(nonce, ServeCommitment{std::move(model), tokens, now_ms, std::move(owner)});
}

std::size_t CommitmentTable::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

void record_serve_commitment(CommitmentTable& table, const serve::Nonce& nonce, std::string owner,
                             std::string model, std::uint64_t tokens) {
  table.record(nonce, std::move(owner), std::move(model), tokens, now_unix_ms());
}

}  // namespace agent::provider
