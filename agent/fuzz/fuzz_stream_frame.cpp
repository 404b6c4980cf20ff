// fuzz-deps: velthorne_agent velthorne_protocol velthorne_base
// Stream replies from a provider, and the chunk body they carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "agent/src/serve/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::BytesView in(data, size);
  auto reply = agent::serve::decode_stream_frame(in);
  if (!reply) return 0;
  if (const auto* c = std::get_if<agent::serve::StreamChunks>(&*reply)) {
    (void)agent::serve::decode_serve_response(c->body);
    // A Chunks reply re-encodes to the same bytes except for the done byte's value.
    const base::Bytes out = agent::serve::encode_stream_frame(*reply);
    if (out.size() != size) std::abort();
  }
  // Provider-side parsers of the fixed-size request kinds see the same bytes.
  (void)agent::serve::parse_stream_poll(in);
  (void)agent::serve::parse_fetch_request(in);
  return 0;
}
