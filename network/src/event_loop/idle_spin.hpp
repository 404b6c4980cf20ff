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
//     gate.worth_spinning(now)  arrivals come less than the budget apart and
//                            no preemption was seen lately
//     gate.idle_from(now)    when an idle spell begins
//     gate.stepped(before, after)  after each spin step; false: stop now
#include <sched.h>
#include <time.h>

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

 private:
  Clock::time_point last_{};
  Clock::duration smoothed_ = Clock::duration::max();
};

class SpinGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Off its core this long during a spin, the thread was preempted: another
  // thread wanted the core.
  static constexpr auto kPreempted = std::chrono::microseconds{500};
  static constexpr auto kBackOff = std::chrono::seconds{1};
  // A yield that lets another thread run returns when that thread sleeps or
  // its time slice ends. Our own threads, on this core by the scheduler's
  // choice, run in bursts shorter than this; a busy process runs a whole
  // slice (milliseconds).
  static constexpr auto kYieldedToAnother = std::chrono::milliseconds{2};

  explicit SpinGate(std::chrono::microseconds budget) : budget_(budget) {}

  std::chrono::microseconds budget() const { return budget_; }
  void arrived(Clock::time_point now) { gaps_.arrived(now); }
  bool worth_spinning(Clock::time_point now) const {
    return budget_.count() > 0 && now >= backed_off_until_ && gaps_.close_together(budget_);
  }
  // The start of an idle spell that may be spun through.
  void idle_from(Clock::time_point now) {
    spell_start_ = now;
    spell_cpu_ = thread_cpu();
  }
  // After a spin step from `step_start` to `now`; false (and no spinning for
  // kBackOff) when the thread spent kPreempted of the spell off its core. A
  // long step alone proves nothing: it may have run other handlers.
  bool stepped(Clock::time_point step_start, Clock::time_point now) {
    if (now - step_start < kPreempted) return true;
    const auto off = (now - spell_start_) - (thread_cpu() - spell_cpu_);
    if (off < kPreempted) return true;
    backed_off_until_ = now + kBackOff;
    return false;
  }

 private:
  static std::chrono::nanoseconds thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  std::chrono::microseconds budget_;
  ArrivalGaps gaps_;
  Clock::time_point backed_off_until_{};
  Clock::time_point spell_start_{};
  std::chrono::nanoseconds spell_cpu_{0};
};

}  // namespace network
