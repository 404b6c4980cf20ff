#include "base/secret.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <sodium.h>

namespace base {
namespace {
std::atomic<bool> g_all_locked{false};
}

void secure_zero(void* p, std::size_t n) { sodium_memzero(p, n); }

void set_all_memory_locked(bool locked) { g_all_locked.store(locked); }

void lock_secret_region(void* p, std::size_t n) {
  if (g_all_locked.load() || p == nullptr || n == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) & ~(page - 1);
  void* region = reinterpret_cast<void*>(start);
  ::mlock(region, end - start);
#ifdef MADV_DONTDUMP
  ::madvise(region, end - start, MADV_DONTDUMP);
#endif
}

}  // namespace base
