#pragma once
// The share-policy file the desktop owns for its provider agent: created
// before the first provider start, repaired when corrupt, read, saved and
// reset for the page, with the shared model list mirrored into the settings.
// The document and its reader and writer are the provider's (one copy).
//
// Thread-safe where noted: the file itself has no lock (every write is a
// rename); the settings mirror is updated under the settings lock.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/src/provider/share_policy.hpp"
#include "base/result.hpp"
#include "desktop/core/app_state.hpp"

namespace desktop {

// The first policy: the seed models (path-like names reduced to their file
// name), list mode when there are any, else everything; consent stamped now.
agent::provider::SharePolicy initial_share_policy(const std::vector<std::string>& seed_models);

// Makes sure a usable share-policy file exists and returns its path (also
// when creating or repairing it failed). A file that is not a valid document
// is copied byte for byte to share-policy.json.corrupt.bak and replaced by
// the share-nothing policy (`reset` is then set); a file that cannot be read
// for another reason is left untouched.
std::filesystem::path ensure_share_policy(const std::vector<std::string>& seed_models, std::atomic<bool>& reset,
                                          const LogLine& log);

// Command bodies.
Json read_share_policy_cmd(AppState& state);
base::Status<std::string> save_share_policy_cmd(AppState& state, const agent::provider::SharePolicy& policy);
base::Status<std::string> reset_share_policy_cmd(AppState& state);

// The policy's JSON document for replies (the file's key order).
Json share_policy_value(const agent::provider::SharePolicy& p);

}  // namespace desktop
