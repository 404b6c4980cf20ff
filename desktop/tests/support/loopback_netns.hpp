#pragma once
// Puts the test process into a network namespace of its own with only
// loopback (up, multicast on, 224.0.0.0/4 routed to it), so agent roles the
// test starts reach nothing outside. Needs root; `active()` says whether it
// worked. The namespace goes away with the process.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace desktop::testing {

class LoopbackNetns : public ::testing::Environment {
 public:
  static bool active() { return active_; }
  void SetUp() override {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
    active_ = std::system("ip link set lo up && ip link set lo multicast on && "
                          "ip route add 224.0.0.0/4 dev lo") == 0;
  }

 private:
  static inline bool active_ = false;
};

// Registers the environment once per test program.
inline const bool kLoopbackNetnsRegistered =
    (::testing::AddGlobalTestEnvironment(new LoopbackNetns), true);

}  // namespace desktop::testing
