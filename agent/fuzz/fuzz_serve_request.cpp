// fuzz-deps: velthorne_agent velthorne_protocol velthorne_base
// ServeRequest JSON from a consumer: reading must fail cleanly, and what
// reads must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/src/serve/serve_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = agent::serve::serve_request_from_json(base::BytesView(data, size));
  if (!r) return 0;
  const std::string text = agent::serve::serve_request_to_json(*r);
  auto again = agent::serve::serve_request_from_json(text);
  if (!again) std::abort();
  if (serve_request_to_json(*again) != text) std::abort();
  return 0;
}
