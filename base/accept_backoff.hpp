#pragma once
// The pace of an accept loop after a failed accept. A listener that has run
// out of descriptors fails every accept at once: tried again at once, it
// spins a core and writes a line per try, and the clients it could serve
// once descriptors free up wait behind it. So the loop waits before the
// next try, longer while the failures go on, and says so once per run of
// failures (the caller logs when `first` is set, and again when an accept
// succeeds after failures).
//
// Thread-compatible: one per accept loop.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace base {

class AcceptBackoff {
 public:
  struct Step {
    std::chrono::milliseconds pause;
    bool first = false;          // the first failure since the last success
    std::uint64_t failures = 0;  // of this run, this one included
  };

  explicit AcceptBackoff(std::chrono::milliseconds least = std::chrono::milliseconds(10),
                         std::chrono::milliseconds most = std::chrono::milliseconds(1000))
      : least_(least), most_(std::max(least, most)), next_(least) {}

  // A failed accept: how long to wait before the next one.
  Step failed() {
    Step s{next_, failures_ == 0, ++failures_};
    next_ = std::min(most_, next_ * 2);
    return s;
  }

  // An accept succeeded: the failures of the run it ends (0 when there was none).
  std::uint64_t succeeded() {
    const std::uint64_t n = failures_;
    failures_ = 0;
    next_ = least_;
    return n;
  }

 private:
  std::chrono::milliseconds least_, most_, next_;
  std::uint64_t failures_ = 0;
};

}  // namespace base
