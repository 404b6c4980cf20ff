#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.hpp"

using spdlog::level::level_enum;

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
    EXPECT_EQ(base::detail::filter_level(c.filter, c.module), c.want)
        << (c.filter ? c.filter : "(null)") << " / " << c.module;
    EXPECT_TRUE(base::detail::filter_problems(c.filter).empty()) << (c.filter ? c.filter : "(null)");
  }
}

// One directive that does not read makes the whole filter "warn", even when
// the others would: the problem names each such directive as written.
TEST(LogFilter, AnUnusableFilterIsWarnAndSaysWhy) {
  struct Case { const char* filter; std::vector<std::string> rejected; };
  const Case cases[] = {
      {"debug,agent=loud", {"agent=loud"}},
      {"info,bogus", {"bogus"}},
      {"=info,debug", {"=info"}},
      {"trace, p2p noise=debug ,x=info=debug", {"p2p noise=debug", "x=info=debug"}},
      {"p2p", {"p2p"}},  // a module needs its level
  };
  for (const auto& c : cases) {
    for (const char* module : {"agent", "p2p", "x"}) {
      EXPECT_EQ(base::detail::filter_level(c.filter, module), spdlog::level::warn) << c.filter << " / " << module;
    }
    const auto p = base::detail::filter_problems(c.filter);
    EXPECT_EQ(p.rejected, c.rejected) << c.filter;
    EXPECT_FALSE(p.not_utf8);
  }
  EXPECT_EQ(base::describe(base::detail::filter_problems("info,agent=loud")),
            "VELTHORNE_LOG: directive \"agent=loud\" not understood (a directive is a level, or module=level); "
            "using the filter \"warn\"");
  EXPECT_EQ(base::describe(base::detail::filter_problems("a,b=c")),
            "VELTHORNE_LOG: directives \"a\", \"b=c\" not understood (a directive is a level, or module=level); "
            "using the filter \"warn\"");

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
  EXPECT_EQ(base::logger("base.other")->level(), spdlog::level::err);
  ::setenv(base::kLogEnvVar, "info", 1);
  base::init_logging();  // re-reading updates existing loggers
  EXPECT_EQ(base::logger("base.test")->level(), spdlog::level::info);
  ::setenv(base::kLogEnvVar, "info,base.test=chatty", 1);
  EXPECT_EQ(base::init_logging().rejected, std::vector<std::string>{"base.test=chatty"});
  EXPECT_EQ(base::logger("base.test")->level(), spdlog::level::warn);
  ::unsetenv(base::kLogEnvVar);
}
