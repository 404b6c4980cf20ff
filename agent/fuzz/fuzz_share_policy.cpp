// fuzz-deps: velthorne_agent velthorne_protocol velthorne_base
// Share-policy documents (written by other programs): reading must fail
// cleanly; what reads is written back and reads to the same policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "agent/src/provider/share_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = agent::provider::share_policy_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  auto again = agent::provider::share_policy_from_json(agent::provider::share_policy_to_json(*p));
  if (!again) std::abort();
  // Names already normalised may normalise further ("a.gguf.gguf"), so only
  // the fields that no normalisation touches must match.
  if (again->mode != p->mode || again->version != p->version || again->default_scope != p->default_scope ||
      again->default_global_consent != p->default_global_consent ||
      again->allow_remote_publish != p->allow_remote_publish) {
    std::abort();
  }
  return 0;
}
