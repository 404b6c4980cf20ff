#pragma once
// Admission limiters of the relay server. Every reservation and circuit
// request is shown to each limiter of its list; any refusal refuses it.
// Token buckets start full, lose one token per admitted request and regain
// one per refill interval. Not thread-safe: owned by the relay server's
// thread (a caller-supplied limiter sharing state must lock it itself).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::relay {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

class AdmissionLimiter {
 public:
  virtual ~AdmissionLimiter() = default;
  // `remote_addr` is the address the request's connection came from.
  virtual bool admits(const PeerId& peer, const Multiaddr& remote_addr, Instant now) = 0;
};

struct TokenBucketSettings {
  std::uint32_t capacity = 30;
  std::chrono::seconds refill_interval{120};
};

namespace detail {
// Buckets keyed by text; full buckets are forgotten (they equal a new one).
class TokenBuckets {
 public:
  explicit TokenBuckets(TokenBucketSettings s) : s_(s) {}
  bool take(const std::string& key, Instant now);
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    std::uint32_t tokens;
    Instant last_refill;
  };
  void refill(Bucket& b, Instant now) const;
  void prune(Instant now);
  TokenBucketSettings s_;
  std::unordered_map<std::string, Bucket> buckets_;
  Instant last_prune_{};
};
}  // namespace detail

// One bucket per peer id.
class PeerIdRateLimiter final : public AdmissionLimiter {
 public:
  explicit PeerIdRateLimiter(TokenBucketSettings s = {30, std::chrono::seconds(120)}) : buckets_(s) {}
  bool admits(const PeerId& peer, const Multiaddr& remote_addr, Instant now) override;
  std::size_t tracked() const { return buckets_.size(); }

 private:
  detail::TokenBuckets buckets_;
};

// One bucket per IP address of the remote address; a request from an address
// without an IP component (e.g. over another relay) is not counted.
class IpRateLimiter final : public AdmissionLimiter {
 public:
  explicit IpRateLimiter(TokenBucketSettings s = {60, std::chrono::seconds(60)}) : buckets_(s) {}
  bool admits(const PeerId& peer, const Multiaddr& remote_addr, Instant now) override;
  std::size_t tracked() const { return buckets_.size(); }

 private:
  detail::TokenBuckets buckets_;
};

// Orders peer ids by length, then bytes. Used for map keys instead of the
// defaulted <=>, on which g++ 12 at -O3 warns falsely (stringop-overread).
struct PeerIdLess {
  bool operator()(const PeerId& a, const PeerId& b) const {
    const auto& x = a.to_bytes();
    const auto& y = b.to_bytes();
    if (x.size() != y.size()) return x.size() < y.size();
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i]) return x[i] < y[i];
    return false;
  }
};

using LimiterList = std::vector<std::shared_ptr<AdmissionLimiter>>;

// Per peer id 30 / 120 s, then per IP address 60 / 60 s (fresh instances).
LimiterList default_limiters();

// Asks the limiters in order; the first refusal refuses (later ones are not asked).
bool admit_all(const LimiterList& limiters, const PeerId& peer, const Multiaddr& remote_addr, Instant now);

}  // namespace p2p::relay
