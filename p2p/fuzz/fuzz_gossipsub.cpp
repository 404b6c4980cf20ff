// Pubsub RPC decoder and strict message validation; what decodes must
// re-encode and decode the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/gossipsub/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  auto rpc = p2p::gossipsub::decode(in);
  if (!rpc) return 0;
  for (const auto& m : rpc->publish) (void)p2p::gossipsub::validate_strict(m);
  auto again = p2p::gossipsub::decode(p2p::gossipsub::encode(*rpc));
  if (!again) std::abort();
  // Empty control messages are not re-encoded.
  auto a = *rpc, b = *again;
  if (a.control && a.control->empty()) a.control.reset();
  if (a != b) std::abort();
  return 0;
}
