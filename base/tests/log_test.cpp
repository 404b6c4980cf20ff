#include <gtest/gtest.h>

#include <cstdlib>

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
      {"bogus,agent=loud", "agent", spdlog::level::warn},  // unknown words ignored
      {" off , net = info ", "net", spdlog::level::info},
      {"warning", "x", spdlog::level::warn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::detail::filter_level(c.filter, c.module), c.want)
        << (c.filter ? c.filter : "(null)") << " / " << c.module;
  }
}

TEST(Log, LoggersTakeTheFilterFromTheEnvironment) {
  ::setenv(base::kLogEnvVar, "error,base.test=debug", 1);
  base::init_logging();
  EXPECT_EQ(base::logger("base.test")->level(), spdlog::level::debug);
  EXPECT_EQ(base::logger("base.other")->level(), spdlog::level::err);
  ::setenv(base::kLogEnvVar, "info", 1);
  base::init_logging();  // re-reading updates existing loggers
  EXPECT_EQ(base::logger("base.test")->level(), spdlog::level::info);
  ::unsetenv(base::kLogEnvVar);
}
