// fuzz-deps: velthorne_agent velthorne_protocol velthorne_base
// Buffered serve bodies from a provider: decoding must fail cleanly, and
// whatever decodes must re-encode to a body that decodes to the same chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/src/serve/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto chunks = agent::serve::decode_serve_response(base::BytesView(data, size));
  if (!chunks) return 0;
  std::vector<base::Bytes> frames;
  for (const auto& c : *chunks) frames.push_back(agent::serve::encode_serve_frame(c));
  auto again = agent::serve::decode_serve_response(agent::serve::concat_serve_frames(frames));
  if (!again) std::abort();
  // Done metrics that did not read decode as zeros; re-encoded they read
  // back as those zeros, so the chunk lists agree.
  if (*again != *chunks) std::abort();
  return 0;
}
