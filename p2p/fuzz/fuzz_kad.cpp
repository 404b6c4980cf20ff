// Kademlia message decoder and frame reader; what decodes must re-encode and
// decode the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/kad/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  if (auto m = p2p::kad::decode(in)) {
    auto again = p2p::kad::decode(p2p::kad::encode(*m));
    if (!again || *again != *m) std::abort();
  }
  p2p::kad::FrameReader fr(1024);
  if (fr.feed(in))
    while (auto body = fr.next())
      if (body->size() > 1024) std::abort();
  return 0;
}
