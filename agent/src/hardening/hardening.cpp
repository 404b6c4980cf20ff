#include "agent/src/hardening/hardening.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.hpp"
#include "base/secret.hpp"

namespace agent::hardening {

namespace {

// The most descriptors a process may be allowed here: fs.nr_open (an
// "unlimited" hard limit cannot be set as the soft one).
rlim_t nr_open() {
  std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r");
  unsigned long long n = 0;
  if (f) {
    if (std::fscanf(f, "%llu", &n) != 1) n = 0;
    std::fclose(f);
  }
  return n ? static_cast<rlim_t>(n) : static_cast<rlim_t>(1) << 20;
}

void raise_open_files(HardeningReport& r) {
  struct rlimit fds {};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0) return;
  r.open_files_before = r.open_files = fds.rlim_cur;
  const rlim_t want = fds.rlim_max == RLIM_INFINITY ? nr_open() : fds.rlim_max;
  if (fds.rlim_cur != RLIM_INFINITY && fds.rlim_cur >= want) return;
  fds.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &fds) == 0) {
    r.open_files = want;
  } else {
    r.open_files_raise_failed = true;
  }
}

}  // namespace

bool lock_limit_is_finite(unsigned long long soft, bool root) {
  // Root may lock past the soft limit (CAP_IPC_LOCK); everyone else would
  // run into it sooner or later.
  return soft != RLIM_INFINITY && !root;
}

HardeningReport harden_process() {
  HardeningReport r;
  raise_open_files(r);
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
  if (r.open_files_raise_failed) {
    log->warn("could not raise the open-file limit (RLIMIT_NOFILE) above {}", r.open_files);
  } else if (r.open_files != r.open_files_before) {
    log->debug("open-file limit (RLIMIT_NOFILE) raised from {} to {}", r.open_files_before, r.open_files);
  }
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
