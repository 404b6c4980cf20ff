/*
 * Gives the desktop a usable share policy on disk and carries out the page's read, save and reset
 * of it. A read first goes through ensure_share_policy, which creates or repairs the file, and
 * parses it only afterwards, so a first launch and a broken document both end in a policy to show.
 * A save writes the file first and then mirrors the model list into the settings under their lock.
 * A reset is a save of the share-nothing policy.
 */
#include "desktop/core/share_files.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "agent/src/adapter/detect.hpp"
#include "base/atomic_file.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace sp = agent::provider;

sp::SharePolicy initial_share_policy(const std::vector<std::string>& seed_models) {
  sp::SharePolicy p;
  p.version = sp::kSharePolicyVersion;
  // The models form a set, so two seed paths that reduce to the same name give one entry.
  for (const auto& m : seed_models) p.models.insert(agent::model_name_from_path(m));
  p.mode = p.models.empty() ? sp::ShareMode::kAll : sp::ShareMode::kList;
  p.default_scope = sp::ShareScope::kGlobal;
  p.default_global_consent = now_ms();
  p.allow_remote_publish = true;
  return p;
}

fs::path ensure_share_policy(const std::vector<std::string>& seed_models, std::atomic<bool>& reset,
                             const LogLine& log) {
  const fs::path path = share_policy_path();
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symlink counts as present and is
  // not taken for a first launch.
  const bool exists = fs::exists(fs::symlink_status(path, ec)) && !ec;
  if (!exists) {
    if (auto d = ensure_data_dir(); !d) {
      log("velthorne: could not write initial share policy to " + path.string() + ": " + d.error());
      return path;
    }
    if (auto w = sp::share_policy_write_file(path, initial_share_policy(seed_models)); !w)
      log("velthorne: could not write initial share policy to " + path.string() + ": " + w.error().to_string());
    return path;
  }
  auto read = sp::share_policy_read_file(path);
  if (read) return path;
  if (read.error().kind != sp::SharePolicyError::Kind::kInvalidData) {
    log("velthorne: share-policy file " + path.string() + " temporarily unreadable (" + read.error().to_string() +
        ") \u2014 leaving it untouched");
    return path;
  }
  // Whatever the file holds (text or not) goes to the copy unchanged before
  // it is replaced: a broken document must not be lost with the repair.
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // If the file could not be opened, the copy is skipped; otherwise the truncating open below
    // would replace an earlier backup with an empty one.
    if (in && !in.bad()) {
      const fs::path bak = base::temp_path_replace_extension(path, "json.corrupt.bak");
      std::ofstream(bak, std::ios::binary | std::ios::trunc) << bytes.str();
    }
  }
  if (sp::share_policy_write_file(path, sp::share_nothing_policy())) {
    log("velthorne: share-policy file " + path.string() +
        " was corrupt \u2192 backed up to .corrupt.bak and reset to share-nothing");
    // Set only once the replacement is on disk. get_state swaps it back to false, so a single
    // state reply reports the reset.
    reset.store(true);
  }
  return path;
}

Json share_policy_value(const sp::SharePolicy& p) {
  return Json::parse(sp::share_policy_to_json(p));
}

Json read_share_policy_cmd(AppState& state) {
  const DesktopSettings s = state.settings_copy();
  const fs::path path = ensure_share_policy(s.shared_models, state.share_policy_reset, state.log);
  auto read = sp::share_policy_read_file(path);
  // The file may still be unreadable after a failed creation or repair; the page then gets
  // share-nothing instead of an error.
  return share_policy_value(read ? *read : sp::share_nothing_policy());
}

base::Status<std::string> save_share_policy_cmd(AppState& state, const sp::SharePolicy& policy) {
  VEL_CHECK(ensure_data_dir());
  // Returning here keeps the settings from mirroring a policy that was not written.
  if (auto w = sp::share_policy_write_file(share_policy_path(), policy); !w) return base::err(w.error().to_string());
  std::vector<std::string> models;
  // In other modes the mirror becomes empty, even if the policy still lists models.
  if (policy.mode == sp::ShareMode::kList) models.assign(policy.models.begin(), policy.models.end());  // sorted set
  std::lock_guard lock(state.settings_mu);
  if (state.settings.shared_models != models) {
    state.settings.shared_models = std::move(models);
    (void)save_settings_file(state.settings);
  }
  return {};
}

base::Status<std::string> reset_share_policy_cmd(AppState& state) {
  return save_share_policy_cmd(state, sp::share_nothing_policy());
}

}  // namespace desktop
