#pragma once
// Test data: `n` bytes from a small linear congruential generator, different
// for each `seed`, without the short cycles of a counter, so that bytes
// delivered out of place or from the wrong stream do not compare equal.
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace p2p::test {

inline base::Bytes pattern(std::size_t n, std::uint8_t seed) {
  base::Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

}  // namespace p2p::test
