#pragma once
// Network namespaces for tests: made and removed by the test, entered by the
// thread that runs the test's io_context (sockets and netlink watchers then
// belong to the namespace). Only as root; `ok` says whether it worked.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace network::test {

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Netns {
  std::string name;
  bool ok = false;
  explicit Netns(const std::string& tag) {
    static int n = 0;
    name = "vel-q" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
    ok = geteuid() == 0 && sh("ip netns add " + name);
  }
  ~Netns() {
    if (ok) sh("ip netns del " + name);
  }
  bool run(const std::string& args) const { return sh("ip -n " + name + " " + args); }
  // Moves the calling thread into the namespace.
  bool enter() const {
    int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool r = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return r;
  }
};

}  // namespace network::test
