// fuzz-deps: velthorne_protocol velthorne_base
// Remote-scope commands and acknowledgements arrive from other members.
#include <cstdint>

#include "fuzz/check.hpp"
#include "protocol/src/remote_scope.hpp"

// Both decoders see the same bytes, and an accepted message must equal its own copy after a trip
// through JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::BytesView bytes(data, size);
  if (auto c = protocol::remote_scope_set_from_json(bytes)) {
    (void)protocol::check_remote_scope_signature(*c);
    auto back = protocol::remote_scope_set_from_json(protocol::remote_scope_set_to_json(*c));
    FUZZ_CHECK(back.has_value() && *back == *c);
  }
  if (auto a = protocol::remote_scope_ack_from_json(bytes)) {
    // The encoder's result is viewed as bytes first, since the decoder takes a byte view.
    auto back = protocol::remote_scope_ack_from_json(base::as_bytes(protocol::remote_scope_ack_to_json(*a)));
    FUZZ_CHECK(back.has_value() && *back == *a);
  }
  return 0;
}
