// fuzz-deps: velthorne_protocol velthorne_base
// Card texts pasted by people (magnet or JSON) and card CBOR bodies.
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "protocol/src/card.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = protocol::card_from_text(text)) {
    (void)protocol::verify_card(*c, 0);
    // The magnet of what was read reads back to the same card.
    auto back = protocol::card_from_text(protocol::card_to_magnet(*c));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(protocol::card_to_cbor(*back) == protocol::card_to_cbor(*c));
  }
  if (auto c = protocol::card_from_cbor(base::BytesView(data, size))) {
    auto back = protocol::card_from_json(protocol::card_to_json(*c));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *c);
  }
  return 0;
}
