/*
 * Keeps an end time per barred relay client and answers from it whether a peer may use the relay
 * now. Entries come in through lock_out, which inserts and then prunes under one mutex; the
 * limiter asks through admits with the current Unix time. Once an update throws, the poisoned flag
 * makes both refuse, and the single log line is written after the mutex is released.
 */
#include "network/src/event_loop/leech_lockout.hpp"

#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "network/src/event_loop/clock.hpp"

namespace network::event_loop {

std::uint64_t insert_leech_lockout(LockoutMap& map, const p2p::PeerId& peer, std::uint64_t now, double jitter) {
  const double j = std::isnan(jitter) ? 0.0 : std::min(1.0, std::max(0.0, jitter));
  // A jitter of 0.5 gives 450 extra seconds, so the lockout lasts 1350.
  const auto extra = static_cast<std::uint64_t>(j * static_cast<double>(kLockoutBaseSecs));
  const std::uint64_t add = kLockoutBaseSecs + extra;
  // Comparing before adding avoids wraparound, which would put the end in the past and let the
  // peer straight back in.
  const std::uint64_t until = now > std::numeric_limits<std::uint64_t>::max() - add
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now + add;
  // A new peer starts at 0, so its first end is stored; a repeat can only extend it.
  auto& end = map[peer];
  if (end < until) end = until;
  return end;
}

void prune_leech_lockouts(LockoutMap& map, std::uint64_t now) {
  // An end equal to now goes too, matching admits, so pruning changes no answer for that time.
  std::erase_if(map, [now](const auto& e) { return e.second <= now; });
}

std::optional<std::uint64_t> LeechLockoutTable::lock_out(const p2p::PeerId& peer, std::uint64_t now, double jitter) {
  {
    std::lock_guard lk(mu_);
    if (!poisoned_) {
      try {
        const auto end = insert_leech_lockout(map_, peer, now, jitter);
        prune_leech_lockouts(map_, now);
        return end;
      } catch (...) {
        // The map may be half-updated: nothing in it can be trusted now.
        poisoned_ = true;
      }
    }
  }
  log_poisoned_once();
  return std::nullopt;
}

bool LeechLockoutTable::admits(const p2p::PeerId& peer, std::uint64_t now) {
  {
    std::lock_guard lk(mu_);
    if (!poisoned_) {
      auto it = map_.find(peer);
      return it == map_.end() || now >= it->second;
    }
  }
  log_poisoned_once();
  return false;
}

bool LeechLockoutTable::poisoned() const {
  std::lock_guard lk(mu_);
  return poisoned_;
}

std::size_t LeechLockoutTable::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

void LeechLockoutTable::mark_poisoned() {
  std::lock_guard lk(mu_);
  poisoned_ = true;
}

void LeechLockoutTable::log_poisoned_once() {
  // The exchange lets exactly one caller through, even when several threads get here together.
  if (poison_logged_.exchange(true)) return;
  base::logger("network.event_loop")
      ->error("peer-relay leech lockout table poisoned — refusing every relay reservation and circuit (fail-closed)");
}

bool LeechLockoutLimiter::admits(const p2p::PeerId& peer, const p2p::Multiaddr&, p2p::relay::Instant) {
  return table_->admits(peer, now_unix_secs());
}

bool is_max_circuit_bytes_error(std::string_view e) { return e.find("Max circuit bytes reached") != std::string_view::npos; }

}  // namespace network::event_loop
