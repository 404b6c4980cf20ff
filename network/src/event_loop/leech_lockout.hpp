#pragma once
// Lockouts of relay clients that used up a relayed circuit's byte budget.
//
// One table per node (present only when it runs the relay server), shared by
// the event loop, which enters a peer when its circuit ends with the budget
// error, and the relay server's admission filter, which refuses a locked-out
// peer's reservations and circuits until its end (whole Unix seconds).
//
// A failure while the table is held (an allocation failing half-way through
// an update) leaves it "poisoned": its contents can no longer be trusted, so
// from then on the filter refuses every request rather than admitting the
// leeches it was meant to keep out, and says so once in the log.
// Thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "p2p/core/peer_id.hpp"
#include "p2p/relay/limiter.hpp"

namespace network::event_loop {

using LockoutMap = std::unordered_map<p2p::PeerId, std::uint64_t>;

inline constexpr std::uint64_t kLockoutBaseSecs = 900;

// Sets the peer's end to now + 900 + trunc(clamp(jitter, 0, 1) × 900)
// (saturating; NaN counts as 0) unless it already ends later; returns the end.
std::uint64_t insert_leech_lockout(LockoutMap& map, const p2p::PeerId& peer, std::uint64_t now, double jitter);
// Removes every entry whose end is not after `now`.
void prune_leech_lockouts(LockoutMap& map, std::uint64_t now);

class LeechLockoutTable {
 public:
  // Enters `peer` and prunes, under the lock. None when the table is poisoned
  // (the update is then skipped) or becomes poisoned by this update.
  std::optional<std::uint64_t> lock_out(const p2p::PeerId& peer, std::uint64_t now, double jitter);
  // True when `peer` may use the relay at `now`: not in the table, or its end
  // has come. A poisoned table admits nobody.
  bool admits(const p2p::PeerId& peer, std::uint64_t now);

  bool poisoned() const;
  std::size_t size() const;
  // What a holder failing half-way through an update leaves behind.
  void mark_poisoned();

 private:
  void log_poisoned_once();
  mutable std::mutex mu_;
  LockoutMap map_;
  bool poisoned_ = false;
  std::atomic<bool> poison_logged_{false};
};

using LeechLockouts = std::shared_ptr<LeechLockoutTable>;

// The relay server's admission filter over a shared table; reads the wall
// clock in whole seconds (the address and instant it is given are not used).
class LeechLockoutLimiter final : public p2p::relay::AdmissionLimiter {
 public:
  explicit LeechLockoutLimiter(LeechLockouts table) : table_(std::move(table)) {}
  bool admits(const p2p::PeerId& peer, const p2p::Multiaddr& remote_addr, p2p::relay::Instant now) override;

 private:
  LeechLockouts table_;
};

// True when an error's display text says the circuit ran out of bytes.
bool is_max_circuit_bytes_error(std::string_view error_text);

}  // namespace network::event_loop
