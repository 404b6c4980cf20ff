// fuzz-deps: velthorne_protocol velthorne_base
// The receipt storage form as read back from the ledger database. Whatever
// decodes must encode to exactly the input, and verification must not fail
// on anything the decoder accepts.
#include <cstdint>

#include "fuzz/check.hpp"
#include "protocol/src/receipt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = protocol::receipt_decode({data, size});
  if (!r) return 0;
  FUZZ_CHECK(protocol::receipt_encode(*r) == base::Bytes(data, data + size));
  (void)protocol::receipt_verify(*r);
  return 0;
}
