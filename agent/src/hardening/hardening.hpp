#pragma once
// Keeps key material out of core files and swap.
//
// Core dumps are switched off. All memory is locked only when the
// RLIMIT_MEMLOCK limit can hold the whole process for its lifetime
// (unlimited), and then page by page as each is first touched (MCL_ONFAULT),
// so untouched reservations cost nothing. Under a finite limit
// `mlockall(MCL_FUTURE)` would make later allocations fail at random once the
// limit is reached, so then only the secret buffers are locked, one by one,
// through `lock_secret_region`.
// The open-file limit is raised to its hard limit as well: the usual soft
// limit of 1,024 is a few hundred peers and clients, and a process that runs
// out of descriptors loses its gateway, engine calls and ledger at once.
// The outcome is kept and reported once logging is up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace agent::hardening {

struct HardeningReport {
  bool core_disabled = false;
  bool all_locked = false;       // mlockall succeeded
  bool lock_limit_finite = false;
  bool mlockall_failed = false;  // tried and failed
  std::uint64_t open_files_before = 0;  // soft RLIMIT_NOFILE found at start
  std::uint64_t open_files = 0;         // and after raising it
  bool open_files_raise_failed = false;
};

// Whether a lock limit of `soft` is one that all memory could outgrow: any
// finite one, except for root (CAP_IPC_LOCK locks past it).
bool lock_limit_is_finite(unsigned long long soft, bool root);

// Runs before anything reads a secret.
HardeningReport harden_process();
// Logs the outcome through the configured logging (target
// velthorne_agent::hardening).
void report_hardening(const HardeningReport& r);

// Locks one secret buffer in memory and keeps it out of core dumps. A no-op
// when all memory is locked already. Failures are ignored: the core limit is
// the main guard.
void lock_secret_region(void* p, std::size_t n);

}  // namespace agent::hardening
