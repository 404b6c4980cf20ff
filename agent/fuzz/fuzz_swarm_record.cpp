// fuzz-deps: velthorne_agent velthorne_p2p velthorne_protocol velthorne_base
// Swarm record files: reading must fail cleanly; a record that reads is
// written in the file format and reads back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/src/swarms/store.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = agent::swarms::swarm_record_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  auto again = agent::swarms::swarm_record_from_json(agent::swarms::swarm_record_to_json(*r));
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *r);
  (void)agent::swarms::build_swarm_view(*r);
  return 0;
}
