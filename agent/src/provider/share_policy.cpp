/*
 * Decides which models are shared and how far each one reaches, from a policy held in a JSON file
 * or fixed at start. Text is parsed into a raw form, model names are normalised, and older
 * versions are upgraded before anything queries the result. SharePolicySource keeps the current
 * policy for many threads, and refresh replaces it when the file's modification time differs from
 * the last one seen. Changes made through share_policy_set_scope go to the file alone and reach a
 * source at its next refresh. Going global needs both the scope and a recorded consent.
 */
#include "agent/src/provider/share_policy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "agent/src/adapter/detect.hpp"
#include "agent/src/provider/console.hpp"
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"

namespace agent::provider {

namespace json = base::json;

// An unrecognised scope is written back as "unknown", so its original wording does not survive a
// rewrite of the file.
std::string_view share_scope_text(ShareScope s) {
  switch (s) {
    case ShareScope::kDevice: return "device";
    case ShareScope::kPrivate: return "private";
    case ShareScope::kGlobal: return "global";
    case ShareScope::kUnknown: break;
  }
  return "unknown";
}

// The match is exact: "Global" becomes kUnknown. Since kUnknown is not kGlobal, a misspelt scope
// keeps a model from being announced instead of publishing it.
ShareScope share_scope_from_text(std::string_view t) {
  if (t == "device") return ShareScope::kDevice;
  if (t == "private") return ShareScope::kPrivate;
  if (t == "global") return ShareScope::kGlobal;
  return ShareScope::kUnknown;
}

// Used to compare scopes, because the enum's own values do not run in order of strictness.
// kUnknown ranks with kPrivate, so it outranks global but never device.
int share_scope_strictness(ShareScope s) {
  switch (s) {
    case ShareScope::kDevice: return 2;
    case ShareScope::kPrivate:
    case ShareScope::kUnknown: return 1;
    case ShareScope::kGlobal: return 0;
  }
  return 1;
}

std::string_view share_mode_text(ShareMode m) { return m == ShareMode::kAll ? "all" : "list"; }

std::uint64_t share_policy_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A negative second count would wrap to a huge unsigned value in the cast below. Otherwise
  // seconds and nanoseconds combine, for example 5 s and 250,000,000 ns to 5250.
  if (ts.tv_sec < 0) return 1;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

SharePolicy share_policy_default() {
  SharePolicy p;
  p.version = kSharePolicyVersion;
  p.mode = ShareMode::kAll;
  // The default scope is already global, but share_policy_announces also wants a consent time;
  // without this stamp no model would be announced.
  p.default_global_consent = share_policy_now_ms();
  return p;
}

SharePolicy share_nothing_policy() {
  SharePolicy p;
  p.version = kSharePolicyVersion;
  // List mode with an empty list matches no model, and with no consent recorded nothing is
  // announced either.
  p.mode = ShareMode::kList;
  return p;
}

SharePolicy share_policy_from_models(const std::vector<std::string>& names) {
  SharePolicy p;
  p.version = kSharePolicyVersion;
  p.mode = ShareMode::kList;
  // Names that normalise to the same text collapse into one entry, since models is a set.
  for (const auto& n : names) p.models.insert(model_name_from_path(n));
  p.default_global_consent = share_policy_now_ms();
  return p;
}

// ---- reading ----
namespace {

// null counts as absent: the member keeps its default.
template <typename F>
json::St unless_null(json::Reader& r, F&& read) {
  // Peeking leaves the value in place, so read still sees all of it when it is not null.
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  if (*k == json::Kind::kNull) return r.take_null();
  return read();
}

json::St read_scope(json::Reader& r, ShareScope& out) {
  std::string s;
  VEL_CHECK(json::read_string(r, s));
  // Any string is accepted here, so a scope name this build does not know does not make the whole
  // file unreadable.
  out = share_scope_from_text(s);
  return {};
}

json::St read_mode(json::Reader& r, ShareMode& out) {
  std::string s;
  VEL_CHECK(json::read_string(r, s));
  if (s == "all") {
    out = ShareMode::kAll;
  } else if (s == "list") {
    out = ShareMode::kList;
  } else {
    // Unlike a scope, an unknown mode fails the whole document. A source that is loading then
    // shares nothing, and one that is refreshing keeps the policy it has.
    return base::err(r.data_error("unknown variant `" + s + "`, expected `all` or `list`"));
  }
  return {};
}

// A JSON object as a map; a key given twice keeps its last value.
template <typename V, typename F>
json::St read_map(json::Reader& r, std::map<std::string, V>& out, F&& elem) {
  auto k = r.peek();
  if (!k) return base::err(std::move(k).error());
  if (*k != json::Kind::kObject) return base::err(r.invalid_type("a map"));
  VEL_CHECK(r.begin_object());
  out.clear();
  std::string key;
  for (;;) {
    auto step = r.next_key(key);
    if (!step) return base::err(std::move(step).error());
    if (*step == json::KeyStep::kEnd) return {};
    if (*step == json::KeyStep::kOtherKey) {
      VEL_CHECK(r.skip());
      continue;
    }
    r.push_key(key);
    V v{};
    VEL_CHECK(elem(r, v));
    r.pop_path();
    out.insert_or_assign(key, std::move(v));
  }
}

// Raw document as read, before normalisation.
struct RawPolicy {
  // Scalar members are read straight into p. The names wait in the fields below because the
  // handling of models depends on mode, which may come later in the text.
  SharePolicy p;
  std::vector<std::string> models;
  std::map<std::string, ShareScope> scopes;
  std::map<std::string, std::uint64_t> consent;
};

// Only mode must be present; the other members keep the defaults of SharePolicy when absent. A
// document without a version therefore counts as version 1 and goes through the upgrade.
const json::StructSpec<RawPolicy>& policy_spec() {
  using json::Presence;
  // Built on the first call and reused afterwards; initialisation of a function-local static is
  // thread-safe.
  static const json::StructSpec<RawPolicy> spec{
      "SharePolicy",
      {
          {"version", Presence::kOptional,
           [](json::Reader& r, RawPolicy& o) { return unless_null(r, [&] { return json::read_u32(r, o.p.version); }); }},
          {"mode", Presence::kRequired, [](json::Reader& r, RawPolicy& o) { return read_mode(r, o.p.mode); }},
          {"models", Presence::kOptional,
           [](json::Reader& r, RawPolicy& o) {
             return unless_null(r, [&] { return json::read_seq(r, o.models, json::read_string); });
           }},
          {"scopes", Presence::kOptional,
           [](json::Reader& r, RawPolicy& o) { return unless_null(r, [&] { return read_map(r, o.scopes, read_scope); }); }},
          {"default_scope", Presence::kOptional,
           [](json::Reader& r, RawPolicy& o) {
             return unless_null(r, [&] { return read_scope(r, o.p.default_scope); });
           }},
          {"global_consent", Presence::kOptional,
           [](json::Reader& r, RawPolicy& o) {
             return unless_null(r, [&] { return read_map(r, o.consent, json::read_u64); });
           }},
          {"default_global_consent", Presence::kOptional,
           [](json::Reader& r, RawPolicy& o) {
             return json::read_opt(r, o.p.default_global_consent, json::read_u64);
           }},
          {"allow_remote_publish", Presence::kOptional,
           [](json::Reader& r, RawPolicy& o) {
             return unless_null(r, [&] { return json::read_bool(r, o.p.allow_remote_publish); });
           }},
      }};
  return spec;
}

}  // namespace

void share_policy_upgrade(SharePolicy& p) {
  // From the current version on, a missing consent is meaningful and must stay missing, so such
  // documents are left untouched. This also makes a second call harmless.
  if (p.version >= kSharePolicyVersion) return;
  // An empty list shares nothing, so there is no earlier sharing to carry over as consent. Only a
  // global default that really reached some model is stamped.
  if (!p.default_global_consent && p.default_scope == ShareScope::kGlobal &&
      (p.mode == ShareMode::kAll || !p.models.empty())) {
    p.default_global_consent = 1;
  }
  for (const auto& [name, scope] : p.scopes) {
    if (scope != ShareScope::kGlobal || name.empty()) continue;
    // Names outside the list get no consent. With version 2, list mode, models {a} and both a and
    // b scoped global, a is stamped with 1 and b is not, so adding b to the list later does not
    // publish it.
    if (p.mode == ShareMode::kList && !p.models.count(name)) continue;
    p.global_consent.emplace(name, 1);  // keeps an existing entry
  }
  p.version = kSharePolicyVersion;
}

base::Result<SharePolicy, SharePolicyError> share_policy_from_json(std::string_view text) {
  auto raw = json::struct_from_json(text, policy_spec());
  if (!raw) return base::err(SharePolicyError{SharePolicyError::Kind::kInvalidData, raw.error().to_string()});
  SharePolicy p = std::move(raw->p);
  // In list mode the names must have the normalised form that lookups compare against. In all mode
  // the queries here do not consult the list, so its names are kept as written.
  if (p.mode == ShareMode::kList) {
    for (const auto& m : raw->models) p.models.insert(model_name_from_path(m));
  } else {
    p.models.insert(raw->models.begin(), raw->models.end());
  }
  // Raw keys are visited in their own byte order; the last one to land on a
  // normalised name wins.
  for (const auto& [k, v] : raw->scopes) p.scopes.insert_or_assign(model_name_from_path(k), v);
  for (const auto& [k, v] : raw->consent) p.global_consent.insert_or_assign(model_name_from_path(k), v);
  // Must follow the normalisation, because the upgrade looks up scope names in models.
  share_policy_upgrade(p);
  return p;
}

// ---- writing ----

std::string share_policy_to_json(const SharePolicy& p) {
  // Sets and maps are walked in byte order, so equal policies give identical text. Empty
  // containers are written as [] or {} on one line, the others with one element per line.
  std::string s = "{\n";
  s += "  \"version\": " + std::to_string(p.version) + ",\n";
  s += "  \"mode\": ";
  json::write_string(s, share_mode_text(p.mode));
  s += ",\n  \"models\": ";
  if (p.models.empty()) {
    s += "[]";
  } else {
    s += "[";
    bool first = true;
    for (const auto& m : p.models) {
      // The comma goes in front of each element but the first, so none is left trailing.
      s += first ? "\n    " : ",\n    ";
      first = false;
      json::write_string(s, m);
    }
    s += "\n  ]";
  }
  s += ",\n  \"scopes\": ";
  if (p.scopes.empty()) {
    s += "{}";
  } else {
    s += "{";
    bool first = true;
    for (const auto& [k, v] : p.scopes) {
      s += first ? "\n    " : ",\n    ";
      first = false;
      json::write_string(s, k);
      s += ": ";
      json::write_string(s, share_scope_text(v));
    }
    s += "\n  }";
  }
  s += ",\n  \"default_scope\": ";
  json::write_string(s, share_scope_text(p.default_scope));
  s += ",\n  \"global_consent\": ";
  if (p.global_consent.empty()) {
    s += "{}";
  } else {
    s += "{";
    bool first = true;
    for (const auto& [k, v] : p.global_consent) {
      s += first ? "\n    " : ",\n    ";
      first = false;
      json::write_string(s, k);
      s += ": " + std::to_string(v);
    }
    s += "\n  }";
  }
  s += ",\n  \"default_global_consent\": ";
  // An absent consent is written as null, which keeps it distinct from a recorded time.
  s += p.default_global_consent ? std::to_string(*p.default_global_consent) : "null";
  s += ",\n  \"allow_remote_publish\": ";
  s += p.allow_remote_publish ? "true" : "false";
  s += "\n}";
  return s;
}

// ---- file ----

std::optional<FileTime> share_policy_modified_time(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure gives nullopt, not just a missing file. It compares unequal to every real
  // time, so refresh notices both the removal and the return of a file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

namespace {

SharePolicyError io_error(int err) {
  // A missing file is told apart from other failures because loading and refreshing report it
  // differently.
  return SharePolicyError{err == ENOENT ? SharePolicyError::Kind::kNotFound : SharePolicyError::Kind::kIo,
                          base::os_error_text(err)};
}

base::Result<std::string, SharePolicyError> read_whole(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::err(io_error(errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short read means end of file or an error; ferror below tells which.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  std::fclose(f);
  // If the stream failed without setting errno, EIO stands in, so the error never carries the code
  // for success.
  if (failed) return base::err(io_error(err ? err : EIO));
  return data;
}

void say(const std::string& line) { say_to_stderr(line); }

}  // namespace

base::Result<SharePolicy, SharePolicyError> share_policy_read_file(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return base::err(std::move(text).error());
  return share_policy_from_json(*text);
}

base::Result<SharePolicy, SharePolicyError> share_policy_set_scope(const std::filesystem::path& path,
                                                                   std::string_view model, ShareScope scope,
                                                                   std::uint64_t consent_ms) {
  // Starts from the file and not from a source's snapshot, so edits made by the desktop
  // application since the last refresh are kept. A file that cannot be parsed is returned as an
  // error and is not overwritten.
  auto read = share_policy_read_file(path);
  if (!read) return base::err(std::move(read).error());
  SharePolicy p = std::move(*read);
  const std::string key = model_name_from_path(model);
  p.scopes.insert_or_assign(key, scope);
  if (scope == ShareScope::kGlobal) {
    p.global_consent.insert_or_assign(key, consent_ms);
  } else {
    // Leaving global withdraws the consent, so a later return to global needs a new time and
    // cannot reuse the old one.
    p.global_consent.erase(key);
  }
  base::AtomicWriteOptions opts;
  opts.temp = base::temp_path_replace_extension(path, "json.tmp");
  opts.create_parent = true;
  const std::string text = share_policy_to_json(p);
  // The rename swaps the file in one step, so a reader sees either the old document or the new
  // one, never half of it.
  auto w = base::write_file_atomic(path, base::as_bytes(text), opts);
  if (!w) return base::err(SharePolicyError{SharePolicyError::Kind::kIo, w.error().to_string()});
  return p;
}

// ---- queries ----

bool share_policy_announces(const SharePolicy& p, std::string_view model) {
  if (model.empty()) return false;
  const std::string name(model);
  if (p.mode == ShareMode::kList && !p.models.count(name)) return false;
  auto it = p.scopes.find(name);
  const ShareScope effective = it != p.scopes.end() ? it->second : p.default_scope;
  if (effective != ShareScope::kGlobal) return false;
  // A model with its own entry needs its own consent; the default one does not cover it. With a
  // default consent set and a scoped global without consent, a is refused, while b, which has no
  // entry, passes if the default scope is global.
  if (it != p.scopes.end()) return p.global_consent.count(name) > 0;
  return p.default_global_consent.has_value();
}

std::shared_ptr<SharePolicySource> SharePolicySource::fixed(SharePolicy policy) {
  // The constructor is private, so make_shared could not call it. Without a path, refresh returns
  // at once.
  return std::shared_ptr<SharePolicySource>(new SharePolicySource(std::nullopt, std::move(policy), std::nullopt));
}

std::shared_ptr<SharePolicySource> share_policy_load(const std::filesystem::path& path) {
  // Taken before the read: if the file changes in between, the stored time is the older one and
  // the next refresh reads again. In the opposite order that change could be missed.
  const auto seen = share_policy_modified_time(path);
  auto read = share_policy_read_file(path);
  SharePolicy policy;
  if (read) {
    policy = std::move(*read);
  } else if (read.error().kind == SharePolicyError::Kind::kNotFound) {
    // A file named on the command line that is missing is most likely a
    // mistyped path: share nothing rather than everything with everyone.
    base::logger("velthorne_agent::provider")
        ->warn("share-policy file {} not found — sharing NOTHING until it is written (fail-closed)",
               path.string());
    policy = share_nothing_policy();
  } else {
    say("share-policy file " + path.string() + " unreadable (" + read.error().to_string() +
        ") — sharing NOTHING until it is fixed (fail-closed)");
    policy = share_nothing_policy();
  }
  // For a missing file seen is empty, so the file's first appearance counts as a change and the
  // next refresh loads it.
  return std::shared_ptr<SharePolicySource>(new SharePolicySource(path, std::move(policy), seen));
}

bool SharePolicySource::refresh() {
  if (!path_) return false;
  std::lock_guard<std::mutex> one_refresh(refresh_mu_);
  // Read before the content for the same reason as in share_policy_load.
  const auto now_time = share_policy_modified_time(*path_);
  {
    std::lock_guard<std::mutex> t(time_mu_);
    // Two empty times are also equal, so a file that stays missing is reported once and not on
    // each refresh.
    if (now_time == last_seen_) return false;
  }
  auto read = share_policy_read_file(*path_);
  if (read) {
    {
      // The inner block releases policy_mu_ before time_mu_ is taken, which keeps the two from
      // nesting. The file was parsed beforehand, so queries wait only for the move.
      std::unique_lock<std::shared_mutex> w(policy_mu_);
      policy_ = std::move(*read);
    }
    std::lock_guard<std::mutex> t(time_mu_);
    last_seen_ = now_time;
    return true;
  }
  {
    // Stored either way, so one broken version is read (and reported) once.
    std::lock_guard<std::mutex> t(time_mu_);
    last_seen_ = now_time;
  }
  // A file that vanishes or breaks while running leaves the last good policy in force, whereas the
  // same failure at load time shares nothing.
  if (read.error().kind == SharePolicyError::Kind::kNotFound) {
    say("share-policy file " + path_->string() + " removed — keeping the last policy");
  } else {
    say("share-policy file " + path_->string() + " unreadable (" + read.error().to_string() +
        ") — keeping the last policy");
  }
  return false;
}

SharePolicy SharePolicySource::snapshot() const {
  // Returns a copy, so the caller can ask several questions of one consistent policy while a
  // refresh goes on.
  std::shared_lock<std::shared_mutex> r(policy_mu_);
  return policy_;
}

bool SharePolicySource::is_shared(std::string_view model) const {
  if (model.empty()) return false;
  std::shared_lock<std::shared_mutex> r(policy_mu_);
  // Scope plays no part here: a model limited to the device still counts as shared, and callers
  // must ask scope_of for its reach.
  if (policy_.mode == ShareMode::kAll) return true;
  return policy_.models.count(std::string(model)) > 0;
}

ShareScope share_policy_scope_in(const SharePolicy& p, std::string_view model) {
  auto it = p.scopes.find(std::string(model));
  return it != p.scopes.end() ? it->second : p.default_scope;
}

ShareScope share_policy_strictest_in(const SharePolicy& p) {
  ShareScope s = p.default_scope;
  for (const auto& [name, scope] : p.scopes) {
    // All entries count, including those for names outside the list. With a global default (0),
    // one private entry (1) and one device entry (2), the result is device; on a tie the earlier
    // scope stays.
    if (share_scope_strictness(scope) > share_scope_strictness(s)) s = scope;
  }
  return s;
}

ShareScope SharePolicySource::scope_of(std::string_view model) const {
  // Held across the lookup, because the helper works on policy_ itself and not on a copy.
  std::shared_lock<std::shared_mutex> r(policy_mu_);
  return share_policy_scope_in(policy_, model);
}

ShareScope SharePolicySource::strictest_scope() const {
  std::shared_lock<std::shared_mutex> r(policy_mu_);
  return share_policy_strictest_in(policy_);
}

}  // namespace agent::provider
