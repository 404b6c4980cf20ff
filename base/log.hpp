#pragma once
// Logging set-up. Every module logs through a named spdlog logger
// (`base::logger("p2p.noise")`); levels come from VELTHORNE_LOG, a comma list
// of `level` and `module=level` items (default "warn"). Output goes to
// standard error, coloured unless NO_COLOR is set or stderr is not a terminal.
// Thread-safe: loggers are spdlog's multi-threaded kind.
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace base {

inline constexpr const char* kLogEnvVar = "VELTHORNE_LOG";

// Reads the environment and installs the default sink. Call once, early; later
// calls re-read the environment. Loggers made before it are updated too.
void init_logging();

// The logger for `module`, created on first use with the filter's level.
std::shared_ptr<spdlog::logger> logger(std::string_view module);

}  // namespace base

namespace base::detail {
// Exposed for tests: the level the filter text gives `module`.
spdlog::level::level_enum filter_level(const char* filter, std::string_view module);
}  // namespace base::detail
