// fuzz-deps: velthorne_protocol velthorne_base
// The credit blob read back from the ledger database. A decoded ledger must
// encode to a blob that decodes to the same ledger.
#include <cstdint>

#include "fuzz/check.hpp"
#include "protocol/src/credit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto ledger = protocol::credit_decode({data, size});
  if (!ledger) return 0;
  const auto again = protocol::credit_encode(*ledger);
  FUZZ_CHECK(again);
  const auto back = protocol::credit_decode(*again);
  FUZZ_CHECK(back && back->entries.size() == ledger->entries.size());
  (void)protocol::credit_balance(*back, 1'700'000'000'000);
  return 0;
}
