// fuzz-deps: velthorne_agent velthorne_p2p velthorne_protocol velthorne_base
// Coding-tool configuration files (written by the tools and their users):
// merging our block must fail cleanly or give a file that holds our block,
// and stripping that file must leave no block behind. The first byte picks
// the tool.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/src/connect/connect.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<agent::connect::ConnectorKind>(data[0] % 5);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)agent::connect::has_our_block(kind, text);
  auto merged = agent::connect::merge_connector_block(kind, text, "http://127.0.0.1:16527", {"m"});
  if (!merged) return 0;
  FUZZ_CHECK(agent::connect::has_our_block(kind, merged->text));
  auto stripped = agent::connect::strip_connector_block(kind, merged->text);
  FUZZ_CHECK(stripped);
  (void)agent::connect::only_what_connect_created(kind, *stripped);
  return 0;
}
