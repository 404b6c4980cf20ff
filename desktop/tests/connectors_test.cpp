// The desktop's connector commands on real files in a temp HOME, for every
// tool: status, preview, apply and disconnect, with links, read-only files,
// hand edits between connect and disconnect, and files the merge cannot
// read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/src/connect/connect.hpp"
#include "desktop/core/connectors.hpp"
#include "desktop/tests/support/sandbox.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

using testing::Sandbox;
using testing::write_file;
namespace cn = agent::connect;

// Base address handed to every connect and preview call; the pi test below expects it in the
// written file with "/v1" added.
const std::string kGateway = "http://127.0.0.1:16527";

// One supported tool and the file its user had before connecting. An empty edit marks a JSON
// format, where text cannot simply be appended; hand_edit then goes through the parser.
struct Tool {
  std::string key;
  cn::ConnectorKind kind;
  std::string original;  // a user's file without our block
  std::string edit;      // appended by hand after connecting (text the format keeps)
};

// The originals carry details that a parse and rewrite would tend to lose, such as the leading
// YAML comment and the one-line JSON. An exact match after disconnecting therefore shows that the
// original bytes came back, not an equivalent document.
std::vector<Tool> tools() {
  return {
      {"opencode", cn::ConnectorKind::OpenCode, "{\n  \"theme\": \"dark\",\n  \"model\": \"anthropic/x\"\n}\n", ""},
      {"claude", cn::ConnectorKind::ClaudeCode, "{\"env\": {\"FOO\": \"1\"}, \"permissions\": {\"allow\": []}}", ""},
      {"continue", cn::ConnectorKind::Continue,
       "# mine\nname: mine\nversion: 1.0.0\nmodels:\n  - name: local\n    provider: ollama\n    model: qwen\n",
       "userkey: kept\n"},
      {"hermes", cn::ConnectorKind::Hermes, "model:\n  provider: openai\n  name: gpt-x\ntools: [a, b]\n", "userkey: kept\n"},
      {"pi", cn::ConnectorKind::Pi, "{\"providers\": {\"other\": {\"baseUrl\": \"http://x\"}}}", ""},
  };
}

// Dereferences the path without a check, so call it only while a Sandbox provides the home
// directory; with no HOME there is no path to return.
fs::path config_of(cn::ConnectorKind k) { return *cn::connector_config_path(k); }

// The user's own setting, added to a connected file the way its format allows.
std::string hand_edit(const Tool& t, const std::string& text) {
  // The YAML edits are top-level lines, which works because the connected text is expected to end
  // at the start of a new line.
  if (!t.edit.empty()) return text + t.edit;
  // JSON gets its extra key inside the root object. Writing it out again with dump(2) may also
  // change the spacing, as an editor would.
  auto j = nlohmann::json::parse(text);
  j["userkey"] = "kept";
  return j.dump(2);
}

// Keeps only the nine permission bits. stat follows links, so for a linked config this is the mode
// of the target.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs connect, connect again, disconnect, disconnect again on one file, since each step depends
// on what the one before left on disk.
TEST(ConnectorApply, RoundTripRestoresEveryToolsFile) {
  for (const auto& t : tools()) {
    Sandbox sb;
    const fs::path p = config_of(t.kind);
    // Mode 0640 is unlike what a newly created file usually gets, so a rewrite that forgets to
    // copy the mode shows up below.
    write_file(p, t.original, 0640);
    auto a1 = connector_apply(t.key, kGateway, {"m1"});
    ASSERT_TRUE(a1) << t.key << ": " << a1.error();
    // Comparing the dumped text of ordered JSON checks the order of the keys as well as their
    // values.
    EXPECT_EQ(to_json(*a1).dump(), nlohmann::ordered_json({{"key", t.key},
                                                          {"path", p.string()},
                                                          {"backup", p.string() + ".velthorne.bak"},
                                                          {"action", "added"}})
                                       .dump());
    EXPECT_EQ(mode_of(p), 0640u) << t.key;
    // The second connect finds our block already there. It must not back the file up again, or the
    // backup would hold the connected text and the user's original would be lost.
    auto a2 = connector_apply(t.key, kGateway, {});
    ASSERT_TRUE(a2);
    EXPECT_EQ(a2->action, "updated") << t.key;
    EXPECT_EQ(fakes::read_file(*a2->backup), t.original) << t.key;
    // Nothing touched the file since the last connect, so the backup can be put back whole and is
    // then deleted.
    auto d = connector_disconnect(t.key);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(to_json(*d).dump(),
              nlohmann::ordered_json({{"key", t.key}, {"path", p.string()}, {"action", "restored"}}).dump());
    EXPECT_EQ(fakes::read_file(p), t.original) << t.key;
    EXPECT_FALSE(fs::exists(cn::backup_path_for(p))) << t.key;
    // Disconnecting a tool that is not connected is an ordinary result with its own action, not an
    // error.
    EXPECT_EQ(connector_disconnect(t.key)->action, "not-connected") << t.key;
  }
}

// The user changed the file after connecting: disconnect takes out our
// block only and keeps their change.
TEST(ConnectorDisconnect, HandEditsBetweenConnectAndDisconnectAreKept) {
  for (const auto& t : tools()) {
    Sandbox sb;
    const fs::path p = config_of(t.kind);
    write_file(p, t.original);
    ASSERT_TRUE(connector_apply(t.key, kGateway, {}));
    // From here the file differs from what connect wrote. Putting the backup back would drop the
    // user's new key, which is why the expected action is "stripped" and not "restored".
    write_file(p, hand_edit(t, fakes::read_file(p)));
    auto d = connector_disconnect(t.key);
    ASSERT_TRUE(d) << t.key << ": " << d.error();
    EXPECT_EQ(d->action, "stripped") << t.key;
    const std::string after = fakes::read_file(p);
    // Looks for the key only, because taking the block out may reformat the rest of the file.
    EXPECT_NE(after.find("userkey"), std::string::npos) << t.key << ": " << after;
    EXPECT_FALSE(cn::has_our_block(t.kind, after)) << t.key;
    // The backup goes away even though it was not used for restoring.
    EXPECT_FALSE(fs::exists(cn::backup_path_for(p))) << t.key;
  }
}

// A config that is a link into a dotfiles folder stays a link; the text
// behind it changes and comes back.
TEST(ConnectorApply, LinkedConfigStaysALink) {
  for (const auto& t : tools()) {
    Sandbox sb;
    const fs::path p = config_of(t.kind);
    const fs::path real = sb.root.path / "dotfiles" / (t.key + ".conf");
    write_file(real, t.original, 0600);
    // create_symlink does not make missing parent folders, so the tool's config folder has to
    // exist first.
    fs::create_directories(p.parent_path());
    fs::create_symlink(real, p);
    ASSERT_TRUE(connector_apply(t.key, kGateway, {})) << t.key;
    // Renaming a new file over the config path would replace the link itself, leaving the dotfiles
    // copy stale. The write has to land on the target, as the next check confirms.
    EXPECT_TRUE(fs::is_symlink(p)) << t.key;
    EXPECT_TRUE(cn::has_our_block(t.kind, fakes::read_file(real))) << t.key;
    EXPECT_EQ(mode_of(real), 0600u) << t.key;
    auto d = connector_disconnect(t.key);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->action, "restored") << t.key;
    EXPECT_TRUE(fs::is_symlink(p)) << t.key;
    // Reads the target directly, so a restore that wrote anywhere else would be noticed.
    EXPECT_EQ(fakes::read_file(real), t.original) << t.key;
  }
}

// A file the user took write permission from is not replaced (the folder
// being writable, a rename would), neither by connect nor by disconnect.
TEST(ConnectorApply, ReadOnlyConfigIsLeftAlone) {
  for (const auto& t : tools()) {
    Sandbox sb;
    const fs::path p = config_of(t.kind);
    write_file(p, t.original, 0444);
    auto a = connector_apply(t.key, kGateway, {});
    ASSERT_FALSE(a) << t.key;
    // The error names the config path and gives the reason, and is compared in full, so its
    // wording is part of what callers get.
    EXPECT_EQ(a.error(), "write " + p.string() + ": the file is read-only");
    EXPECT_EQ(fakes::read_file(p), t.original);
    EXPECT_FALSE(fs::exists(cn::backup_path_for(p))) << t.key << ": a backup of a file we did not change";

    ::chmod(p.c_str(), 0644);
    // Connecting needs a writable file. The mode is then set back to read-only, so that disconnect
    // meets a connected file it may not change.
    ASSERT_TRUE(connector_apply(t.key, kGateway, {}));
    const std::string connected = fakes::read_file(p);
    ::chmod(p.c_str(), 0444);
    auto d = connector_disconnect(t.key);
    ASSERT_FALSE(d) << t.key;
    EXPECT_EQ(d.error(), "write " + p.string() + ": the file is read-only");
    // A refused disconnect leaves our block in place. Together with the surviving backup this lets
    // a later disconnect still restore the original.
    EXPECT_EQ(fakes::read_file(p), connected);
    EXPECT_EQ(fakes::read_file(cn::backup_path_for(p)), t.original) << t.key << ": the backup must survive";
  }
}

TEST(ConnectorApply, FilesThatCannotBeMergedSafelyAreRefused) {
  struct Case {
    std::string key;
    cn::ConnectorKind kind;
    std::string text;
    // Only the start of the expected message; parser details or a path may follow it.
    std::string error;
  };
  // The cases fail at different stages: the last is not valid UTF-8 and stops at reading, two do
  // not parse, one has `providers` as a list where an object is needed, and the first two parse
  // but would not survive being written and read back.
  const std::vector<Case> cases = {
      // A key that is an empty list or mapping: the YAML writer's form of it
      // reads back as a different document (the rest of the file lost).
      {"continue", cn::ConnectorKind::Continue, "[]: x\nname: mine\n",
       "cannot update this config file safely: the result would not read back"},
      {"hermes", cn::ConnectorKind::Hermes, "{}: x\nmodel:\n  name: gpt\n",
       "cannot update this config file safely: the result would not read back"},
      {"hermes", cn::ConnectorKind::Hermes, "model: [1\n", "parse config.yaml: "},
      {"claude", cn::ConnectorKind::ClaudeCode, "{\"env\": {\"A\": 1}", "parse settings.json: "},
      {"pi", cn::ConnectorKind::Pi, "{\"providers\": []}", "`providers` in models.json is not an object"},
      {"opencode", cn::ConnectorKind::OpenCode, "{\"theme\": \"\xff\"}", "read "},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const fs::path p = config_of(c.kind);
    write_file(p, c.text);
    // Preview must refuse whatever apply refuses, with the same message, so a user is not shown a
    // result that cannot be written.
    auto pv = connector_preview(c.key, kGateway);
    ASSERT_FALSE(pv) << c.key;
    EXPECT_EQ(pv.error().rfind(c.error, 0), 0u) << c.key << ": " << pv.error();
    auto ap = connector_apply(c.key, kGateway, {});
    ASSERT_FALSE(ap) << c.key;
    EXPECT_EQ(ap.error(), pv.error());
    // Refusal has to come before the first write: the text is unchanged and no backup has
    // appeared.
    EXPECT_EQ(fakes::read_file(p), c.text) << c.key;
    EXPECT_FALSE(fs::exists(cn::backup_path_for(p))) << c.key;
  }
  // A folder where the file should be.
  Sandbox sb;
  // Puts a directory at the config path, so the failure comes from reading it and not from its
  // contents.
  fs::create_directories(config_of(cn::ConnectorKind::Pi));
  auto r = connector_apply("pi", kGateway, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read " + config_of(cn::ConnectorKind::Pi).string() + ": Is a directory (os error 21)");
}

TEST(ConnectorApply, NewFilesBackupsAndModelLists) {
  Sandbox sb;
  // Six names become three. "velthorne/AUTO" counts as a repeat of "auto", the empty name is
  // dropped, and " qwen " is trimmed and then matches "qwen". The remaining names keep the order
  // in which they were first given.
  auto pi = connector_apply("pi", kGateway, {"auto", "velthorne/AUTO", "", "qwen", " qwen ", "llama"});
  ASSERT_TRUE(pi) << pi.error();
  EXPECT_EQ(pi->action, "added");
  // There was no file before, so there is nothing to back up.
  EXPECT_FALSE(pi->backup);
  const fs::path p = config_of(cn::ConnectorKind::Pi);
  auto doc = nlohmann::json::parse(fakes::read_file(p));
  std::vector<std::string> ids;
  for (const auto& m : doc["providers"]["velthorne"]["models"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"auto", "qwen", "llama"}));
  EXPECT_EQ(doc["providers"]["velthorne"]["baseUrl"], kGateway + "/v1");
  auto d = connector_disconnect("pi");
  ASSERT_TRUE(d);
  // Connect created this file, so disconnect deletes it instead of leaving an empty document
  // behind.
  EXPECT_EQ(d->action, "removed");
  EXPECT_FALSE(fs::exists(p));

  // The backup of a file whose backup itself holds our block is useless: gone.
  write_file(config_of(cn::ConnectorKind::ClaudeCode), R"({"env":{"X":"1"}})");
  ASSERT_TRUE(connector_apply("claude", kGateway, {}));
  // Overwrites the good backup with one that contains our own setting. Restoring it would leave
  // the tool connected, so disconnect has to strip the block from the live file.
  write_file(cn::backup_path_for(config_of(cn::ConnectorKind::ClaudeCode)),
             R"({"env":{"ANTHROPIC_API_KEY":"vt-local"}})");
  auto s = connector_disconnect("claude");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->action, "stripped");
  // Compares parsed values, because stripping may change the spacing.
  EXPECT_EQ(nlohmann::json::parse(fakes::read_file(config_of(cn::ConnectorKind::ClaudeCode))),
            nlohmann::json::parse(R"({"env":{"X":"1"}})"));
  EXPECT_FALSE(fs::exists(cn::backup_path_for(config_of(cn::ConnectorKind::ClaudeCode))));

  auto unknown = connector_apply("vscode", kGateway, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown connector 'vscode'");
  ::unsetenv("HOME");
  // Comes last because the steps above need HOME to find their files. Even a known tool then gets
  // an error, not "not-connected".
  EXPECT_EQ(connector_disconnect("claude").error(), "cannot resolve home directory");
}

TEST(ConnectorPreview, ActionWarningAndNothingWritten) {
  Sandbox sb;
  auto fresh = connector_preview("continue", kGateway);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->action, "create");
  EXPECT_FALSE(fresh->warning);
  EXPECT_FALSE(fs::exists(config_of(cn::ConnectorKind::Continue)));
  // The parent folder is checked too: creating it would already be a trace of a preview that must
  // write nothing.
  EXPECT_FALSE(fs::exists(config_of(cn::ConnectorKind::Continue).parent_path()));

  write_file(config_of(cn::ConnectorKind::Continue), "name: mine\n");
  auto existing = connector_preview("continue", kGateway);
  ASSERT_TRUE(existing);
  // The reformatting warning appears only once there is a YAML file to lose formatting from; the
  // fresh preview above had none.
  EXPECT_EQ(to_json(*existing)["warning"],
            "Continue's config.yaml will be reformatted (comments/spacing are not preserved). The original is backed up.");
  EXPECT_EQ(existing->action, "update");
  EXPECT_EQ(existing->kind, "continue");

  ASSERT_TRUE(connector_apply("opencode", kGateway, {"picked-model"}));
  auto after = connector_preview("opencode", kGateway);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->preview.find("picked-model"), std::string::npos);  // built with no extra models
  // The opencode config is JSON and gives no warning, even though the file exists.
  EXPECT_FALSE(after->warning);
}

TEST(ConnectorStatus, RowsFromProgramsFoldersAndFiles) {
  Sandbox sb;
  // An empty home and no programs: every tool still gets a row, so callers can list the ones that
  // are not installed.
  auto bare = connector_status(sb.settings.programs);
  ASSERT_EQ(bare.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& r : bare) {
    keys.push_back(r.key);
    EXPECT_FALSE(r.installed);
    EXPECT_FALSE(r.detail);
    EXPECT_FALSE(r.connected);
    EXPECT_TRUE(r.declared_models.empty());
  }
  // This order is fixed, and the index-based checks below rely on it.
  EXPECT_EQ(keys, (std::vector<std::string>{"opencode", "claude", "continue", "hermes", "pi"}));
  // One complete row as text, which pins the key order and shows that a missing detail is written
  // as null, not left out.
  EXPECT_EQ(to_json(bare)[2].dump(),
            R"({"key":"continue","label":"Continue","kind":"continue","installed":false,"detail":null,)"
            R"("surfaces":["editor"],"declares_models":true,"has_gui":true,"natural_verb":"connect","connected":false,)"
            R"("declared_models":[]})");
  EXPECT_EQ(to_json(bare)[4]["has_gui"], false);
  EXPECT_EQ(to_json(bare)[1]["natural_verb"], "launch");

  sb.script("opencode", "");
  sb.script("hermes-agent", "");
  // A program found in a fixed folder is reported by its full path, while those set up through
  // script are reported by bare name. Here an empty file called "pi" is enough to count as
  // installed.
  const fs::path fixed = sb.root.path / "fixed";
  write_file(fixed / "pi", "");
  sb.settings.programs.fixed_dirs = {fixed.string()};
  fs::create_directories(sb.home / ".continue");
  fs::create_directories(sb.home / ".claude");  // claude shows by its program only
  // The model ids come back sorted and without "auto": b, auto, a gives a, b.
  write_file(config_of(cn::ConnectorKind::OpenCode),
             R"({"provider":{"velthorne":{"models":{"b":{},"auto":{},"a":{}}}}})");
  // Only names of the form "Velthorne: x" are listed, cut down to x. "Velthorne Auto" is left out
  // of the list, and "other" belongs to the user.
  write_file(config_of(cn::ConnectorKind::Continue),
             "models:\n  - name: Velthorne Auto\n  - name: 'Velthorne: qwen'\n  - name: other\n");
  // Only the exact id "auto" is skipped. "AUTO" and the empty id are kept, while the object with
  // no id and the bare number 7 are passed over without failing the row.
  write_file(config_of(cn::ConnectorKind::Pi),
             R"({"providers":{"velthorne":{"models":[{"id":"auto"},{"id":"AUTO"},{"id":""},{"x":1},7]}}})");
  // Broken YAML must not fail the whole status call: the hermes row stays installed but reads as
  // not connected, with no models.
  write_file(config_of(cn::ConnectorKind::Hermes), "model: [broken\n");
  auto rows = connector_status(sb.settings.programs);
  struct Expect {
    bool installed;
    std::optional<std::string> detail;
    bool connected;
    std::vector<std::string> models;
  };
  const std::vector<Expect> expect = {
      {true, std::string("opencode"), true, {"a", "b"}},
      {false, std::nullopt, false, {}},
      {true, (sb.home / ".continue").string(), true, {"qwen"}},
      {true, std::string("hermes-agent"), false, {}},
      {true, (fixed / "pi").string(), true, {"AUTO", ""}},
  };
  // Pairs rows with expectations by position, so both lists have to stay in the tool order checked
  // above.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i].installed, expect[i].installed) << rows[i].key;
    EXPECT_EQ(rows[i].detail, expect[i].detail) << rows[i].key;
    EXPECT_EQ(rows[i].connected, expect[i].connected) << rows[i].key;
    EXPECT_EQ(rows[i].declared_models, expect[i].models) << rows[i].key;
  }
}

}  // namespace
}  // namespace desktop
