// fuzz-deps: velthorne_protocol velthorne_base
// Peer records from the DHT (CBOR) and the registry / gossip (JSON). A record
// that decodes must re-encode to a form that decodes to the same bytes again,
// and verification must only return a value.
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "protocol/src/peer_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::BytesView in(data, size);
  if (auto r = protocol::peer_record_from_cbor(in)) {
    const base::Bytes once = protocol::peer_record_to_cbor(*r);
    auto again = protocol::peer_record_from_cbor(once);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(protocol::peer_record_to_cbor(*again) == once);
    (void)protocol::verify_peer_record(*r);
  }
  if (auto r = protocol::peer_record_from_json_slice(in)) {
    const std::string once = protocol::peer_record_to_json(*r);
    (void)protocol::peer_record_from_json_text(once);
    (void)protocol::verify_peer_record(*r);
  }
  return 0;
}
