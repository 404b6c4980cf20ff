/*
 * Checks where the desktop settings live, how their text is written and read, and what loading
 * repairs. The tests that touch the disk put a temporary home in the environment, and the settings
 * path follows from it; since the environment belongs to the whole process, these tests can't run
 * side by side on threads. Loading builds on the reader and writer tested before it, and the last
 * tests cover the file replacement that keeps a file whole.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "agent/tests/fakes/files.hpp"
#include "desktop/core/settings.hpp"
#include "desktop/tests/support/home.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::write_file;

// Compared as exact text, so field order, the two-space indent and the missing final newline all
// count. A new field has to be added here and in the compact form in WriterLayout.
constexpr const char* kDefaultsText = R"({
  "bootstraps": [],
  "gateway_port": 16527,
  "engine_autostart": true,
  "search_url": "",
  "verbose_logs": false,
  "device_name": "",
  "shared_models": [],
  "sharing_enabled": false,
  "resume_on_launch": true,
  "schema_version": 2
})";

TEST(Settings, DataDirFollowsHomeThenUserProfile) {
  TempHome home;  // restores both variables afterwards
  struct Case { const char* home; const char* profile; const char* dir; };
  // An empty HOME gives a relative folder, while one that is not UTF-8 is passed over for
  // USERPROFILE. Paths compare by their parts without being normalised, so ".velthorne" and
  // "./.velthorne" are different expectations.
  for (const auto& c : std::vector<Case>{{"/h/x", "/p", "/h/x/.velthorne"},
                                         {"", "/p", ".velthorne"},  // an empty HOME still counts
                                         {nullptr, "/p/y", "/p/y/.velthorne"},
                                         {nullptr, nullptr, "./.velthorne"},
                                         {"bad\xff", "/p", "/p/.velthorne"}}) {
    // A null pointer unsets the variable; an empty string sets it to nothing. The two lead to
    // different folders.
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.profile ? ::setenv("USERPROFILE", c.profile, 1) : ::unsetenv("USERPROFILE");
    EXPECT_EQ(data_dir(), fs::path(c.dir)) << (c.home ? c.home : "(unset)");
  }
}

TEST(Settings, WriterLayout) {
  EXPECT_EQ(settings_to_json(DesktopSettings{}), kDefaultsText);
  DesktopSettings s;
  // The quote inside the second entry checks escaping.
  s.bootstraps = {"/ip4/1.2.3.4/tcp/1", "b\"q"};
  s.shared_models = {"m"};
  const std::string text = settings_to_json(s);
  // A list with entries takes one line for each; an empty one stays "[]", as in the defaults.
  EXPECT_NE(text.find("\"bootstraps\": [\n    \"/ip4/1.2.3.4/tcp/1\",\n    \"b\\\"q\"\n  ],"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"shared_models\": [\n    \"m\"\n  ],"), std::string::npos) << text;
  EXPECT_EQ(*settings_from_json(text), s);  // reads back
  EXPECT_EQ(settings_value(DesktopSettings{}).dump(),
            R"({"bootstraps":[],"gateway_port":16527,"engine_autostart":true,"search_url":"","verbose_logs":false,)"
            R"("device_name":"","shared_models":[],"sharing_enabled":false,"resume_on_launch":true,"schema_version":2})");
}

TEST(Settings, ReaderRules) {
  struct Case { const char* text; const char* error; };  // error: empty when it reads
  // Known fields are strict: a repeated one, a null or a port above 65535 is an error. Unknown
  // fields are skipped whatever they contain. A document may also be an array whose values fill
  // the fields in order, and an empty array reads as well.
  for (const auto& c : std::vector<Case>{
           {R"({"gateway_port": 1, "gateway_port": 2})", "duplicate field `gateway_port`"},
           {R"({"search_url": null})", "invalid type: null, expected a string"},
           {R"({"gateway_port": 70000})", "invalid value: integer `70000`, expected u16"},
           {R"({"unknown": [1, {"x": 2}], "device_name": "d"})", ""},
           {R"([["a"], 20000])", ""},
           {R"({} x)", "trailing characters"},
           {"[]", ""}}) {
    auto r = settings_from_json(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // The first value goes to bootstraps and the second to gateway_port.
  auto positional = settings_from_json(R"([["a"], 20000])");
  EXPECT_EQ(positional->bootstraps, std::vector<std::string>{"a"});
  EXPECT_EQ(positional->gateway_port, 20000);
  EXPECT_TRUE(positional->engine_autostart);     // missing trailing values take their defaults
  EXPECT_EQ(positional->schema_version, 1u);     // a document without it is version 1
}

// What load_settings makes of each file, and what it leaves on disk.
TEST(Settings, LoadMigratesRepairsAndBacksUp) {
  struct Case {
    std::optional<std::string> file;  // none: no desktop.json
    std::uint16_t port;
    std::uint32_t schema;
    bool saved;   // desktop.json rewritten in the current form
    bool backup;  // desktop.json.corrupt.bak holds the old bytes
  };
  // "{}" reads as version 1, so it is migrated to 2 and saved. Port 8080 is replaced by 16527 and
  // saved even at version 2, while 20000 is kept. An unknown field alone causes no rewrite. Text
  // that doesn't parse, or holds a byte that is not UTF-8, gives the defaults and a backup, and
  // the file itself keeps its old bytes. A missing file is not created.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 16527, 2, false, false},
           {"{}", 16527, 2, true, false},
           {R"({"gateway_port": 8080, "schema_version": 2})", 16527, 2, true, false},
           {R"({"gateway_port": 20000, "schema_version": 2, "extra": 1})", 20000, 2, false, false},
           {R"({"gateway_port": 20000, "schema_version": 1})", 20000, 2, true, false},
           {"not json {", 16527, 2, false, true},
           {std::string("{\"device_name\": \"\xff\"}"), 16527, 2, false, true}}) {
    TempHome home;
    if (c.file) write_file(settings_path(), *c.file);
    std::vector<std::string> lines;
    DesktopSettings s = load_settings([&](const std::string& l) { lines.push_back(l); });
    const std::string label = c.file.value_or("(none)");
    EXPECT_EQ(s.gateway_port, c.port) << label;
    EXPECT_EQ(s.schema_version, c.schema) << label;
    const std::string now = fakes::read_file(settings_path());
    if (c.saved) {
      EXPECT_EQ(*settings_from_json(now), s) << label;
      EXPECT_EQ(now.find("extra"), std::string::npos) << label;
    } else {
      EXPECT_EQ(now, c.file.value_or("")) << label;  // untouched (or still absent)
    }
    const fs::path bak = home.data() / "desktop.json.corrupt.bak";
    EXPECT_EQ(fs::exists(bak), c.backup) << label;
    if (c.backup) {
      EXPECT_EQ(fakes::read_file(bak), *c.file);
      ASSERT_EQ(lines.size(), 1u);
      // The start and end of the message are fixed; the parser's own reason between the brackets
      // is left open.
      EXPECT_EQ(lines[0].rfind("velthorne: " + settings_path().string() + " failed to parse (", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("); backing it up \u2192 .corrupt.bak, using defaults"), std::string::npos);
      EXPECT_EQ(s, DesktopSettings{});
    } else {
      EXPECT_TRUE(lines.empty()) << label;
    }
  }
}

TEST(Settings, SaveIsAtomicAndPrivate) {
  TempHome home;
  DesktopSettings s;
  s.device_name = "desk";
  // The data folder doesn't exist yet, so saving has to create it, with the private mode checked
  // below.
  ASSERT_TRUE(save_settings_file(s));
  EXPECT_EQ(fakes::read_file(settings_path()), settings_to_json(s));
  // The temporary file must be gone once the save has succeeded.
  EXPECT_FALSE(fs::exists(home.data() / "desktop.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the folder of keys and swarm secrets
  EXPECT_EQ(load_settings(), s);

  // A data directory that cannot be made: the writer says why.
  write_file(home.path() / "file", "x");
  ::setenv("HOME", (home.path() / "file").c_str(), 1);
  // HOME now names a plain file, so no folder can be made beneath it, and the system's reason must
  // reach the caller.
  auto r = save_settings_file(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
}

// An older install left the data folder open to others: start-up makes it
// private and says so; a private or missing folder is left as it is, and the
// home folder above it is never touched.
TEST(Settings, DataDirTightenedAtStartUp) {
  struct Case { std::optional<unsigned> mode; const char* said; };
  // One bit for group or others is enough: 0701 is tightened just as 0755 is. A null text means
  // that nothing may be reported.
  for (const auto& c : std::vector<Case>{{0755, "0755"}, {0750, "0750"}, {0701, "0701"}, {0700, nullptr},
                                         {std::nullopt, nullptr}}) {
    TempHome home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    if (c.mode) {
      fs::create_directories(home.data());
      // Set explicitly, because the mode of a newly created folder depends on the umask of whoever
      // runs the tests.
      ASSERT_EQ(::chmod(home.data().c_str(), *c.mode), 0);
    }
    std::vector<std::string> lines;
    tighten_data_dir([&](const std::string& l) { lines.push_back(l); });
    struct stat st {};
    ASSERT_EQ(::stat(home.path().c_str(), &st), 0);
    // The wider mask also takes in the set-id and sticky bits, so a change to those would show.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (!c.mode) {
      EXPECT_FALSE(fs::exists(home.data()));
    } else {
      ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.said;
    }
    if (c.said) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "velthorne-desktop: made " + home.data().string() + " private (mode " + c.said + " -> 0700)");
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

// Writers of one file at once (the agents' pid file is rewritten from the
// threads of both roles): every write succeeds, the file always holds one
// whole text, and no temporary is left.
TEST(Settings, WriteAtomicUniqueWithConcurrentWriters) {
  TempHome home;
  fs::create_directories(home.data());
  const fs::path p = home.data() / "desktop-agents.pid";
  std::set<std::string> texts;
  // Each text has its own letter and length, from 1001 to 7980 bytes with the newline, so a mixed
  // or cut-off file matches none of them.
  for (int w = 0; w < 8; ++w) texts.insert(std::string(1000 + 997 * w, static_cast<char>('a' + w)) + "\n");
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const auto& text : texts) {
    // The text is copied into the thread, while the path, counter and home are shared; the joins
    // below must finish before those go out of scope.
    writers.emplace_back([&, text] {
      for (int i = 0; i < 50; ++i)
        if (!write_atomic_unique(p, text)) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Which writer comes last is open, so any one of the eight texts will do, as long as it is
  // complete.
  EXPECT_TRUE(texts.count(fakes::read_file(p)));
  std::vector<std::string> names;
  // Lists the whole folder, so a leftover temporary is caught whatever its name.
  for (const auto& e : fs::directory_iterator(home.data())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"desktop-agents.pid"});
}

TEST(Settings, WriteAtomicReplacesWholeFile) {
  TempHome home;
  fs::create_directories(home.data());
  const fs::path p = home.data() / "sessions.json";
  ASSERT_TRUE(write_atomic(p, "first, longer text"));
  // Shorter than the first text on purpose: writing over the old bytes in place would leave
  // "second longer text".
  ASSERT_TRUE(write_atomic(p, "second"));
  EXPECT_EQ(fakes::read_file(p), "second");
  EXPECT_FALSE(fs::exists(home.data() / "sessions.tmp"));
}

}  // namespace
}  // namespace desktop
