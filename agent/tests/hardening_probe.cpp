// Stand-in for the agent's start: its hardening, then 100 MiB allocated with
// every page touched. Exit status 0 when the allocation worked, 1 when not,
// 2 when a thread's stack that it never touches became resident (locking
// all memory up front would make every thread cost its whole stack).
// Kept small on purpose (base only): under a lock limit just above its own
// size, locking all memory would succeed and the allocation would then fail.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/src/hardening/hardening.hpp"
#include "base/log.hpp"

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// RSS growth while a thread with a 32 MiB stack is alive and idle.
long idle_thread_kib() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{32} << 20);
  static long grown = 0;
  static const long before = rss_kib();
  pthread_t t;
  if (pthread_create(&t, &attr, [](void*) -> void* {
        grown = rss_kib() - before;
        return nullptr;
      }, nullptr) != 0) {
    return 0;
  }
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return grown;
}

}  // namespace

int main() {
  const auto report = agent::hardening::harden_process();
  base::init_logging();
  agent::hardening::report_hardening(report);
  if (const long grown = idle_thread_kib(); grown >= 8 * 1024) {
    std::fprintf(stderr, "an idle thread's stack made %ld KiB resident\n", grown);
    return 2;
  }
  const std::size_t n = std::size_t{100} << 20;
  auto* p = static_cast<volatile char*>(std::malloc(n));
  if (p == nullptr) {
    std::fputs("allocation of 100 MiB failed\n", stderr);
    return 1;
  }
  for (std::size_t i = 0; i < n; i += 4096) p[i] = 1;
  return 0;
}
