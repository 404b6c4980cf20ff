/*
 * Table-driven checks of the log filter, from parsing one string to the bytes that reach standard
 * error. The first two tests hand a filter and a module name straight to the parsing helpers, so
 * they don't depend on the environment. The later ones change environment variables and call
 * init_logging() afterwards, because that call applies the new value to the loggers. Environment
 * and loggers belong to the whole process: the tests unset the variables they set, but the loggers
 * keep their last level.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.hpp"

using spdlog::level::level_enum;

// The most specific entry wins: "p2p=trace,p2p.noise=error" gives p2p.noise err, not trace. An
// entry for one module leaves the others at the default, so "p2p=debug" keeps agent at warn. The
// last row shows that "::" separates parent and child just as "." does.
TEST(LogFilter, ModuleLevels) {
  struct Case { const char* filter; const char* module; level_enum want; };
  const Case cases[] = {
      {nullptr, "p2p", spdlog::level::warn},  // default when unset
      {"", "p2p", spdlog::level::warn},
      {"info", "p2p", spdlog::level::info},
      {"info,p2p=trace", "p2p", spdlog::level::trace},
      {"info,p2p=trace", "p2p.noise", spdlog::level::trace},  // parent entry applies
      {"p2p=trace,p2p.noise=error", "p2p.noise", spdlog::level::err},
      {"p2p=debug", "agent", spdlog::level::warn},
      {"DEBUG", "x", spdlog::level::debug},
      {" off , net = info ", "net", spdlog::level::info},
      {"warning", "x", spdlog::level::warn},
      {"info,,", "x", spdlog::level::info},  // empty directives are nothing
      {"velthorne_network=debug", "velthorne_network::pcp", spdlog::level::debug},
  };
  for (const auto& c : cases) {
    // The filter is replaced by "(null)" in the failure text because streaming a null char pointer
    // is undefined.
    EXPECT_EQ(base::detail::filter_level(c.filter, c.module), c.want)
        << (c.filter ? c.filter : "(null)") << " / " << c.module;
    // A level of warn alone would prove little, since a rejected filter gives warn too; the empty
    // problem list shows that the row was accepted.
    EXPECT_TRUE(base::detail::filter_problems(c.filter).empty()) << (c.filter ? c.filter : "(null)");
  }
}

// One directive that does not read makes the whole filter "warn", even when
// the others would: the problem names each such directive as written.
TEST(LogFilter, AnUnusableFilterIsWarnAndSaysWhy) {
  // Rejected directives are listed in filter order, without the spaces around them but with inner
  // ones kept, as in "p2p noise=debug".
  struct Case { const char* filter; std::vector<std::string> rejected; };
  const Case cases[] = {
      {"debug,agent=loud", {"agent=loud"}},
      {"info,bogus", {"bogus"}},
      {"=info,debug", {"=info"}},
      {"trace, p2p noise=debug ,x=info=debug", {"p2p noise=debug", "x=info=debug"}},
      {"p2p", {"p2p"}},  // a module needs its level
  };
  for (const auto& c : cases) {
    // Modules that the bad directive doesn't name are tried as well: with "debug,agent=loud", p2p
    // must get warn and not the debug that the valid part asks for.
    for (const char* module : {"agent", "p2p", "x"}) {
      EXPECT_EQ(base::detail::filter_level(c.filter, module), spdlog::level::warn) << c.filter << " / " << module;
    }
    const auto p = base::detail::filter_problems(c.filter);
    EXPECT_EQ(p.rejected, c.rejected) << c.filter;
    EXPECT_FALSE(p.not_utf8);
  }
  // The wording follows the count: one rejected directive gives the singular, two give the plural
  // with a comma between the quoted names.
  EXPECT_EQ(base::describe(base::detail::filter_problems("info,agent=loud")),
            "VELTHORNE_LOG: directive \"agent=loud\" not understood (a directive is a level, or module=level); "
            "using the filter \"warn\"");
  EXPECT_EQ(base::describe(base::detail::filter_problems("a,b=c")),
            "VELTHORNE_LOG: directives \"a\", \"b=c\" not understood (a directive is a level, or module=level); "
            "using the filter \"warn\"");

  // The byte 0xff occurs nowhere in UTF-8. It spoils the whole filter, so module x gets warn
  // although "info" stands before it.
  const char not_utf8[] = "info,p2p=\xff";
  EXPECT_EQ(base::detail::filter_level(not_utf8, "x"), spdlog::level::warn);
  EXPECT_TRUE(base::detail::filter_problems(not_utf8).not_utf8);
  EXPECT_EQ(base::describe(base::detail::filter_problems(not_utf8)),
            "VELTHORNE_LOG is not valid UTF-8; using the filter \"warn\"");
  EXPECT_EQ(base::describe(base::detail::filter_problems("info")), "");
}

TEST(Log, LoggersTakeTheFilterFromTheEnvironment) {
  ::setenv(base::kLogEnvVar, "error,base.test=debug", 1);
  EXPECT_TRUE(base::init_logging().empty());
  EXPECT_EQ(base::logger("base.test")->level(), spdlog::level::debug);
  // base.other has no entry of its own and takes the bare level.
  EXPECT_EQ(base::logger("base.other")->level(), spdlog::level::err);
  ::setenv(base::kLogEnvVar, "info", 1);
  base::init_logging();  // re-reading updates existing loggers
  // The new filter has no base.test entry, so the debug level set earlier must not survive.
  EXPECT_EQ(base::logger("base.test")->level(), spdlog::level::info);
  ::setenv(base::kLogEnvVar, "info,base.test=chatty", 1);
  // The rejected directive takes the valid "info" down with it, and the existing logger drops to
  // warn.
  EXPECT_EQ(base::init_logging().rejected, std::vector<std::string>{"base.test=chatty"});
  EXPECT_EQ(base::logger("base.test")->level(), spdlog::level::warn);
  ::unsetenv(base::kLogEnvVar);
}

// What the process writes to standard error while `f` runs.
template <typename F>
std::string stderr_of(F f) {
  // Text already buffered must go to the real standard error first, or it would turn up in the
  // capture.
  std::fflush(stderr);
  char path[] = "/tmp/vt-log-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  // This copy is the only way back to the real standard error once descriptor 2 points at the
  // temporary file. The restore runs after f returns, so f must not throw.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  f();
  // Flush while descriptor 2 still points at the file; later, buffered text would miss the
  // capture.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // fd shares its file offset with the descriptor that was written through, so it stands at the
  // end of the output and has to be rewound before reading.
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);
  return out;
}

// Text from outside (a peer's record, an engine's error) reaches the log as
// one line: control characters are written as escapes, so nothing can end
// the line, start a forged one, or drive the operator's terminal. Other
// text, the em dash included, is written as it is.
TEST(Log, ControlCharactersInAMessageAreEscaped) {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv(base::kLogEnvVar);
  // With the variable unset the level is warn, which lets the warn() calls below through.
  base::init_logging();
  struct Case {
    std::string field, written;
  };
  const std::vector<Case> cases = {
      {"12D3KooW\nvelthorne-agent: node up \u2014 libp2p=EVIL", "12D3KooW\\nvelthorne-agent: node up \u2014 libp2p=EVIL"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m next\xc2\x85line", "csi\\u009b31m next\\u0085line"},
      {"lone \x9b byte", "lone \\x9b byte"},
      {"caf\xc3\xa9 \xe2\x9c\x93 plain", "caf\xc3\xa9 \xe2\x9c\x93 plain"},
  };
  for (const auto& c : cases) {
    const std::string out = stderr_of([&] { base::logger("base.escape")->warn("peer_id mismatch: record={} x", c.field); });
    const std::string want = "peer_id mismatch: record=" + c.written + " x\n";
    // Only the tail is compared, because a prefix with the logger name precedes the message.
    // Output shorter than expected is compared whole, since the unsigned subtraction would wrap
    // and substr would throw.
    EXPECT_EQ(out.size() >= want.size() ? out.substr(out.size() - want.size()) : out, want);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(" base.escape: peer_id mismatch"), std::string::npos) << out;
  }
  ::unsetenv("NO_COLOR");
}
