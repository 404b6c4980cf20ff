#pragma once
// Keeps this gateway's stream polls and result fetches to one provider
// inside the budget the provider grants each consumer for them (a token
// bucket per sender: 50 a second, a burst of 100).
//
// A poll the provider refuses is answered as if nothing new had arrived, so
// the stream backs off as if idle: with a few streams to one provider,
// polls every 50 ms overrun the budget and every stream slows down. Sent
// inside the budget instead, each poll is answered, and the streams share
// the budget in turn (a poll waits for its reserved slot, first come first
// served).
//
// Thread-safety: one mutex guards the table; held only for the arithmetic of
// one reservation.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace agent::consumer {

struct PollBudget {
  double per_second = 0;  // <= 0: no pacing
  double burst = 0;
};

// A little under the provider's 50/s and 100: polls reach it with some
// jitter, and its clock is not ours.
inline constexpr PollBudget kProviderPollBudget{45, 90};

class PollPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PollPacer(PollBudget budget = kProviderPollBudget) : budget_(budget) {}

  // Reserves the next slot for an exchange with `peer` and returns how long
  // the caller waits before sending it (zero while the budget has room).
  std::chrono::nanoseconds reserve(std::string_view peer, Clock::time_point now);

  std::size_t tracked() const;

 private:
  struct Entry {
    double tokens = 0;  // below zero: slots already promised to waiting polls
    Clock::time_point last;
  };
  void sweep(Clock::time_point now);  // drops peers whose bucket is full again

  const PollBudget budget_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> peers_;  // guarded by mu_
};

}  // namespace agent::consumer
