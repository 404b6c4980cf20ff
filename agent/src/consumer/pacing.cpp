/*
 * Paces exchanges with a token bucket per peer that may go into debt: reserve always books a slot
 * and returns the wait it costs, and the caller does the sleeping.
 */
#include "agent/src/consumer/pacing.hpp"

#include <algorithm>

namespace agent::consumer {
namespace {

// Past this many peers, idle ones are dropped (their bucket is full anyway).
constexpr std::size_t kSweepAbove = 256;

double seconds_between(PollPacer::Clock::time_point from, PollPacer::Clock::time_point to) {
  return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

}  // namespace

std::chrono::nanoseconds PollPacer::reserve(std::string_view peer, Clock::time_point now) {
  if (budget_.per_second <= 0) return std::chrono::nanoseconds(0);
  const double capacity = std::max(budget_.burst, 1.0);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(std::string(peer));
  if (it == peers_.end()) {
    // The sweep runs under the lock already held here. Peers whose bucket is not yet full stay, so
    // the table can grow past the threshold.
    if (peers_.size() >= kSweepAbove) sweep(now);
    it = peers_.emplace(std::string(peer), Entry{capacity, now}).first;
  }
  Entry& e = it->second;
  e.tokens = std::min(capacity, e.tokens + seconds_between(e.last, now) * budget_.per_second);
  // Callers may arrive with slightly older times; last never moves back, so no span is credited
  // twice.
  if (now > e.last) e.last = now;
  // With 45 per second and a burst of 90, the first 90 calls at one instant return zero; the 91st
  // leaves -1 token and waits 1/45 s, about 22 ms, and the 92nd about 44 ms.
  e.tokens -= 1.0;
  if (e.tokens >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(-e.tokens / budget_.per_second));
}

std::size_t PollPacer::tracked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peers_.size();
}

void PollPacer::sweep(Clock::time_point now) {
  const double capacity = std::max(budget_.burst, 1.0);
  std::erase_if(peers_, [&](const auto& kv) {
    return kv.second.tokens + seconds_between(kv.second.last, now) * budget_.per_second >= capacity;
  });
}

}  // namespace agent::consumer
