// fuzz-deps: velthorne_protocol velthorne_base
// Model identifiers and engine model names come from peers and engines.
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "protocol/src/model_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = protocol::model_id_split(text)) {
    auto back = protocol::model_id_split(id->to_string());
    FUZZ_CHECK(back.has_value() && *back == *id);
  }
  (void)protocol::model_id_from_name(text);
  (void)protocol::sha256_hex(text);
  const std::size_t q = size / 4;
  (void)protocol::model_id_new(text.substr(0, q), text.substr(q, q), text.substr(2 * q, q), text.substr(3 * q));
  return 0;
}
