/*
 * Draws nonces, challenges and fractions from libsodium and keeps no state between calls.
 */
#include "agent/src/consumer/draw.hpp"

#include <sodium.h>

#include "base/hex.hpp"

namespace agent::consumer {

serve::Nonce draw_nonce() {
  serve::Nonce n{};
  for (auto& b : n) b = static_cast<std::uint8_t>(randombytes_random());
  return n;
}

std::string draw_challenge_hex() {
  std::uint8_t raw[16];
  randombytes_buf(raw, sizeof raw);
  return base::hex_encode(base::BytesView(raw, sizeof raw));
}

double draw_unit() {
  const std::uint64_t x = (static_cast<std::uint64_t>(randombytes_random()) << 32) | randombytes_random();
  // Dropping 11 bits leaves 53, which a double holds exactly, so the largest result is 1 - 2^-53
  // and never rounds up to 1.
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

}  // namespace agent::consumer
