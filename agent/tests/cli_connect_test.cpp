// Coding-tool connectors: merge, strip, backup and restore.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/src/connect/connect.hpp"
#include "agent/tests/fakes/files.hpp"

namespace fs = std::filesystem;
namespace cn = agent::connect;

namespace VELTHORNE_UNITY_ID {

// The temporary stream closes at the end of its statement, so the text can be read back or
// chmodded as soon as this returns. An existing file is truncated.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// HOME and XDG_CONFIG_HOME in a temp dir for the test's lifetime.
struct TempHome {
  fs::path path;
  TempHome() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cli-connect-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("HOME", path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path / "xdg").c_str(), 1);
  }
  // The environment still names this directory after it is removed, so a test that resolves config
  // paths makes its own TempHome first.
  ~TempHome() { fs::remove_all(path); }
  // Dereferences the optional without a check, so HOME must be set. PathsAndList asks
  // connector_config_path directly once it has unset HOME.
  fs::path config(cn::ConnectorKind k) const { return *cn::connector_config_path(k); }
};

struct ToolCase {
  const char* id;
  cn::ConnectorKind kind;
  std::string original;  // a user's file without our block
};

// The texts mix odd spacing, a YAML comment, flow lists and files with and without a final
// newline. Parsing and dumping them again would change bytes, which the byte-for-byte comparisons
// would show.
std::vector<ToolCase> tools() {
  return {
      {"opencode", cn::ConnectorKind::OpenCode, "{\n  \"theme\": \"dark\", \"model\": \"anthropic/x\"\n}\n"},
      {"claude", cn::ConnectorKind::ClaudeCode, "{\"env\": {\"FOO\": \"1\"}, \"permissions\": {\"allow\": []}}"},
      {"continue", cn::ConnectorKind::Continue,
       "# my config\nname: mine\nversion: 1.0.0\nmodels:\n  - name: local\n    provider: ollama\n    model: qwen\n"},
      {"hermes", cn::ConnectorKind::Hermes, "model:\n  provider: openai\n  name: gpt-x\ntools: [a, b]\n"},
      {"pi", cn::ConnectorKind::Pi, "{\"providers\": {\"other\": {\"baseUrl\": \"http://x\"}}}"},
  };
}


TEST(Connect, PathsAndList) {
  TempHome h;
  EXPECT_EQ(h.config(cn::ConnectorKind::OpenCode), h.path / "xdg/opencode/opencode.json");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to .config under HOME.
  EXPECT_EQ(h.config(cn::ConnectorKind::OpenCode), h.path / ".config/opencode/opencode.json");
  EXPECT_EQ(h.config(cn::ConnectorKind::ClaudeCode), h.path / ".claude/settings.json");
  EXPECT_EQ(h.config(cn::ConnectorKind::Pi), h.path / ".pi/agent/models.json");
  EXPECT_EQ(cn::backup_path_for("/a/settings.json"), "/a/settings.json.velthorne.bak");
  // Ids are matched by exact case: "claude" is a connector, "Claude" is not.
  EXPECT_EQ(cn::connector_find("Claude"), nullptr);
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  EXPECT_FALSE(cn::connector_config_path(cn::ConnectorKind::Hermes));
  auto r = cn::connect_tool("claude", "http://x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot resolve home directory");
  // Called without a tool name, run_connect still has to succeed although no home directory can be
  // resolved at this point.
  EXPECT_TRUE(cn::run_connect(std::nullopt, true, "", false, {}));
}

TEST(Connect, DeclaredModels) {
  // Names are trimmed, then blanks, repeats and the automatic model are dropped. " Velthorne/AUTO
  // " goes whatever its case, " x " becomes a second "x" and goes too, which leaves x and y in
  // their first order.
  EXPECT_EQ(cn::declared_models({"auto", " Velthorne/AUTO ", "", "  ", "x", " x ", "y"}),
            (std::vector<std::string>{"x", "y"}));
}

// With the gateway's key or the placeholder: a block holding a real key is
// still recognised as ours, so the original comes back.
TEST(Connect, RoundTripRestoresEachFileByteForByte) {
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("sk-gw")})
  for (const auto& t : tools()) {
    SCOPED_TRACE(key.value_or("no key"));
    // A new home per round, so that no config or backup from the previous tool or key is found.
    TempHome h;
    const fs::path p = h.config(t.kind);
    write(p, t.original);
    ::chmod(p.c_str(), 0640);
    auto c1 = cn::connect_tool(t.id, "http://127.0.0.1:9///", {"m1"}, key);
    ASSERT_TRUE(c1) << t.id << ": " << c1.error().message;
    EXPECT_EQ(c1->action, "added") << t.id;
    ASSERT_TRUE(c1->backup_path) << t.id;
    EXPECT_EQ(fakes::read_file(*c1->backup_path), t.original);
    struct stat st {};
    ASSERT_EQ(::stat(c1->backup_path->c_str(), &st), 0);
    // The backup is narrowed to its owner even though the config it copies is 0640.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << t.id;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << t.id;  // the user's mode is kept
    const std::string wired = fakes::read_file(p);
    EXPECT_TRUE(cn::has_our_block(t.kind, wired)) << t.id;
    // With a slash left on the address, an appended path such as /v1 would give "9//v1", so the
    // search for "9//" finds incomplete trimming.
    EXPECT_EQ(wired.find("9//"), std::string::npos) << t.id;
    // A second connect updates and keeps the first backup.
    auto c2 = cn::connect_tool(t.id, "http://127.0.0.1:9", {}, key);
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->action, "updated") << t.id;
    // If the second connect backed up again, it would save the wired text over the original and
    // the restore below would bring back our own block.
    EXPECT_EQ(fakes::read_file(*c2->backup_path), t.original);

    auto d = cn::disconnect_tool(t.id);
    ASSERT_TRUE(d) << d.error().message;
    // "restored" means the backup was put back whole, which is the outcome when the config was not
    // edited after connecting.
    EXPECT_EQ(d->code, "restored") << t.id;
    EXPECT_EQ(fakes::read_file(p), t.original) << t.id;
    EXPECT_FALSE(fs::exists(cn::backup_path_for(p))) << t.id;
    auto again = cn::disconnect_tool(t.id);
    ASSERT_TRUE(again);
    // Disconnecting twice is a success with its own code, not an error.
    EXPECT_EQ(again->code, "not-connected");
  }
}

TEST(Connect, EditsAfterConnectAreKept) {
  for (const auto& t : tools()) {
    TempHome h;
    const fs::path p = h.config(t.kind);
    write(p, t.original);
    ASSERT_TRUE(cn::connect_tool(t.id, "http://127.0.0.1:9", {}));
    // The user adds a setting of their own after connecting.
    std::string edited = fakes::read_file(p);
    // A line at column 0 is enough to add a top-level YAML key. JSON needs the key inside the
    // object, so that branch parses and dumps.
    if (t.kind == cn::ConnectorKind::Continue || t.kind == cn::ConnectorKind::Hermes) {
      edited += "userkey: kept\n";
    } else {
      auto j = nlohmann::json::parse(edited);
      j["userkey"] = "kept";
      edited = j.dump(2);
    }
    write(p, edited);
    auto d = cn::disconnect_tool(t.id);
    ASSERT_TRUE(d) << d.error().message;
    // Putting the backup back would lose userkey, so the block is taken out of the edited file
    // instead and the backup is then dropped.
    EXPECT_EQ(d->code, "stripped") << t.id;
    const std::string after = fakes::read_file(p);
    EXPECT_NE(after.find("userkey"), std::string::npos) << t.id;
    EXPECT_FALSE(cn::has_our_block(t.kind, after)) << t.id << after;
    EXPECT_FALSE(fs::exists(cn::backup_path_for(p))) << t.id;
  }
}

TEST(Connect, CreatedFilesAreRemovedAndBlocksAreRight) {
  TempHome h;
  auto c = cn::connect_tool("opencode", "http://127.0.0.1:16527/", {"qwen"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->action, "added");
  // There was no file before, so there is nothing to back up.
  EXPECT_FALSE(c->backup_path);
  const std::string text = fakes::read_file(h.config(cn::ConnectorKind::OpenCode));
  EXPECT_NE(text.back(), '\n');
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["model"], "velthorne/auto");
  EXPECT_TRUE(j.contains("$schema"));
  // The one trailing slash is trimmed before /v1 is added, giving a single slash between port and
  // path.
  EXPECT_EQ(j["provider"]["velthorne"]["options"]["baseURL"], "http://127.0.0.1:16527/v1");
  EXPECT_EQ(j["provider"]["velthorne"]["options"]["apiKey"], "vt-local");
  EXPECT_TRUE(j["provider"]["velthorne"]["models"].contains("qwen"));
  auto d = cn::disconnect_tool("opencode");
  ASSERT_TRUE(d);
  // Nothing but our own content was in the file, so disconnect deletes it instead of leaving an
  // empty config behind.
  EXPECT_EQ(d->code, "removed");
  EXPECT_FALSE(fs::exists(h.config(cn::ConnectorKind::OpenCode)));

  ASSERT_TRUE(cn::connect_tool("claude", "http://h:1///", {}));
  auto cj = nlohmann::json::parse(fakes::read_file(h.config(cn::ConnectorKind::ClaudeCode)));
  // Claude's base address gets no /v1, unlike the one written for OpenCode above.
  EXPECT_EQ(cj["env"]["ANTHROPIC_BASE_URL"], "http://h:1");

  // A backup deleted by hand: strip and keep the rest.
  TempHome h2;
  // Constructing h2 has pointed HOME at a new directory, so the calls from here on no longer see
  // the files under h.
  write(h2.config(cn::ConnectorKind::ClaudeCode), R"({"env":{"X":"1"}})");
  ASSERT_TRUE(cn::connect_tool("claude", "http://h:1", {}));
  fs::remove(cn::backup_path_for(h2.config(cn::ConnectorKind::ClaudeCode)));
  auto s = cn::disconnect_tool("claude");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, "stripped");
  // Compared as parsed values, because stripping may lay the JSON out differently from the user's
  // text.
  EXPECT_EQ(nlohmann::json::parse(fakes::read_file(h2.config(cn::ConnectorKind::ClaudeCode))), nlohmann::json::parse(R"({"env":{"X":"1"}})"));

  // A Hermes block whose name the user changed is no longer ours.
  TempHome h3;
  ASSERT_TRUE(cn::connect_tool("hermes", "http://h:1", {}));
  // The address still points at the gateway, so this shows that the address alone does not make a
  // block ours.
  write(h3.config(cn::ConnectorKind::Hermes), "model:\n  name: mine\n  base_url: http://h:1/v1\n");
  auto hn = cn::disconnect_tool("hermes");
  ASSERT_TRUE(hn);
  EXPECT_EQ(hn->code, "not-connected");
}

TEST(Connect, ShapeErrorsTouchNothing) {
  struct Case {
    cn::ConnectorKind kind;
    std::string text;
    std::string error;
  };
  // The two "parse" entries stop after the colon because the parser's own wording follows it. The
  // errors are therefore compared as prefixes.
  const std::vector<Case> cases = {
      {cn::ConnectorKind::OpenCode, "[1]", "opencode.json is not a JSON object"},
      {cn::ConnectorKind::OpenCode, "{\"provider\": 1}", "`provider` in opencode.json is not an object"},
      {cn::ConnectorKind::OpenCode, "{", "parse opencode.json: "},
      {cn::ConnectorKind::ClaudeCode, "{\"env\": []}", "`env` in settings.json is not an object"},
      {cn::ConnectorKind::Pi, "{\"providers\": \"x\"}", "`providers` in models.json is not an object"},
      {cn::ConnectorKind::Continue, "- a\n- b\n", "config.yaml is not a mapping"},
      {cn::ConnectorKind::Continue, "models: 3\n", "`models` in config.yaml is not a list"},
      {cn::ConnectorKind::Hermes, "model: [1]\n", "`model` in config.yaml is not a mapping"},
      {cn::ConnectorKind::Hermes, "a: [\n", "parse config.yaml: "},
  };
  for (const auto& c : cases) {
    TempHome h;
    const fs::path p = *cn::connector_config_path(c.kind);
    write(p, c.text);
    // connect_tool takes an id while the cases name a kind, so the row is looked up in the
    // connector table.
    const auto* row = [&] {
      for (const auto& r : cn::connectors())
        if (r.kind == c.kind) return &r;
      // The cast gives both returns of the lambda the same type, without which its return type
      // could not be deduced.
      return static_cast<const cn::Connector*>(nullptr);
    }();
    auto r = cn::connect_tool(row->id, "http://h:1", {});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    EXPECT_EQ(fakes::read_file(p), c.text);
    // No backup either: the shape is checked before anything is written.
    EXPECT_FALSE(fs::exists(cn::backup_path_for(p)));
  }
}

// Files are replaced whole: a writer stopped part-way through a large write
// leaves the old file as it was. The file-size limit stops the child after
// half of the bytes the new text adds; its SIGXFSZ ends it like a kill.
TEST(Connect, WriterKilledMidWriteLeavesTheOldFile) {
  // The same list goes to the merge, the child and the last connect, so the three aim at the same
  // text.
  std::vector<std::string> models;
  for (int i = 0; i < 500; ++i) models.push_back("model-" + std::to_string(i));
  for (const auto& t : tools()) {
    SCOPED_TRACE(t.id);
    TempHome h;
    const fs::path p = h.config(t.kind);
    write(p, t.original);
    auto merged = cn::merge_connector_block(t.kind, t.original, "http://127.0.0.1:9", models);
    ASSERT_TRUE(merged) << merged.error().message;
    // The gap must be at least 3 bytes for the limit to fall strictly between the two sizes. With
    // 3, half rounds down to 1, so the old text fits and the new one is 2 bytes too long.
    ASSERT_GT(merged->text.size(), t.original.size() + 2);
    // The backup (the old text) fits; the new text does not.
    const rlim_t limit = t.original.size() + (merged->text.size() - t.original.size()) / 2;
    // Limits belong to a process, so setting them in a child leaves the test's own writes alone.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // SIGXFSZ dumps core by default, and the zero core limit prevents that file.
      const struct rlimit no_core {0, 0}, fsize {limit, limit};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setrlimit(RLIMIT_FSIZE, &fsize);
      (void)cn::connect_tool(t.id, "http://127.0.0.1:9", models);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that exits normally was not interrupted, and the checks below would then prove
    // nothing, so the test stops here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was not stopped mid-write";
    const std::string left = fakes::read_file(p);
    // Comparing inside EXPECT_TRUE keeps the long texts out of a failure report, which gives the
    // two sizes instead.
    EXPECT_TRUE(left == t.original) << "left " << left.size() << " bytes, the old file had " << t.original.size();
    EXPECT_EQ(fakes::read_file(cn::backup_path_for(p)), t.original);
    // The next connect finishes the job over whatever the killed one left.
    ASSERT_TRUE(cn::connect_tool(t.id, "http://127.0.0.1:9", models));
    EXPECT_TRUE(fakes::read_file(p) == merged->text);
  }
}

// A linked config (dotfiles kept elsewhere) stays a link: the file it points
// at gets the new text, keeps its mode, and gets the original back.
TEST(Connect, LinkedConfigIsWrittenThroughItsLink) {
  for (const auto& t : tools()) {
    SCOPED_TRACE(t.id);
    TempHome h;
    const fs::path p = h.config(t.kind);
    const fs::path real = h.path / "dotfiles" / t.id / p.filename();
    write(real, t.original);
    ::chmod(real.c_str(), 0640);
    fs::create_directories(p.parent_path());
    // The link is relative, so it resolves from the link's directory and not from the working
    // directory. For opencode it reads ../../dotfiles/opencode/opencode.json.
    const fs::path link_text = fs::relative(real, p.parent_path());
    fs::create_symlink(link_text, p);
    ASSERT_TRUE(cn::connect_tool(t.id, "http://127.0.0.1:9", {}));
    // The first pass ends by disconnecting, so the second repeats the link and mode checks on the
    // state that disconnect left.
    for (const char* step : {"connect", "disconnect"}) {
      SCOPED_TRACE(step);
      std::error_code ec;
      // On a plain file read_symlink sets ec and returns an empty path, which differs from the
      // link text and fails here.
      EXPECT_EQ(fs::read_symlink(p, ec), link_text) << "not a link any more: " << ec.message();
      struct stat st {};
      ASSERT_EQ(::stat(real.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
      if (std::string_view(step) == "connect") {
        EXPECT_TRUE(cn::has_our_block(t.kind, fakes::read_file(real)));
        auto d = cn::disconnect_tool(t.id);
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_EQ(d->code, "restored");
      } else {
        EXPECT_EQ(fakes::read_file(real), t.original);
      }
    }
  }
}

}  // namespace
