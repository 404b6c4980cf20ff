// Multiaddr decoders: binary and text; what parses must round-trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/core/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  // Each check crosses formats: bytes that decode go out as text and back, and text that parses
  // goes out as bytes and back, so neither form may lose anything.
  if (auto m = p2p::Multiaddr::from_bytes(in)) {
    auto again = p2p::Multiaddr::parse(m->to_string());
    if (!again || *again != *m) std::abort();
  }
  if (auto m = p2p::Multiaddr::parse(base::as_chars(in))) {
    auto again = p2p::Multiaddr::from_bytes(m->to_bytes());
    if (!again || *again != *m) std::abort();
  }
  return 0;
}
