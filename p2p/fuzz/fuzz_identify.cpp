// Identify message decoder; what decodes must re-encode and decode the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/identify/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  (void)p2p::identify::decode_prefixed(in, 8192);
  if (auto info = p2p::identify::decode(in)) {
    auto again = p2p::identify::decode(p2p::identify::encode(*info));
    if (!again || *again != *info) std::abort();
  }
  return 0;
}
