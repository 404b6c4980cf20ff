// Share policy: the document in both forms, broken files, normalisation,
// upgrade, the file-backed source (load, refresh), set_scope and the queries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "agent/src/provider/share_policy.hpp"
#include "base/log.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

// Owns one fresh directory for the length of a test. The tests here that use it declare it first,
// so it is destroyed last, after the policy sources that read files inside it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/share-policy-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal. The path member copies the text before the array goes out of scope.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& p, std::string_view text) {
  // Binary mode keeps the bytes exactly as given, and trunc drops older, longer content. The
  // stream closes when the function returns, so a reader called afterwards sees the full text.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream buffer iterators take raw characters and do not skip white space, so the result can be
  // compared byte for byte. A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Writes and moves the modification time on, so a refresh sees a change even
// on a file system with coarse timestamps.
void rewrite(const fs::path& p, std::string_view text) {
  // The old stamp has to be taken before the write, because the write replaces it.
  const auto before = share_policy_modified_time(p);
  write(p, text);
  // The stamp is pushed only when the file existed before and the write landed on the same stamp:
  // two writes both stamped T leave the file at T plus one second. A file that is new here has no
  // old stamp to differ from.
  if (before && share_policy_modified_time(p) == before) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
  }
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failure the caller goes on with a default policy, so its later checks
// may fail too.
SharePolicy parse_ok(std::string_view text) {
  auto r = share_policy_from_json(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : SharePolicy{};
}

// A document without a version is read as version 1 and then upgraded, and the upgrade is what
// supplies the default consent of 1 here.
TEST(SharePolicyDocument, ModeOnlyUpgradesToConsentedAll) {
  const SharePolicy p = parse_ok(R"({"mode":"all"})");
  EXPECT_EQ(p.version, 3u);
  EXPECT_EQ(p.mode, ShareMode::kAll);
  EXPECT_EQ(p.default_scope, ShareScope::kGlobal);
  EXPECT_EQ(p.default_global_consent, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(p.allow_remote_publish);
  // The name has no scope entry, so it takes the default scope, global, together with the default
  // consent, 1. An empty name is refused even in all mode.
  EXPECT_TRUE(share_policy_announces(p, "anything"));
  EXPECT_FALSE(share_policy_announces(p, ""));
}

TEST(SharePolicyDocument, ObjectAndArrayFormsAgree) {
  // The unknown member `extra` is skipped, not rejected. The models are given as b, a and compared
  // as a set, so their order in the document has no effect.
  const SharePolicy obj = parse_ok(
      R"({"version":3,"mode":"list","models":["b","a"],"scopes":{"a":"private"},"default_scope":"device",)"
      R"("global_consent":{"b":5},"default_global_consent":7,"allow_remote_publish":false,"extra":{"x":[1]}})");
  // The array form goes by position: version, mode, models, scopes, default scope, global consent,
  // default consent, remote publish. A new member would have to go at the end to keep existing
  // arrays readable.
  const SharePolicy arr =
      parse_ok(R"([3,"list",["b","a"],{"a":"private"},"device",{"b":5},7,false])");
  EXPECT_EQ(obj, arr);
  EXPECT_EQ(obj.models, (std::set<std::string>{"a", "b"}));
  EXPECT_FALSE(obj.allow_remote_publish);
  // Later positions may be left off.
  const SharePolicy short_arr = parse_ok(R"([3,"all"])");
  EXPECT_EQ(short_arr.default_scope, ShareScope::kGlobal);
  // This document already says version 3, so no upgrade runs and the absent consent stays absent.
  // The mode-only object above gets 1 in the same place.
  EXPECT_FALSE(short_arr.default_global_consent.has_value());
}

TEST(SharePolicyDocument, NullMembersAreAbsent) {
  const SharePolicy p = parse_ok(
      R"({"version":null,"mode":"all","models":null,"scopes":null,"default_scope":null,)"
      R"("global_consent":null,"default_global_consent":null,"allow_remote_publish":null})");
  EXPECT_EQ(p.version, 3u);  // read as 1, then upgraded
  EXPECT_EQ(p.default_global_consent, std::optional<std::uint64_t>(1));
}

// Any rejected document must come back as invalid data with a message that carries a position,
// whether the JSON itself is malformed or only its content is wrong.
TEST(SharePolicyDocument, BrokenDocuments) {
  struct Case {
    const char* text;
    const char* contains;
  };
  // An empty `contains` matches any message, because find returns 0 for an empty string; those
  // rows check only the kind and the position. The array form needs at least version and mode, so
  // one element is too short, and a ninth element is one too many.
  const std::vector<Case> cases = {
      {"{", ""},
      {"", ""},
      {R"({"version":3})", "missing field `mode`"},
      {R"({"mode":"all","mode":"list"})", "duplicate field `mode`"},
      {R"({"mode":"some"})", "`all` or `list`"},
      {R"({"mode":"all","default_scope":3})", "invalid type"},
      {R"({"mode":"all","scopes":{"a":true}})", "invalid type"},
      {R"({"mode":"all","scopes":["a"]})", "invalid type"},
      {R"({"mode":"all","version":-1})", ""},
      {R"({"mode":"all","allow_remote_publish":"yes"})", "invalid type"},
      {R"({"mode":"all"} x)", "trailing characters"},
      {R"([3])", "invalid length"},
      {R"([])", "invalid length"},
      {R"("all")", "invalid type"},
      {R"([3,"all",[],{},"global",{},null,true,1])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = share_policy_from_json(c.text);
    // ASSERT stops the loop here, since error() must not be read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, SharePolicyError::Kind::kInvalidData);
    EXPECT_NE(r.error().message.find(c.contains), std::string::npos) << c.text << " -> " << r.error().message;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
}

TEST(SharePolicyDocument, ScopeTextsAndStrictness) {
  // An unrecognised scope text does not fail the document; it becomes kUnknown. Writing the policy
  // back gives "unknown", so the original word is lost.
  const SharePolicy p = parse_ok(R"({"version":3,"mode":"all","scopes":{"a":"public","b":"Global","c":"global"}})");
  EXPECT_EQ(p.scopes.at("a"), ShareScope::kUnknown);
  EXPECT_EQ(p.scopes.at("b"), ShareScope::kUnknown);  // case-sensitive
  EXPECT_EQ(p.scopes.at("c"), ShareScope::kGlobal);
  EXPECT_NE(share_policy_to_json(p).find("\"a\": \"unknown\""), std::string::npos);
  // The default scope is global when left out, and unknown counts as stricter than global, so a
  // single unrecognised entry decides the result.
  auto src = SharePolicySource::fixed(parse_ok(R"({"version":3,"mode":"all","scopes":{"x":"public"}})"));
  EXPECT_EQ(src->strictest_scope(), ShareScope::kUnknown);
  // Device is stricter than private, and private ranks level with unknown. From loosest to
  // strictest the order is global, then private and unknown together, then device.
  src = SharePolicySource::fixed(
      parse_ok(R"({"version":3,"mode":"all","scopes":{"x":"private","y":"device","z":"public"}})"));
  EXPECT_EQ(src->strictest_scope(), ShareScope::kDevice);
  src = SharePolicySource::fixed(parse_ok(R"({"version":3,"mode":"all","default_scope":"private","scopes":{"z":"public"}})"));
  EXPECT_EQ(src->strictest_scope(), ShareScope::kPrivate);  // equal strictness does not replace
}

TEST(SharePolicyDocument, ModelNamesAreNormalised) {
  // Normalising drops the directory part, with either slash, and a .gguf ending in either case
  // shown. "/m/a.gguf" and "a" therefore merge into one entry, while "qwen3:1.7b" has nothing to
  // drop. The case of the name itself is kept, as in Foo.
  const SharePolicy p = parse_ok(
      R"({"version":3,"mode":"list","models":["/m/a.gguf","a","qwen3:1.7b"],)"
      R"("scopes":{"/home/u/models/Foo.GGUF":"private","~/m/bar.gguf":"device","C:\\m\\baz.gguf":"global","qwen3:1.7b":"global"},)"
      R"("global_consent":{"/x/Foo.gguf":9}})");
  EXPECT_EQ(p.models, (std::set<std::string>{"a", "qwen3:1.7b"}));
  EXPECT_EQ(p.scopes.at("Foo"), ShareScope::kPrivate);
  EXPECT_EQ(p.scopes.at("bar"), ShareScope::kDevice);
  EXPECT_EQ(p.scopes.at("baz"), ShareScope::kGlobal);
  EXPECT_EQ(p.scopes.at("qwen3:1.7b"), ShareScope::kGlobal);
  EXPECT_EQ(p.global_consent.at("Foo"), 9u);
  // Two keys that normalise alike: the later raw key wins.
  const SharePolicy q = parse_ok(R"({"version":3,"mode":"all","scopes":{"/b/m.gguf":"device","/a/m.gguf":"private"}})");
  // Both keys become "m". Raw keys are taken in sorted order, not document order, so "/b/m.gguf"
  // is applied last and device stays.
  EXPECT_EQ(q.scopes.at("m"), ShareScope::kDevice);  // "/b/..." sorts after "/a/..."
  // All mode keeps `models` as written.
  const SharePolicy r = parse_ok(R"({"version":3,"mode":"all","models":["/m/a.gguf"]})");
  // The list does not decide what is shared in all mode, so its entries are left alone, directory
  // and ending included.
  EXPECT_EQ(r.models, (std::set<std::string>{"/m/a.gguf"}));
}

TEST(SharePolicyDocument, Upgrade) {
  // v2 list mode with no models: no default consent.
  SharePolicy p = parse_ok(R"({"version":2,"mode":"list","default_scope":"global"})");
  // A list with no models shared nothing before the upgrade, so there is no earlier sharing for a
  // consent to stand for.
  EXPECT_FALSE(p.default_global_consent.has_value());
  EXPECT_EQ(p.version, 3u);
  // v2 all mode with a global scope entry: consent 1 for it.
  p = parse_ok(R"({"version":2,"mode":"all","scopes":{"a":"global","b":"private","":"global"}})");
  // Only "a" gets a consent: "b" is private, and the entry with the empty name is passed over.
  EXPECT_EQ(p.global_consent, (std::map<std::string, std::uint64_t>{{"a", 1}}));
  // v2 list mode: only listed models get consent; an existing entry is kept.
  p = parse_ok(
      R"({"version":1,"mode":"list","models":["a"],"scopes":{"a":"global","c":"global"},"global_consent":{"a":44}})");
  // "c" is global but not in the list, so it gets no consent. "a" keeps 44 and is not reset to 1.
  EXPECT_EQ(p.global_consent, (std::map<std::string, std::uint64_t>{{"a", 44}}));
  // Unlike the first case, the list is not empty here, so the default consent is set.
  EXPECT_EQ(p.default_global_consent, std::optional<std::uint64_t>(1));
  // v3 passes unchanged.
  p = parse_ok(R"({"version":3,"mode":"all","scopes":{"a":"global"}})");
  // A version 3 document with a global entry and no consent is a valid state meaning not
  // announced. Filling in a consent here would announce a model nobody agreed to.
  EXPECT_TRUE(p.global_consent.empty());
  EXPECT_FALSE(p.default_global_consent.has_value());
}

TEST(SharePolicyDocument, AnnounceRule) {
  // Three conditions must hold together: the model is shared, its scope is global, and it has a
  // consent. A model with its own global entry does not fall back on the default consent, so "a"
  // fails although the default is 5. "c" has a consent of 1 but is private, and "d" has no entries
  // and takes both defaults.
  const SharePolicy p = parse_ok(
      R"({"version":3,"mode":"list","models":["a","b","c","d"],"scopes":{"a":"global","b":"global","c":"private"},)"
      R"("global_consent":{"b":1,"c":1},"default_global_consent":5})");
  EXPECT_FALSE(share_policy_announces(p, "a"));  // global entry without its own consent
  EXPECT_TRUE(share_policy_announces(p, "b"));
  EXPECT_FALSE(share_policy_announces(p, "c"));  // not global
  EXPECT_TRUE(share_policy_announces(p, "d"));   // default scope with default consent
  EXPECT_FALSE(share_policy_announces(p, "e"));  // not listed
  EXPECT_FALSE(share_policy_announces(share_nothing_policy(), "a"));
}

TEST(SharePolicyDocument, PrettyFileFormat) {
  // Built by hand and not parsed, so the expected text depends on the writer alone.
  SharePolicy p;
  p.version = 3;
  p.mode = ShareMode::kList;
  p.models = {"a", "q\"x"};
  p.scopes = {{"a", ShareScope::kPrivate}};
  p.default_scope = ShareScope::kGlobal;
  p.global_consent = {{"b", 12}, {"c", 13}};
  const std::string expected =
      "{\n"
      "  \"version\": 3,\n"
      "  \"mode\": \"list\",\n"
      "  \"models\": [\n"
      "    \"a\",\n"
      "    \"q\\\"x\"\n"
      "  ],\n"
      "  \"scopes\": {\n"
      "    \"a\": \"private\"\n"
      "  },\n"
      "  \"default_scope\": \"global\",\n"
      "  \"global_consent\": {\n"
      "    \"b\": 12,\n"
      "    \"c\": 13\n"
      "  },\n"
      "  \"default_global_consent\": null,\n"
      "  \"allow_remote_publish\": true\n"
      "}";
  // The comparison is exact, so member order, the two-space indent and the missing final newline
  // are all part of the format. An absent default consent is written as null, not left out.
  EXPECT_EQ(share_policy_to_json(p), expected);
  // Empty lists and maps stay on one line as [] and {}.
  EXPECT_EQ(share_policy_to_json(share_nothing_policy()),
            "{\n  \"version\": 3,\n  \"mode\": \"list\",\n  \"models\": [],\n  \"scopes\": {},\n"
            "  \"default_scope\": \"global\",\n  \"global_consent\": {},\n  \"default_global_consent\": null,\n"
            "  \"allow_remote_publish\": true\n}");
  // The text parses back to an equal policy, which also shows that the escaped quote survives.
  // Version 3 matters here: an older one would be changed by the upgrade while reading.
  EXPECT_EQ(parse_ok(expected), p);
}

TEST(SharePolicyDocument, BuiltIns) {
  const SharePolicy d = share_policy_default();
  EXPECT_EQ(d.mode, ShareMode::kAll);
  ASSERT_TRUE(d.default_global_consent.has_value());
  // The bound shows that the built-in default carries a real value of its own and not the 1 that
  // the upgrade hands out.
  EXPECT_GT(*d.default_global_consent, 1'600'000'000'000u);
  // Names passed in code go through the same normalising as names read from a document.
  const SharePolicy l = share_policy_from_models({"/x/y/Model.gguf", "qwen3:1.7b"});
  EXPECT_EQ(l.mode, ShareMode::kList);
  EXPECT_EQ(l.models, (std::set<std::string>{"Model", "qwen3:1.7b"}));
  EXPECT_TRUE(l.default_global_consent.has_value());
  auto src = SharePolicySource::fixed(l);
  EXPECT_TRUE(src->is_shared("Model"));
  EXPECT_FALSE(src->is_shared("other"));
  EXPECT_FALSE(src->is_shared(""));
  // A fixed source has no file behind it, so a refresh has nothing to install.
  EXPECT_FALSE(src->refresh());
}

// ---- the file-backed source ----

TEST(SharePolicySource, MissingNamedFileSharesNothingUntilWritten) {
  TempDir dir;
  const fs::path file = dir.path() / "share-policy.json";
  // The sink sits on the shared logger only during the load. It must come off again, or later log
  // lines from other tests would still reach it; pop_back removes the right one because it was the
  // last added.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto log = base::logger("velthorne_agent::provider");
  log->sinks().push_back(sink);
  auto src = share_policy_load(file);
  log->sinks().pop_back();
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[warning]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("share-policy file " + file.string() + " not found"), std::string::npos) << lines[0];
  // A named file that does not exist is a warning, not an error: the caller still gets a usable
  // source, one that shares nothing.
  EXPECT_EQ(src->snapshot(), share_nothing_policy());
  EXPECT_FALSE(src->is_shared("llama3"));
  EXPECT_FALSE(fs::exists(file));  // not created
  EXPECT_FALSE(src->refresh());    // still none
  write(file, R"({"mode":"all"})");
  EXPECT_TRUE(src->refresh());  // none -> some is a change
  EXPECT_TRUE(src->is_shared("llama3"));
  EXPECT_FALSE(src->refresh());
}

TEST(SharePolicySource, InvalidFileAtStartFailsClosedAndFixingInstalls) {
  TempDir dir;
  const fs::path file = dir.path() / "p.json";
  write(file, "{not json");
  // The capture covers only the load, and it must be ended by reading it before another one can
  // start.
  testing::internal::CaptureStderr();
  auto src = share_policy_load(file);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("velthorne-agent: share-policy file " + file.string() + " unreadable (", 0), 0u) << err;
  EXPECT_NE(err.find(") — sharing NOTHING until it is fixed (fail-closed)\n"), std::string::npos) << err;
  EXPECT_FALSE(src->is_shared("a"));
  // Checks announcing as well as local sharing, because the fail-closed policy has to block both.
  EXPECT_FALSE(share_policy_announces(src->snapshot(), "a"));
  // The stamp has to differ from the one the source saw on the broken file, or the refresh would
  // take the repaired file for the same one.
  rewrite(file, R"({"version":3,"mode":"list","models":["a"]})");
  EXPECT_TRUE(src->refresh());
  EXPECT_TRUE(src->is_shared("a"));
}

TEST(SharePolicySource, DeletedOrBrokenWhileRunningKeepsTheLastPolicy) {
  TempDir dir;
  const fs::path file = dir.path() / "p.json";
  write(file, R"({"version":3,"mode":"list","models":["a"]})");
  auto src = share_policy_load(file);
  EXPECT_TRUE(src->is_shared("a"));

  // Removing the file must not widen or withdraw what is shared: the refresh reports no change,
  // says so on stderr, and "a" stays shared.
  fs::remove(file);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(src->refresh());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "velthorne-agent: share-policy file " + file.string() + " removed — keeping the last policy\n");
  EXPECT_TRUE(src->is_shared("a"));

  // A plain write is enough, since the source last saw no file at all and a file appearing is
  // itself a change.
  write(file, R"({"version":3})");  // no mode
  testing::internal::CaptureStderr();
  EXPECT_FALSE(src->refresh());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unreadable (missing field `mode`"), std::string::npos) << err;
  EXPECT_NE(err.find(") — keeping the last policy\n"), std::string::npos) << err;
  EXPECT_TRUE(src->is_shared("a"));
  // The same broken file is not read again.
  testing::internal::CaptureStderr();
  // The stamp of a file that failed to parse is remembered too, so a periodic refresh prints one
  // message per edit and not one per call.
  EXPECT_FALSE(src->refresh());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  rewrite(file, R"({"version":3,"mode":"list","models":["b"]})");
  EXPECT_TRUE(src->refresh());
  EXPECT_FALSE(src->is_shared("a"));
  EXPECT_TRUE(src->is_shared("b"));
}

TEST(SharePolicySource, ScopeQueries) {
  TempDir dir;
  const fs::path file = dir.path() / "p.json";
  // Two models have their own scope and all others take the default, global.
  write(file, R"({"version":3,"mode":"all","scopes":{"dev":"device","priv":"private"},"default_scope":"global"})");
  auto src = share_policy_load(file);
  EXPECT_EQ(src->scope_of("dev"), ShareScope::kDevice);
  EXPECT_EQ(src->scope_of("priv"), ShareScope::kPrivate);
  EXPECT_EQ(src->scope_of("other"), ShareScope::kGlobal);
  EXPECT_EQ(src->scope_of("/x/dev.gguf"), ShareScope::kGlobal);  // queries take the name as given
  // One device entry is enough to set the strictest scope for the whole policy, over both private
  // and the global default.
  EXPECT_EQ(src->strictest_scope(), ShareScope::kDevice);
}

TEST(SharePolicySetScope, WritesThroughTempFileAndRename) {
  TempDir dir;
  const fs::path file = dir.path() / "share-policy.json";
  // The file starts as version 2 with no consent. Loading upgrades the policy in memory, and the
  // first set_scope below is what puts version 3 on disk.
  write(file, R"({"version":2,"mode":"all","scopes":{"a":"global"}})");
  auto src = share_policy_load(file);

  // The file is read and upgraded, the name is normalised to "B", and the scope and the consent
  // value 100 are stored before the result is written. The source created above takes no part in
  // this.
  auto w = share_policy_set_scope(file, "/models/B.gguf", ShareScope::kGlobal, 100);
  ASSERT_TRUE(w.has_value()) << w.error().message;
  EXPECT_EQ(w->version, 3u);
  EXPECT_EQ(w->scopes.at("B"), ShareScope::kGlobal);
  EXPECT_EQ(w->global_consent.at("B"), 100u);
  EXPECT_EQ(w->global_consent.at("a"), 1u);  // from the upgrade
  // A temporary file left behind would mean that the rename did not happen.
  EXPECT_FALSE(fs::exists(dir.path() / "share-policy.json.tmp"));
  // The returned policy is exactly what is on disk, so a caller can use it without reading the
  // file again.
  EXPECT_EQ(read(file), share_policy_to_json(*w));
  EXPECT_NE(read(file).back(), '\n');

  // Setting global again replaces the consent: 100 becomes 200.
  w = share_policy_set_scope(file, "B", ShareScope::kGlobal, 200);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->global_consent.at("B"), 200u);
  // Leaving global erases the consent, so 300 is stored nowhere and an old agreement cannot come
  // back to life if the scope later returns to global.
  w = share_policy_set_scope(file, "B", ShareScope::kPrivate, 300);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->scopes.at("B"), ShareScope::kPrivate);
  EXPECT_EQ(w->global_consent.count("B"), 0u);

  // The running source sees the write on its next refresh.
  if (share_policy_modified_time(file) == std::nullopt) FAIL();
  // Several writes may share one coarse stamp with the file as first loaded, so it is moved two
  // seconds on to make the refresh certain to notice.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
  EXPECT_TRUE(src->refresh());
  EXPECT_EQ(src->scope_of("B"), ShareScope::kPrivate);
}

TEST(SharePolicySetScope, MissingOrBrokenFileIsAnErrorAndNothingIsWritten) {
  TempDir dir;
  const fs::path file = dir.path() / "sub" / "share-policy.json";
  // The parent directory is missing as well. The call must not create it, since a file made here
  // would turn a wrong path into a new policy.
  auto w = share_policy_set_scope(file, "a", ShareScope::kGlobal, 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, SharePolicyError::Kind::kNotFound);
  EXPECT_FALSE(fs::exists(file.parent_path()));

  const fs::path bad = dir.path() / "bad.json";
  write(bad, "[");
  w = share_policy_set_scope(bad, "a", ShareScope::kGlobal, 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, SharePolicyError::Kind::kInvalidData);
  // The broken text is left for its owner to repair and is not replaced by a new document.
  EXPECT_EQ(read(bad), "[");
}

TEST(SharePolicySource, ConcurrentRefreshInstallsOnce) {
  TempDir dir;
  const fs::path file = dir.path() / "p.json";
  write(file, R"({"version":3,"mode":"list","models":["a"]})");
  auto src = share_policy_load(file);
  // The change is in place before the threads start, so all of them race for the same single
  // update.
  rewrite(file, R"({"version":3,"mode":"list","models":["b"]})");
  std::atomic<int> installed{0};
  std::vector<std::thread> ts;
  // The bool result adds 0 or 1, so the total counts how many threads claim to have installed the
  // new policy.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { installed += src->refresh(); });
  // The readers overlap with the swap. Their answers are dropped because either the old or the new
  // policy is correct at that moment.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) (void)src->is_shared("b");
    });
  }
  for (auto& t : ts) t.join();
  // Exactly one refresh may report the change. Joining first makes the count final.
  EXPECT_EQ(installed.load(), 1);
  EXPECT_TRUE(src->is_shared("b"));
}

}  // namespace
}  // namespace agent::provider
