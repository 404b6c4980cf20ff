#pragma once
// Random draws of the consumer: serve nonces, audit challenges and the audit
// draw. From the system's cryptographic source (libsodium), so a nonce can
// be neither guessed nor repeated by a peer. Thread-safe.
#include <cstdint>
#include <string>

#include "agent/src/serve/formats.hpp"

namespace agent::consumer {

// 16 bytes, each from its own 32-bit draw.
serve::Nonce draw_nonce();
// A 128-bit challenge as 32 lower-case hex digits.
std::string draw_challenge_hex();
// Uniform in [0, 1): the top 53 bits of a 64-bit draw, times 2^-53.
double draw_unit();

}  // namespace agent::consumer
