/*
 * Zeroes, compares and memory-locks secret buffers on top of libsodium and the POSIX memory calls.
 * One process-wide flag links the last two functions: after set_all_memory_locked(true),
 * lock_secret_region returns before it touches a page.
 */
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

bool secret_equal(std::string_view presented, std::string_view expected) {
  // Digests of fixed size give sodium_memcmp two operands of equal length, whatever the lengths of
  // the inputs.
  unsigned char a[crypto_generichash_BYTES];
  unsigned char b[crypto_generichash_BYTES];
  crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), nullptr, 0);
  crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), nullptr, 0);
  const bool digests = sodium_memcmp(a, b, sizeof a) == 0;
  // Equal digests of different lengths cannot happen in practice; the length
  // test only makes the answer exact, and runs after the constant-time part.
  return digests & (presented.size() == expected.size());
}

void set_all_memory_locked(bool locked) { g_all_locked.store(locked); }

void lock_secret_region(void* p, std::size_t n) {
  if (g_all_locked.load() || p == nullptr || n == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  // Rounds up to a page boundary: with 4096-byte pages, 100 bytes at 0x1ff0 give 0x1000 to 0x3000,
  // two pages.
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) & ~(page - 1);
  void* region = reinterpret_cast<void*>(start);
  ::mlock(region, end - start);
#ifdef MADV_DONTDUMP
  ::madvise(region, end - start, MADV_DONTDUMP);
#endif
}

}  // namespace base
