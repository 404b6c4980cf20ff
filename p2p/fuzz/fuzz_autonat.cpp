// AutoNAT v2 decoders; what decodes must re-encode and decode the same.
#include <cstdint>
#include <cstdlib>

#include "p2p/autonat/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::autonat;
  base::BytesView in(data, size);
  // All three decoders get the same bytes, since nothing in the input says which message it holds.
  // Decoded values are compared rather than bytes, so an input may decode without being in the
  // encoder's own form.
  if (auto m = decode_message(in)) {
    auto again = decode_message(encode(*m));
    if (!again || *again != *m) std::abort();
  }
  if (auto m = decode_dial_back(in)) {
    auto again = decode_dial_back(encode(*m));
    if (!again || *again != *m) std::abort();
  }
  if (auto m = decode_dial_back_response(in)) {
    auto again = decode_dial_back_response(encode(*m));
    if (!again || *again != *m) std::abort();
  }
  return 0;
}
