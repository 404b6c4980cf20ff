// fuzz-deps: velthorne_network velthorne_p2p velthorne_protocol velthorne_base
// Identity files (a user may edit or damage them): reading must fail
// cleanly; a file that reads is written back and reads to the same key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/src/identity/identity.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto id = network::identity_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!id) return 0;
  auto again = network::identity_from_text(network::identity_file_text(**id));
  FUZZ_CHECK(again);
  FUZZ_CHECK((*again)->peer_id == (*id)->peer_id);
  FUZZ_CHECK((*again)->velthorne_peer_id == (*id)->velthorne_peer_id);
  return 0;
}
