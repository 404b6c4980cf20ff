// DCUtR HolePunch decoder; what decodes must re-encode and decode the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/dcutr/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  if (auto m = p2p::dcutr::decode(in)) {
    auto again = p2p::dcutr::decode(p2p::dcutr::encode(*m));
    if (!again || *again != *m) std::abort();
  }
  return 0;
}
