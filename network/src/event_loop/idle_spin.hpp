#pragma once
// Spinning for a moment before sleeping, for the threads of the proxy path.
//
// Waking a thread that sleeps (a futex, an epoll wait) costs tens of
// microseconds on virtual machines, about as much as a whole small exchange
// over loopback. A thread that keeps getting work a few tens of
// microseconds apart polls for the next piece instead, for a bounded time,
// and sleeps only when nothing came. That pays only on a core nobody else
// wants: with fewer than four cores to run on there is no budget, and a
// spinning thread that finds it was preempted (another thread wanted its
// core) stops spinning for a while.
//
//   idle_spin_budget(want)   `want`, or zero with fewer than four usable cores
//   SpinGate gate(budget);   one owner thread:
//     gate.arrived(now)      per piece of work
//     gate.keep_spinning(now)  per idle step: true while the last work is less
//                            than the budget ago, arrivals come less than the
//                            budget apart and no preemption was seen lately
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>

namespace network {

inline std::chrono::microseconds idle_spin_budget(std::chrono::microseconds want) {
  static const int cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }();
  return cores >= 4 ? want : std::chrono::microseconds{0};
}

// A smoothed gap between arrivals (weight 1/4 on the newest), so one slow
// or fast arrival does not decide alone whether spinning pays.
class ArrivalGaps {
 public:
  using Clock = std::chrono::steady_clock;

  void arrived(Clock::time_point now) {
    if (last_ != Clock::time_point{}) {
      const auto gap = now - last_;
      smoothed_ = smoothed_ == Clock::duration::max() ? gap : smoothed_ + (gap - smoothed_) / 4;
    }
    last_ = now;
  }
  bool close_together(Clock::duration limit) const { return smoothed_ < limit; }
  // The latest arrival; the clock's epoch before the first.
  Clock::time_point last() const { return last_; }

 private:
  Clock::time_point last_{};
  Clock::duration smoothed_ = Clock::duration::max();
};

class SpinGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Off its core this long during a spin, the thread was preempted: another
  // thread wanted the core. A spell never outlasts the budget, so with a
  // short budget half of it is the mark.
  static constexpr auto kPreempted = std::chrono::microseconds{500};
  static constexpr auto kBackOff = std::chrono::seconds{1};
  // A yield that lets another thread run returns when that thread sleeps or
  // its time slice ends. Our own threads, on this core by the scheduler's
  // choice, run in bursts shorter than this; a busy process runs a whole
  // slice (milliseconds).
  static constexpr auto kYieldedToAnother = std::chrono::milliseconds{2};

  explicit SpinGate(std::chrono::microseconds budget)
      : budget_(budget), preempted_(std::min<std::chrono::microseconds>(kPreempted, budget / 2)) {}

  void arrived(Clock::time_point now) {
    gaps_.arrived(now);
    spinning_ = false;
  }
  // Called at each point where the thread found nothing to do: whether to
  // poll once more instead of sleeping.
  bool keep_spinning(Clock::time_point now) {
    bool keep = budget_.count() > 0 && now - gaps_.last() < budget_ && now >= backed_off_until_ &&
                gaps_.close_together(budget_);
    if (keep && spinning_) {
      keep = stepped(now);
    } else if (keep) {
      // An idle spell begins.
      spell_start_ = now;
      spell_cpu_ = thread_cpu();
    }
    spinning_ = keep;
    step_start_ = now;
    return keep;
  }

 private:
  // After a spin step from step_start_ to `now`; false (and no spinning for
  // kBackOff) when the thread spent preempted_ of the spell off its core. A
  // long step alone proves nothing: it may have run other handlers.
  bool stepped(Clock::time_point now) {
    if (now - step_start_ < preempted_) return true;
    const auto off = (now - spell_start_) - (thread_cpu() - spell_cpu_);
    if (off < preempted_) return true;
    backed_off_until_ = now + kBackOff;
    return false;
  }

  static std::chrono::nanoseconds thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  std::chrono::microseconds budget_, preempted_;
  ArrivalGaps gaps_;
  Clock::time_point backed_off_until_{};
  bool spinning_ = false;  // the last idle step kept spinning
  Clock::time_point spell_start_{}, step_start_{};
  std::chrono::nanoseconds spell_cpu_{0};
};

}  // namespace network
