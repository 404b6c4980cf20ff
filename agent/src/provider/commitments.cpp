#include "agent/src/provider/commitments.hpp"

#include <stdexcept>

#include "agent/src/provider/clock.hpp"

namespace agent::provider {

ServeCommitment* CommitmentMap::get(const serve::Nonce& n) {
  auto it = map_.find(n);
  return it == map_.end() ? nullptr : &it->second.value;
}

const ServeCommitment& CommitmentMap::at(const serve::Nonce& n) {
  const ServeCommitment* c = get(n);
  if (c == nullptr) throw std::out_of_range("no commitment for this nonce");
  return *c;
}

void CommitmentTable::record(const serve::Nonce& nonce, std::string owner, std::string model, std::uint64_t tokens,
                             std::uint64_t now_ms) {
  if (tokens == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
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
