#pragma once
// Logging set-up. Every module logs through a named spdlog logger
// (`base::logger("p2p.noise")`); levels come from VELTHORNE_LOG, a comma list
// of `level` and `module=level` directives (default "warn"). A filter with a
// directive that does not read, or that is not UTF-8, is "warn" as a whole:
// half of a filter would show a different set of lines than the one asked
// for. Output goes to standard error, coloured unless NO_COLOR is set or
// stderr is not a terminal. Thread-safe: loggers are spdlog's multi-threaded
// kind.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace base {

inline constexpr const char* kLogEnvVar = "VELTHORNE_LOG";

// What the filter text held that could not be used; empty when all of it was.
struct FilterProblems {
  std::vector<std::string> rejected;  // directives not understood, as written
  bool not_utf8 = false;
  bool empty() const { return rejected.empty() && !not_utf8; }
};

// Reads the environment and installs the default sink. Call once, early; later
// calls re-read the environment. Loggers made before it are updated too.
// Returns what was wrong with the filter, for the program to tell its user.
FilterProblems init_logging();

// One line naming the problems, e.g. `VELTHORNE_LOG: directive "p2p=loud" not
// understood (a directive is a level, or module=level); using the filter
// "warn"`; empty when there are none.
std::string describe(const FilterProblems& p);

// The logger for `module`, created on first use with the filter's level.
std::shared_ptr<spdlog::logger> logger(std::string_view module);

}  // namespace base

namespace base::detail {
// Exposed for tests: the level the filter text gives `module`, and what the
// text held that could not be used.
spdlog::level::level_enum filter_level(const char* filter, std::string_view module);
FilterProblems filter_problems(const char* filter);
}  // namespace base::detail
