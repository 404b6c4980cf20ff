#pragma once
// Operator lines of the provider: one line each on standard error, with the
// program's prefix. Routines take a Say so that tests can read the lines.
//
// Thread-safe: each line is written with one call, so lines of different
// threads never interleave.
#include <functional>
#include <string_view>

namespace agent::provider {

// Receives one line without the "velthorne-agent: " prefix and without a
// line end.
using Say = std::function<void(std::string_view line)>;

// Writes "velthorne-agent: {line}\n" to standard error.
void say_to_stderr(std::string_view line);
Say stderr_say();

}  // namespace agent::provider
