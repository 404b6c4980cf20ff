#pragma once
// The main body of velthorne-agent: dispatch of the parsed command line.
// Runs on the process's main thread and blocks; returns success or one
// error text for the exit point.
#include <cstdint>

#include "agent/src/main/cli.hpp"
#include "base/result.hpp"

namespace agent::cli {

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

base::Result<void, base::Error> run_cli(Cli cli);

}  // namespace agent::cli
