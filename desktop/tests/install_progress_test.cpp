#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "desktop/core/install_progress.hpp"
#include "base/utf8.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

TEST(InstallProgress, PayloadMembersInOrderAndNoNullPercent) {
  EXPECT_EQ(install_progress_json({"ollama", "log", "hi", std::nullopt}),
            R"({"engine":"ollama","kind":"log","message":"hi"})");
  EXPECT_EQ(install_progress_json({"ollama", "download", "x", 42}),
            R"({"engine":"ollama","kind":"download","message":"x","percent":42})");
}

std::vector<std::string> read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    // Written in small pieces so lines cross read boundaries.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      auto n = std::min<std::size_t>(3, bytes.size() - i);
      EXPECT_EQ(::write(fds[1], bytes.data() + i, n), static_cast<ssize_t>(n));
    }
    ::close(fds[1]);
  });
  std::vector<InstallProgress> events;
  forward_install_output(fds[0], "ollama", [&](const InstallProgress& p) { events.push_back(p); });
  writer.join();
  std::vector<std::string> out;
  for (const auto& e : events) {
    EXPECT_EQ(e.engine, "ollama");
    EXPECT_EQ(e.kind, "log");
    EXPECT_FALSE(e.percent);
    out.push_back(e.message);
  }
  return out;
}

TEST(InstallProgress, ReaderSplitsLinesAndKeepsDrainingPastBadBytes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(read_all("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(read_all("one\n\ntwo\n"), (V{"one", "", "two"}));
  // One stray byte neither ends the stream nor loses the lines after it.
  EXPECT_EQ(read_all("ok\nbad \xff here\nafter\n"), (V{"ok", "bad \xEF\xBF\xBD here", "after"}));
  EXPECT_EQ(read_all(""), V{});
  EXPECT_EQ(read_all(std::string(20000, 'x') + "\nend"), (V{std::string(20000, 'x'), "end"}));
}

// A line past 64 KiB keeps its first 64 KiB (whole characters) and says how
// much was cut; the line end, CR LF included, is not counted as cut.
TEST(InstallProgress, LongLinesAreCut) {
  constexpr std::size_t kMax = LineSplitter::kMaxLine;
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string in;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {std::string(kMax + 134464, 'x') + "\nend", {std::string(kMax, 'x') + " \u2026 [134464 bytes cut]", "end"}},
      {std::string(kMax, 'y') + "\r\nnext\n", {std::string(kMax, 'y'), "next"}},
      {std::string(kMax + 3, 'y') + "\r\n", {std::string(kMax, 'y') + " \u2026 [3 bytes cut]"}},
      // The limit falls inside a two-byte character: it goes with the rest.
      {std::string(kMax - 1, 'a') + e_acute + "tail\n", {std::string(kMax - 1, 'a') + " \u2026 [6 bytes cut]"}},
      {std::string(kMax - 2, 'a') + e_acute + "tail\n", {std::string(kMax - 2, 'a') + e_acute + " \u2026 [4 bytes cut]"}},
      // Unterminated at the end of the stream.
      {"ok\n" + std::string(kMax + 1, 'z'), {"ok", std::string(kMax, 'z') + " \u2026 [1 bytes cut]"}},
  };
  for (const auto& c : cases) {
    // Fed in pieces of every size from 1 byte up, as a pipe hands them out.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(8192), c.in.size()}) {
      LineSplitter split;
      std::vector<std::string> got;
      auto keep = [&](const std::string& l) { got.push_back(l); };
      for (std::size_t i = 0; i < c.in.size(); i += piece) split.feed(std::string_view(c.in).substr(i, piece), keep);
      split.end(keep);
      EXPECT_EQ(got, c.lines) << "piece " << piece << ", input of " << c.in.size() << " bytes";
    }
  }
  // 32 MiB without a line end in 64-byte pieces: every byte is looked at
  // once, so this is quick; one that rescanned its buffer would not finish.
  LineSplitter split;
  std::vector<std::string> got;
  const std::string piece(64, 'q');
  for (int i = 0; i < (32 << 20) / 64; ++i) split.feed(piece, [&](const std::string& l) { got.push_back(l); });
  split.end([&](const std::string& l) { got.push_back(l); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(kMax, 'q') + " \u2026 [" + std::to_string((32u << 20) - kMax) + " bytes cut]");
}

TEST(Text, Utf8) {
  struct Case { std::string in; bool valid; std::string lossy; };
  for (const auto& c : std::vector<Case>{
           {"plain", true, "plain"},
           {"\xC3\xA9", true, "\xC3\xA9"},
           {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
           {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
           {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
           {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"a\xE2\x82", false, "a\xEF\xBF\xBD"},                       // truncated: one replacement
           {"\xE2\x82(", false, "\xEF\xBF\xBD("}}) {
    EXPECT_EQ(base::utf8::valid(c.in), c.valid) << c.in;
    EXPECT_EQ(base::utf8::lossy(c.in), c.lossy) << c.in;
  }
}

}  // namespace
}  // namespace desktop
