// Stand-in for the agent's start: its hardening, then 100 MiB allocated with
// every page touched. Exit status 0 when the allocation worked, 1 when not.
// Kept small on purpose (base only): under a lock limit just above its own
// size, locking all memory would succeed and the allocation would then fail.
#include <cstdio>
#include <cstdlib>

#include "agent/src/hardening/hardening.hpp"
#include "base/log.hpp"

int main() {
  const auto report = agent::hardening::harden_process();
  base::init_logging();
  agent::hardening::report_hardening(report);
  const std::size_t n = std::size_t{100} << 20;
  auto* p = static_cast<volatile char*>(std::malloc(n));
  if (p == nullptr) {
    std::fputs("allocation of 100 MiB failed\n", stderr);
    return 1;
  }
  for (std::size_t i = 0; i < n; i += 4096) p[i] = 1;
  return 0;
}
