/*
 * Maps locked-out peers to the second their lockout ends and answers admission from that table.
 * The _locked helpers expect the caller to hold the mutex, which is not recursive, so the public
 * functions lock once and then call them. Nothing here clears the poisoned flag once it is set,
 * and the functions that check it log only after releasing the mutex.
 */
#include "network/src/swarm/leech_lockout.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.hpp"

namespace network {

std::uint64_t now_unix_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

namespace {

void log_poisoned_once(const LeechLockoutMap& m) {
  // The atomic exchange lets one caller through even when several threads race here.
  if (const_cast<std::atomic<bool>&>(m.poison_logged).exchange(true)) return;
  base::logger("network.event_loop")
      ->error("peer-relay leech lockout table poisoned — refusing every relay reservation and circuit (fail-closed)");
}

std::uint64_t insert_locked(LeechLockoutMap& m, const p2p::PeerId& peer, std::uint64_t now, double jitter) {
  // Clamp passes NaN through, and converting NaN to an integer is undefined, so it counts as no
  // jitter.
  if (std::isnan(jitter)) jitter = 0;
  const auto extra = static_cast<std::uint64_t>(std::clamp(jitter, 0.0, 1.0) * 900.0);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared before adding so the sum cannot wrap into the past. With now 1000 and jitter 0.5,
  // base is 1900, extra 450 and until 2350.
  const std::uint64_t base = now > kMax - 900 ? kMax : now + 900;
  const std::uint64_t until = base > kMax - extra ? kMax : base + extra;
  auto& end = m.ends[peer];
  if (end < until) end = until;
  return end;
}

void prune_locked(LeechLockoutMap& m, std::uint64_t now) {
  std::erase_if(m.ends, [now](const auto& e) { return e.second <= now; });
}

}  // namespace

bool leech_lockout_admits(const LeechLockoutMap& m, const p2p::PeerId& peer, std::uint64_t now) {
  {
    std::lock_guard lk(m.mu);
    if (!m.poisoned) {
      auto it = m.ends.find(peer);
      // Equality admits, matching the prune's <=, so pruning at the same second never changes an
      // answer.
      return it == m.ends.end() || now >= it->second;
    }
  }
  log_poisoned_once(m);
  return false;
}

std::uint64_t insert_leech_lockout(LeechLockoutMap& m, const p2p::PeerId& peer, std::uint64_t now, double jitter) {
  std::lock_guard lk(m.mu);
  return insert_locked(m, peer, now, jitter);
}

void prune_leech_lockouts(LeechLockoutMap& m, std::uint64_t now) {
  std::lock_guard lk(m.mu);
  prune_locked(m, now);
}

std::optional<std::uint64_t> lock_out_leech(LeechLockoutMap& m, const p2p::PeerId& peer, std::uint64_t now,
                                            double jitter) {
  {
    std::lock_guard lk(m.mu);
    if (!m.poisoned) {
      try {
        const auto end = insert_locked(m, peer, now, jitter);
        prune_locked(m, now);
        return end;
      } catch (...) {
        m.poisoned = true;
      }
    }
  }
  log_poisoned_once(m);
  return std::nullopt;
}

void poison_leech_lockouts(LeechLockoutMap& m) {
  std::lock_guard lk(m.mu);
  m.poisoned = true;
}

}  // namespace network
