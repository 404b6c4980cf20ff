/*
 * Decides whether a peer or IP address may make another request, using token buckets. Each
 * admits() picks a key and calls take(), which first prunes full buckets, then finds or creates
 * the key's bucket, refills it for the time passed and spends a token.
 */
#include "p2p/relay/limiter.hpp"

namespace p2p::relay {
namespace detail {

void TokenBuckets::refill(Bucket& b, Instant now) const {
  if (now <= b.last_refill || s_.refill_interval.count() <= 0) return;
  auto steps = static_cast<std::uint64_t>((now - b.last_refill) / s_.refill_interval);
  if (steps == 0) return;
  // Compares with the free room instead of adding first, so a long idle time cannot overflow the
  // 32-bit count.
  if (steps >= s_.capacity - b.tokens) {
    b.tokens = s_.capacity;
    b.last_refill = now;
  } else {
    b.tokens += static_cast<std::uint32_t>(steps);
    // Advances by whole intervals only, so the remainder still counts. With 120 s per token, 300 s
    // adds 2 tokens and moves the mark 240 s, leaving 60 s.
    b.last_refill += s_.refill_interval * static_cast<std::int64_t>(steps);
  }
}

void TokenBuckets::prune(Instant now) {
  // Sweeps the whole map at most once per interval, keeping most calls cheap.
  if (now - last_prune_ < s_.refill_interval) return;
  last_prune_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, now);
    it = it->second.tokens >= s_.capacity ? buckets_.erase(it) : std::next(it);
  }
}

bool TokenBuckets::take(const std::string& key, Instant now) {
  prune(now);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{s_.capacity, now});
  Bucket& b = it->second;
  if (!fresh) refill(b, now);
  if (b.tokens == 0) return false;
  --b.tokens;
  return true;
}

}  // namespace detail

bool PeerIdRateLimiter::admits(const PeerId& peer, const Multiaddr&, Instant now) {
  const auto& b = peer.to_bytes();
  return buckets_.take(std::string(b.begin(), b.end()), now);
}

bool IpRateLimiter::admits(const PeerId&, const Multiaddr& remote_addr, Instant now) {
  auto ip = ip_of(remote_addr);
  if (!ip) return true;
  return buckets_.take(*ip, now);
}

LimiterList default_limiters() {
  return {std::make_shared<PeerIdRateLimiter>(), std::make_shared<IpRateLimiter>()};
}

bool admit_all(const LimiterList& limiters, const PeerId& peer, const Multiaddr& remote_addr, Instant now) {
  // Stops at the first refusal so later limiters are not charged for it.
  for (const auto& l : limiters) {
    if (l && !l->admits(peer, remote_addr, now)) return false;
  }
  return true;
}

}  // namespace p2p::relay
