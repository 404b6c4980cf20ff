#include "agent/src/provider/results.hpp"

namespace agent::provider {

void ResultTable::sweep(std::uint64_t now_ms) {
  map_.sweep(now_ms, kResultMaxAgeMs, [&](const BufferedResult& r) { total_bytes_ -= r.total_bytes; });
}

void ResultTable::enforce_caps() {
  // Pending entries count with 0 bytes; ties of the oldest go to any of them.
  while (!map_.empty() && (map_.size() > kMaxResults || total_bytes_ > kMaxResultBytes)) {
    auto oldest = map_.oldest();
    total_bytes_ -= oldest->second.value.total_bytes;
    map_.erase(oldest);
  }
}

void ResultTable::put(const serve::Nonce& nonce, BufferedResult r, std::uint64_t now_ms) {
  if (auto it = map_.find(nonce); it != map_.end()) total_bytes_ -= it->second.value.total_bytes;
  total_bytes_ += r.total_bytes;
  map_.insert_or_assign(nonce, std::move(r), now_ms);
}

void ResultTable::mark_pending(const serve::Nonce& nonce, std::string owner, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  enforce_caps();
  put(nonce, BufferedResult{std::move(owner), std::nullopt, 0}, now_ms);
}

void ResultTable::store(const serve::Nonce& nonce, std::string owner, std::vector<base::Bytes> frames,
                        std::uint64_t now_ms) {
  std::uint64_t total = 0;
  for (const auto& f : frames) total += f.size();
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  put(nonce, BufferedResult{std::move(owner), std::move(frames), total}, now_ms);
  enforce_caps();
}

serve::FetchReply ResultTable::fetch(const serve::Nonce& nonce, std::string_view sender, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  auto it = map_.find(nonce);
  if (it == map_.end()) return serve::FetchNotFound{};
  const BufferedResult& r = it->second.value;
  if (r.owner != sender) return serve::FetchForbidden{};
  if (!r.frames) return serve::FetchPending{};
  return serve::FetchReady{serve::concat_serve_frames(*r.frames)};
}

std::size_t ResultTable::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

bool ResultTable::contains(const serve::Nonce& nonce) {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.count(nonce) > 0;
}

}  // namespace agent::provider
