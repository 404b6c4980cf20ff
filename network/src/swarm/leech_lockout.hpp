#pragma once
// Relay leech lockouts: peers whose relayed circuit ran past the byte budget
// are refused reservations and circuits by this node's relay server until a
// wall-clock second. The event loop enters peers; the relay server's two
// LeechLockoutLimiters (reservations, circuit sources) only read.
// Thread-safe: every access takes the map's mutex, held for one lookup or
// one insert-and-prune.
//
// An update that fails half-way (an allocation) leaves the map "poisoned":
// its contents can no longer be trusted, so from then on the admission check
// refuses everyone rather than let the leeches it holds back in, and says so
// once in the log.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "p2p/core/peer_id.hpp"
#include "p2p/relay/limiter.hpp"

namespace network {

struct LeechLockoutMap {
  mutable std::mutex mu;
  std::map<p2p::PeerId, std::uint64_t> ends;  // lockout end, whole Unix seconds
  bool poisoned = false;                       // under mu
  std::atomic<bool> poison_logged{false};
};

// Whole seconds since the Unix epoch (0 before it).
std::uint64_t now_unix_secs();

// True unless `peer` is locked out at `now` (admitted again from its end on);
// false for everyone once the map is poisoned.
bool leech_lockout_admits(const LeechLockoutMap& m, const p2p::PeerId& peer, std::uint64_t now);

// Locks `peer` out until now + 900 s + clamp(jitter, 0, 1) x 900 s (15 to 30
// minutes, saturating), keeping a later end already stored; returns the end.
std::uint64_t insert_leech_lockout(LeechLockoutMap& m, const p2p::PeerId& peer, std::uint64_t now, double jitter);

// Forgets the lockouts that have ended (end <= now).
void prune_leech_lockouts(LeechLockoutMap& m, std::uint64_t now);

// insert_leech_lockout then prune_leech_lockouts under one hold of the lock;
// the end stored, or none when the map is (or by this update becomes) poisoned.
std::optional<std::uint64_t> lock_out_leech(LeechLockoutMap& m, const p2p::PeerId& peer, std::uint64_t now,
                                            double jitter);
// What a holder failing half-way through an update leaves behind.
void poison_leech_lockouts(LeechLockoutMap& m);

// The relay server's admission check over a shared map.
class LeechLockoutLimiter final : public p2p::relay::AdmissionLimiter {
 public:
  explicit LeechLockoutLimiter(std::shared_ptr<const LeechLockoutMap> map,
                               std::function<std::uint64_t()> clock = now_unix_secs)
      : map_(std::move(map)), clock_(std::move(clock)) {}
  bool admits(const p2p::PeerId& peer, const p2p::Multiaddr&, p2p::relay::Instant) override {
    return leech_lockout_admits(*map_, peer, clock_());
  }

 private:
  std::shared_ptr<const LeechLockoutMap> map_;
  std::function<std::uint64_t()> clock_;
};

}  // namespace network
