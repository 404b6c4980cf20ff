#pragma once
// The share policy: which models a provider shares, how far each reaches,
// and which may be published to the whole network. One JSON document, the
// share-policy file, read and written by the agent and the desktop
// application alike.
//
// Threading: a SharePolicySource is shared by the provider loop, the
// share-policy watcher, the pool workers and the announce round.
//   - policy_mu_ (reader-writer) guards the current policy; queries take it
//     shared, a refresh takes it exclusive only to swap the policy in;
//   - time_mu_ guards the last seen modification time;
//   - refresh_mu_ is held for a whole refresh, so concurrent refreshes run
//     one after the other; inside it time_mu_ and policy_mu_ are each taken
//     alone, never nested, and the file is read holding neither.
// The other functions are pure or touch only the file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace agent::provider {

enum class ShareScope : std::uint8_t { kDevice = 0, kPrivate = 1, kGlobal = 2, kUnknown = 3 };
// "device", "private", "global", "unknown".
std::string_view share_scope_text(ShareScope s);
// Never fails: any text other than the three exact names is kUnknown.
ShareScope share_scope_from_text(std::string_view text);
// device 2, private 1, unknown 1, global 0 (higher is stricter).
int share_scope_strictness(ShareScope s);

enum class ShareMode : std::uint8_t { kAll = 0, kList = 1 };
std::string_view share_mode_text(ShareMode m);

inline constexpr std::uint32_t kSharePolicyVersion = 3;

struct SharePolicy {
  std::uint32_t version = 1;
  ShareMode mode = ShareMode::kAll;
  std::set<std::string> models;                  // byte order, each once
  std::map<std::string, ShareScope> scopes;
  ShareScope default_scope = ShareScope::kGlobal;
  std::map<std::string, std::uint64_t> global_consent;  // ms since the epoch
  std::optional<std::uint64_t> default_global_consent;
  bool allow_remote_publish = true;
  bool operator==(const SharePolicy&) const = default;
};

// Failure to read or write the policy file.
struct SharePolicyError {
  enum class Kind { kNotFound, kInvalidData, kIo };
  Kind kind = Kind::kIo;
  std::string message;  // the display text (OS text, or the JSON reader's description)
  const std::string& to_string() const { return message; }
};

// File modification time (seconds and nanoseconds since the epoch).
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// ---- built-in policies ----
std::uint64_t share_policy_now_ms();  // 1 when the clock reads before the epoch
SharePolicy share_policy_default();   // all, global, consent stamped now
SharePolicy share_nothing_policy();   // list mode, no models
// The list policy of `--share-models`: names through model_name_from_path.
SharePolicy share_policy_from_models(const std::vector<std::string>& names);

// ---- document ----
// Parse, normalise model names and upgrade. Errors are kInvalidData.
base::Result<SharePolicy, SharePolicyError> share_policy_from_json(std::string_view text);
// Versions below 3: stamp pre-recorded consent (value 1) and set version 3.
void share_policy_upgrade(SharePolicy& p);
// The file format: eight members in field order, two-space pretty layout,
// no final newline.
std::string share_policy_to_json(const SharePolicy& p);

// ---- file ----
std::optional<FileTime> share_policy_modified_time(const std::filesystem::path& path);
base::Result<SharePolicy, SharePolicyError> share_policy_read_file(const std::filesystem::path& path);
// Sets one model's scope in the file (consent time for global, consent
// removed otherwise), writing "<stem>.json.tmp" and renaming it over the
// file. A missing file is an error and is not created.
base::Result<SharePolicy, SharePolicyError> share_policy_set_scope(const std::filesystem::path& path,
                                                                   std::string_view model, ShareScope scope,
                                                                   std::uint64_t consent_ms);

// ---- queries on a snapshot ----
bool share_policy_announces(const SharePolicy& p, std::string_view model);
// The model's scopes entry, else default_scope.
ShareScope share_policy_scope_in(const SharePolicy& p, std::string_view model);
// default_scope, replaced by each scopes value that is strictly stricter.
ShareScope share_policy_strictest_in(const SharePolicy& p);

class SharePolicySource {
 public:
  // A source that never changes (from --share-models or the default).
  static std::shared_ptr<SharePolicySource> fixed(SharePolicy policy);

  // True only when a changed file was read and its policy installed.
  bool refresh();
  SharePolicy snapshot() const;
  bool is_shared(std::string_view model) const;
  ShareScope scope_of(std::string_view model) const;
  ShareScope strictest_scope() const;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  friend std::shared_ptr<SharePolicySource> share_policy_load(const std::filesystem::path& path);
  SharePolicySource(std::optional<std::filesystem::path> path, SharePolicy policy,
                    std::optional<FileTime> seen)
      : path_(std::move(path)), policy_(std::move(policy)), last_seen_(seen) {}

  const std::optional<std::filesystem::path> path_;
  mutable std::shared_mutex policy_mu_;  // guards policy_
  SharePolicy policy_;
  std::mutex time_mu_;  // guards last_seen_
  std::optional<FileTime> last_seen_;
  std::mutex refresh_mu_;  // one refresh at a time
};

// The file-backed source of a policy file named on the command line. Never
// fails: a file that cannot be read, or does not exist, shares nothing until
// it is fixed or written (one line / WARN naming the path).
std::shared_ptr<SharePolicySource> share_policy_load(const std::filesystem::path& path);

inline bool share_policy_refresh(SharePolicySource& s) { return s.refresh(); }
inline SharePolicy share_policy_snapshot(const SharePolicySource& s) { return s.snapshot(); }
inline bool share_policy_is_shared(const SharePolicySource& s, std::string_view m) { return s.is_shared(m); }
inline ShareScope share_policy_scope_of(const SharePolicySource& s, std::string_view m) { return s.scope_of(m); }
inline ShareScope share_policy_strictest_scope(const SharePolicySource& s) { return s.strictest_scope(); }

}  // namespace agent::provider
