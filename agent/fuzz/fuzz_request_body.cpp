// The gateway's three body readers on arbitrary bytes: a refusal is always
// one of the fixed refusal forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/src/adapter/request_bodies.hpp"

namespace {
template <typename R>
void check(const R& r) {
  if (r) return;
  const std::string& e = r.error();
  if (e.rfind("Failed to parse the request body as JSON: ", 0) != 0 &&
      e.rfind("Failed to deserialize the JSON body into the target type: ", 0) != 0)
    __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check(agent::read_chat_request(body)); break;
    case 1: check(agent::read_messages_request(body)); break;
    default: check(agent::read_embedding_request(body)); break;
  }
  return 0;
}
