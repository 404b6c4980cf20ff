#pragma once
// Deterministic identities and times for protocol-core tests: the same
// number gives the same key in every run, so ids, distances and orderings
// that depend on them do not change between runs.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::test {

// The key of test peer `n`: a seed holding the low two bytes of `n`
// (little-endian), zeros elsewhere; a non-zero `tag`, written at
// seed[tag_at], gives one test a set of keys of its own.
inline Ed25519KeyPair numbered_key(std::uint32_t n, std::uint8_t tag = 0, std::size_t tag_at = 2) {
  std::array<std::uint8_t, 32> s{};
  s[0] = static_cast<std::uint8_t>(n);
  s[1] = static_cast<std::uint8_t>(n >> 8);
  if (tag) s.at(tag_at) = tag;
  return Ed25519KeyPair::from_seed(s);
}

inline PeerId numbered_peer(std::uint32_t n, std::uint8_t tag = 0, std::size_t tag_at = 2) {
  return PeerId::from_public_key(numbered_key(n, tag, tag_at).public_key());
}

// The key whose seed is 32 bytes of `fill`.
inline Ed25519KeyPair filled_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return Ed25519KeyPair::from_seed(s);
}

inline PeerId filled_peer(std::uint8_t fill) { return PeerId::from_public_key(filled_key(fill).public_key()); }

// A start time far from the clock's epoch, so that times before it exist.
inline std::chrono::steady_clock::time_point t0() {
  using namespace std::chrono_literals;
  return std::chrono::steady_clock::time_point{} + 1000h;
}

}  // namespace p2p::test
