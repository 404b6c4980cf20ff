// Noise handshake payload protobuf, and a responder fed arbitrary messages.
#include <cstdint>

#include "p2p/noise/core.hpp"

namespace {
const p2p::Ed25519KeyPair& identity() {
  // Built once from a fixed seed, so the identity key is the same in every run and does not vary
  // between replays of an input.
  static const auto kp = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return p2p::Ed25519KeyPair::from_seed(seed);
  }();
  return kp;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  (void)p2p::noise::decode_payload(in);
  static p2p::noise::Config config(identity());
  p2p::noise::Handshake r(p2p::noise::Role::kResponder, config);
  r.on_bytes(in);
  (void)r.take_output();
  // The initiator's opening message is taken out first, so the input then stands in for the
  // responder's reply.
  p2p::noise::Handshake i(p2p::noise::Role::kInitiator, config);
  (void)i.take_output();
  i.on_bytes(in);
  return 0;
}
