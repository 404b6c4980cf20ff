/*
 * Holds answers in a table under their nonce so that they can be fetched again. mark_pending
 * enters a placeholder without frames, store replaces it with the frames and their byte count, and
 * fetch reads the entry back for its owner. These three first drop expired entries, so expiry
 * needs no timer. sweep and enforce_caps touch map_ without locking, so their callers must already
 * hold mu_.
 */
#include "agent/src/provider/results.hpp"

namespace agent::provider {
namespace {

// Clamped at 0: when the clock steps back, the unsigned difference would wrap and expire a fresh
// entry.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

void ResultTable::sweep(std::uint64_t now_ms) {
  for (auto it = map_.begin(); it != map_.end();) {
    it = age(now_ms, it->second.time_ms) > kResultMaxAgeMs ? map_.erase(it) : std::next(it);
  }
}

void ResultTable::enforce_caps() {
  for (;;) {
    // Recounted after each eviction; a lone answer above 64 MiB is evicted too, leaving the map
    // empty.
    std::uint64_t total = 0;
    for (const auto& [n, r] : map_) total += r.total_bytes;
    if (map_.empty() || (map_.size() <= kMaxResults && total <= kMaxResultBytes)) return;
    auto oldest = map_.begin();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (it->second.time_ms < oldest->second.time_ms) oldest = it;
    }
    map_.erase(oldest);
  }
}

void ResultTable::mark_pending(const serve::Nonce& nonce, std::string owner, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  enforce_caps();
  map_.insert_or_assign(nonce, BufferedResult{std::move(owner), std::nullopt, 0, now_ms});
}

void ResultTable::store(const serve::Nonce& nonce, std::string owner, std::vector<base::Bytes> frames,
                        std::uint64_t now_ms) {
  std::uint64_t total = 0;
  for (const auto& f : frames) total += f.size();
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  map_.insert_or_assign(nonce, BufferedResult{std::move(owner), std::move(frames), total, now_ms});
  enforce_caps();
}

serve::FetchReply ResultTable::fetch(const serve::Nonce& nonce, std::string_view sender, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  auto it = map_.find(nonce);
  if (it == map_.end()) return serve::FetchNotFound{};
  // Checked before the pending state, so another sender cannot tell whether the answer is ready.
  if (it->second.owner != sender) return serve::FetchForbidden{};
  if (!it->second.frames) return serve::FetchPending{};
  return serve::FetchReady{serve::concat_serve_frames(*it->second.frames)};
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
