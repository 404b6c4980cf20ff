/*
 * Checks which commands a page may call, using the authority table the application itself builds.
 * Some tests count the grants and manifests in that table, so adding or removing a permission
 * means changing the numbers here. The others pass commands and callers to admit, and patterns to
 * glob_match. The table is shared between tests and handed out as const; a test that needs a
 * different one changes a copy.
 */
#include <gtest/gtest.h>

#include "desktop/core/authority.hpp"
#include "desktop/core/config.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

// The table is built on first use and kept for the rest of the run.
const CommandAuthority& table() {
  static const CommandAuthority a = build_app_context().command_authority;
  return a;
}

// The last two flags are local and key_ok. The refusal cases below each change the window or one
// of these flags.
Caller main_local() { return Caller{"main", "main", true, true}; }

TEST(Authority, ResolvedTableHas99LocalGrantsForMainOnly) {
  const auto& a = table();
  EXPECT_EQ(a.allowed.size(), 99u);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_FALSE(a.app_commands_need_grant);
  std::map<std::string, int> per_module;
  for (const auto& [name, grants] : a.allowed) {
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].origin, Origin::kLocal);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    auto bar = name.find('|');
    // The prefix "plugin:" is 7 characters long. In "plugin:window|title" the bar is at 13, so
    // substr(7, 6) gives "window".
    per_module[name.substr(7, bar - 7)]++;
  }
  // These counts add up to the 99 grants checked above.
  std::map<std::string, int> want = {{"app", 8},  {"event", 4},    {"image", 5},    {"menu", 22},
                                     {"path", 8}, {"process", 1},  {"resources", 1}, {"tray", 12},
                                     {"updater", 4}, {"webview", 4}, {"window", 30}};
  EXPECT_EQ(per_module, want);
}

TEST(Authority, ManifestSizes) {
  const auto& m = table().permission_manifests;
  // Twelve rows follow, and "core" is the thirteenth manifest. Its default set has 9 entries, as
  // many as there are "core:" rows.
  EXPECT_EQ(m.size(), 13u);
  // The first number is the count of commands, the second the size of the default set.
  std::map<std::string, std::pair<std::size_t, std::size_t>> want = {
      {"core:app", {15, 8}},      {"core:event", {4, 4}},    {"core:image", {5, 5}},
      {"core:menu", {22, 22}},    {"core:path", {8, 8}},     {"core:resources", {1, 1}},
      {"core:tray", {12, 12}},    {"core:webview", {18, 4}}, {"core:window", {78, 28}},
      {"deep-link", {4, 1}},      {"process", {2, 2}},       {"updater", {4, 4}}};
  for (const auto& [key, sizes] : want) {
    ASSERT_TRUE(m.count(key)) << key;
    EXPECT_EQ(m.at(key).commands.size(), sizes.first) << key;
    // There are two permissions for each command: 15 commands in "core:app" make 30.
    EXPECT_EQ(m.at(key).permissions.size(), 2 * sizes.first) << key;
    EXPECT_EQ(m.at(key).default_set.size(), sizes.second) << key;
  }
  EXPECT_EQ(m.at("core").default_set.size(), 9u);
  EXPECT_EQ(m.at("deep-link").default_set, std::vector<std::string>{"allow-get-current"});
}

TEST(Authority, AdmissionRule) {
  struct Case { const char* command; Caller caller; bool admitted; };
  Caller other_window{"second", "second", true, true};
  Caller remote{"main", "main", false, true};
  Caller no_key{"main", "main", true, false};
  for (const auto& c : std::initializer_list<Case>{
           {"plugin:window|title", main_local(), true},
           {"plugin:window|set_title", main_local(), false},
           {"plugin:window|toggle_maximize", main_local(), true},
           {"plugin:window|toggle-maximize", main_local(), false},
           {"plugin:webview|toggle_maximize", main_local(), false},
           {"plugin:window|start_dragging", main_local(), true},
           {"plugin:window|close", main_local(), false},
           {"plugin:process|restart", main_local(), true},
           {"plugin:process|exit", main_local(), false},
           {"plugin:deep-link|get_current", main_local(), false},
           {"plugin:deep-link|register", main_local(), false},
           {"plugin:updater|download_and_install", main_local(), true},
           {"plugin:event|listen", main_local(), true},
           {"plugin:window|title", other_window, false},
           {"plugin:event|listen", other_window, false},
           {"get_state", main_local(), true},
           {"install_engine", main_local(), true},
           {"connector_apply", main_local(), true},
           {"get_state", other_window, true},  // desktop commands need no grant
           {"get_state", remote, false},
           {"plugin:window|title", remote, false},
           {"app_version", no_key, false},
           {"plugin:window|title", no_key, false}}) {
    // An empty result means admitted; otherwise it holds the refusal text. A command is matched by
    // its exact name and module, so toggle_maximize passes under window but not under webview.
    auto r = admit(table(), c.command, c.caller);
    EXPECT_EQ(!r.has_value(), c.admitted) << c.command << " window=" << c.caller.window_label
                                          << " local=" << c.caller.local << " key=" << c.caller.key_ok;
    if (r) {
      EXPECT_EQ(*r, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(Authority, DeniedEntryWinsOverAGrant) {
  // A copy, so the denial does not reach the other tests.
  CommandAuthority a = table();
  a.denied["plugin:window|title"] = {CommandGrant{Origin::kLocal, {"main"}, {}}};
  EXPECT_TRUE(admit(a, "plugin:window|title", main_local()).has_value());
}

TEST(Authority, GlobMatch) {
  struct Case { const char* p; const char* t; bool m; };
  for (auto c : std::initializer_list<Case>{{"main", "main", true}, {"main", "main2", false},
                                            {"ma*", "main", true}, {"*", "", true}, {"m?in", "main", true},
                                            {"*n", "main", true}, {"*x*", "main", false}, {"", "", true},
                                            {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}}) {
    // A star may match nothing and a question mark takes one character. For a*b*c and aXbYc the
    // stars take X and Y; aXbY fails because no c is left.
    EXPECT_EQ(glob_match(c.p, c.t), c.m) << c.p << " ~ " << c.t;
  }
}

}  // namespace
}  // namespace desktop
