/*
 * Decides whether a caller's request may start, and counts it until its permit is dropped. acquire
 * finds or creates the identity's entry, tests the in-flight cap, refills the bucket by elapsed
 * time and spends one token. The permit it returns keeps the limiter alive and calls back into
 * release when destroyed, which lowers the count.
 */
#include "agent/src/ratelimit/rate_limiter.hpp"

#include <algorithm>

namespace agent::ratelimit {

std::shared_ptr<RateLimiter> rate_limiter_new(RateLimitConfig config) {
  return std::make_shared<RateLimiter>(config);
}

double RateLimiter::capacity_for_new() const {
  // NaN compares false both ways, so a NaN burst takes the fallback too.
  if (config_.burst > 0) return config_.burst;
  return std::max(config_.rps, 1.0);
}

std::optional<RatePermit> RateLimiter::acquire(std::string_view identity, std::uint64_t now_ms) {
  const bool bucket = config_.rps > 0;  // false for NaN as well
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(std::string(identity));
  if (it == table_.end()) {
    const std::uint64_t limit = std::max<std::uint64_t>(config_.max_tracked, 1);
    if (table_.size() >= limit) {
      // Drop every idle entry whose bucket would be full by now.
      for (auto e = table_.begin(); e != table_.end();) {
        const Entry& en = e->second;
        const double elapsed_ms = now_ms > en.last_refill_ms ? static_cast<double>(now_ms - en.last_refill_ms) : 0.0;
        // Dropping such an entry loses nothing, as a new one starts full. With capacity 5, 3
        // tokens and rate 2, that holds after 1000 ms.
        if (en.inflight == 0 && en.tokens + (elapsed_ms / 1000.0) * en.rate >= en.capacity) {
          e = table_.erase(e);
        } else {
          ++e;
        }
      }
      if (table_.size() >= limit) return std::nullopt;
    }
    Entry fresh;
    fresh.capacity = capacity_for_new();
    fresh.tokens = fresh.capacity;
    fresh.rate = config_.rps;
    fresh.last_refill_ms = now_ms;
    it = table_.emplace(std::string(identity), fresh).first;
  }
  Entry& e = it->second;
  // Tested before the bucket, so a refusal here costs no token.
  if (config_.max_inflight != 0 && e.inflight >= config_.max_inflight) return std::nullopt;
  if (bucket) {
    // A clock that steps back adds no tokens and leaves the refill time alone.
    if (now_ms > e.last_refill_ms) {
      const double elapsed_ms = static_cast<double>(now_ms - e.last_refill_ms);
      e.tokens = std::min(e.tokens + (elapsed_ms / 1000.0) * e.rate, e.capacity);
      e.last_refill_ms = now_ms;
    }
    if (!(e.tokens >= 1.0)) return std::nullopt;
    e.tokens -= 1.0;
  }
  ++e.inflight;
  return RatePermit(shared_from_this(), it->first);
}

void RateLimiter::release(const std::string& identity) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(identity);
  if (it != table_.end() && it->second.inflight > 0) --it->second.inflight;
}

std::size_t RateLimiter::tracked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_.size();
}

void RatePermit::release() {
  // A moved-from permit has no limiter, so each admission is given back once.
  if (limiter_) {
    limiter_->release(identity_);
    limiter_.reset();
  }
}

RatePermit& RatePermit::operator=(RatePermit&& other) noexcept {
  if (this != &other) {
    // Gives back the admission held so far; overwriting it would leave its count raised.
    release();
    limiter_ = std::move(other.limiter_);
    identity_ = std::move(other.identity_);
  }
  return *this;
}

RatePermit::~RatePermit() { release(); }

}  // namespace agent::ratelimit
