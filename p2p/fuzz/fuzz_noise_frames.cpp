// Noise transport frames after a completed handshake: framing of arbitrary
// bytes, decryption failures, and nothing read past the frames.
#include <cstdint>
#include <cstdlib>

#include "p2p/noise/core.hpp"

namespace {
struct Pair {
  p2p::Ed25519KeyPair a = p2p::Ed25519KeyPair::generate(), b = p2p::Ed25519KeyPair::generate();
  p2p::noise::Config ca{a}, cb{b};
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair p;
  p2p::noise::Handshake i(p2p::noise::Role::kInitiator, p.ca), r(p2p::noise::Role::kResponder, p.cb);
  r.on_bytes(i.take_output());
  i.on_bytes(r.take_output());
  r.on_bytes(i.take_output());
  if (i.state() != p2p::noise::State::kDone || r.state() != p2p::noise::State::kDone) std::abort();
  auto t = r.into_transport();
  base::Bytes plain;
  (void)t.read(base::BytesView(data, size), plain);
  return 0;
}
