// Reservation voucher envelopes: opening never crashes, and a payload that
// decodes re-encodes to a payload that decodes the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/relay/voucher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::relay;
  base::BytesView in(data, size);
  (void)open_voucher(in);
  if (auto v = decode_voucher_payload(in)) {
    auto again = decode_voucher_payload(encode_voucher_payload(*v));
    if (!again || *again != *v) std::abort();
  }
  return 0;
}
