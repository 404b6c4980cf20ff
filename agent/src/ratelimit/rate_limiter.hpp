#pragma once
// Admission of one request of one caller identity: a token bucket per
// identity (sustained rate plus burst), an optional cap on the identity's
// requests in flight, and a bounded number of tracked identities.
//
// The identity is an opaque text chosen by the caller ("key:...", "ip:...",
// a peer id); the caller passes the wall clock in milliseconds.
//
// Threading: one mutex per limiter guards the identity table (every entry's
// tokens, refill time and in-flight count); it is held only for one lookup,
// sweep and the arithmetic of one call. Permits may be released on any
// thread. The limiter lives until its owner and every permit let go of it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace agent::ratelimit {

struct RateLimitConfig {
  double rps = 0;                 // tokens per second; <= 0 or NaN: no bucket
  double burst = 0;               // capacity; not > 0: max(rps, 1.0)
  std::uint64_t max_tracked = 0;  // identities held; 0 counts as 1
  std::uint32_t max_inflight = 0; // permits of one identity at once; 0: no cap
};

class RateLimiter;

// Proof of one admitted request; dropping it lowers the identity's in-flight
// count. Move-only.
class RatePermit {
 public:
  RatePermit(RatePermit&& other) noexcept = default;
  RatePermit& operator=(RatePermit&& other) noexcept;
  RatePermit(const RatePermit&) = delete;
  RatePermit& operator=(const RatePermit&) = delete;
  ~RatePermit();

  const std::string& identity() const { return identity_; }

 private:
  friend class RateLimiter;
  RatePermit(std::shared_ptr<RateLimiter> limiter, std::string identity)
      : limiter_(std::move(limiter)), identity_(std::move(identity)) {}
  void release();

  std::shared_ptr<RateLimiter> limiter_;
  std::string identity_;
};

class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
  // Use rate_limiter_new.
  explicit RateLimiter(RateLimitConfig config) : config_(config) {}

  // A permit when admitted, nothing when refused.
  std::optional<RatePermit> acquire(std::string_view identity, std::uint64_t now_ms);

  const RateLimitConfig& config() const { return config_; }
  std::size_t tracked() const;

 private:
  friend class RatePermit;
  struct Entry {
    double tokens = 0;
    double capacity = 0;
    double rate = 0;
    std::uint64_t last_refill_ms = 0;
    std::uint32_t inflight = 0;
  };
  void release(const std::string& identity);
  double capacity_for_new() const;

  const RateLimitConfig config_;
  mutable std::mutex mu_;                          // guards table_
  std::unordered_map<std::string, Entry> table_;
};

std::shared_ptr<RateLimiter> rate_limiter_new(RateLimitConfig config);

inline std::optional<RatePermit> rate_limiter_acquire(const std::shared_ptr<RateLimiter>& limiter,
                                                      std::string_view identity, std::uint64_t now_ms) {
  return limiter->acquire(identity, now_ms);
}

}  // namespace agent::ratelimit
