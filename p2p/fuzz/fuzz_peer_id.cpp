// Peer id decoders: multihash bytes, base58 and CID text.
#include <cstdint>
#include <cstdlib>

#include "p2p/core/peer_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::BytesView in(data, size);
  if (auto id = p2p::PeerId::from_bytes(in)) {
    auto again = p2p::PeerId::parse(id->to_string());
    if (!again || *again != *id) std::abort();
  }
  (void)p2p::PeerId::parse(base::as_chars(in));
  (void)p2p::key_from_protobuf(in);
  return 0;
}
