#include "agent/src/hardening/hardening.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/secret.hpp"

namespace agent::hardening {

bool lock_limit_is_finite(unsigned long long soft, bool root) {
  // Root may lock past the soft limit (CAP_IPC_LOCK); everyone else would
  // run into it sooner or later.
  return soft != RLIM_INFINITY && !root;
}

HardeningReport harden_process() {
  HardeningReport r;
  struct rlimit core {0, 0};
  r.core_disabled = ::setrlimit(RLIMIT_CORE, &core) == 0;

  struct rlimit mem {};
  if (::getrlimit(RLIMIT_MEMLOCK, &mem) == 0) r.lock_limit_finite = lock_limit_is_finite(mem.rlim_cur, ::geteuid() == 0);
  if (!r.lock_limit_finite) {
    // Locked as they become resident, not all at once: without MCL_ONFAULT
    // every mapping is faulted in when made, so each thread's whole stack
    // and each allocator arena's reservation would sit in memory unused
    // (some 120 MiB for an idle role).
    if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
      r.all_locked = true;
      base::set_all_memory_locked(true);
    } else {
      r.mlockall_failed = true;
    }
  }
  return r;
}

void report_hardening(const HardeningReport& r) {
  auto log = base::logger("velthorne_agent::hardening");
  if (!r.core_disabled) log->warn("PQC0.2: could not disable core dumps (RLIMIT_CORE)");
  if (r.all_locked) {
    log->debug("PQC0.2: process memory locked (mlockall)");
  } else if (r.lock_limit_finite) {
    // A choice made for the user, not a failure: shown at info.
    log->info("PQC0.2: RLIMIT_MEMLOCK is finite; locking only the secret buffers instead of all memory");
  } else if (r.mlockall_failed) {
    log->debug("PQC0.2: mlockall failed (likely RLIMIT_MEMLOCK); secrets may be swappable");
  }
}

void lock_secret_region(void* p, std::size_t n) { base::lock_secret_region(p, n); }

}  // namespace agent::hardening
