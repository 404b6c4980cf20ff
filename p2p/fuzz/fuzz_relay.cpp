// Hop and stop decoders and the frame reader; what decodes must re-encode
// and decode the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/relay/codec.hpp"
#include "p2p/relay/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::relay;
  base::BytesView in(data, size);
  auto f = unframe(in, kMaxMessageSize);
  if (f.status == FrameStatus::kComplete && f.consumed > size) std::abort();
  if (auto m = decode_hop(in)) {
    auto again = decode_hop(encode(*m));
    if (!again || *again != *m) std::abort();
  }
  if (auto m = decode_stop(in)) {
    auto again = decode_stop(encode(*m));
    if (!again || *again != *m) std::abort();
  }
  return 0;
}
