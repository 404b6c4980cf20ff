#include "agent/src/provider/commitments.hpp"

#include <chrono>

namespace agent::provider {

void sweep_commitments(CommitmentMap& map, std::uint64_t now_ms) {
  for (auto it = map.begin(); it != map.end();) {
    const std::uint64_t age = now_ms > it->second.time_ms ? now_ms - it->second.time_ms : 0;
    if (age > kCommitmentMaxAgeMs) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

void CommitmentTable::record(const serve::Nonce& nonce, std::string model, std::uint64_t tokens,
                             std::uint64_t now_ms) {
  if (tokens == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  sweep_commitments(map_, now_ms);
  // Full: new serves go without a commitment; held ones are never pushed out.
  if (map_.size() >= kMaxCommitments) return;
  map_.insert_or_assign(nonce, ServeCommitment{std::move(model), tokens, now_ms});
}

std::size_t CommitmentTable::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

void record_serve_commitment(CommitmentTable& table, const serve::Nonce& nonce, std::string model,
                             std::uint64_t tokens) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  table.record(nonce, std::move(model), tokens, ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

}  // namespace agent::provider
