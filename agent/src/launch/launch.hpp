#pragma once
// `launch`: find an installed coding tool, wire it to the local gateway
// (environment for the child and/or its configuration file), then replace
// this process with it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/src/main/cli.hpp"
#include "base/result.hpp"

namespace agent::launch {

enum class LaunchWiring { OpenAiEnv, AnthropicEnv, ConfigFile };

struct LaunchTool {
  const char* name;
  std::vector<const char*> programs;
  std::vector<const char*> extra_args;
  LaunchWiring wiring;
  const char* install_hint;
};

const std::vector<LaunchTool>& launch_tools();
const char* wiring_label(LaunchWiring w);

// Environment pairs the wiring sets for the child.
std::vector<std::pair<std::string, std::string>> wiring_env(LaunchWiring w, std::string_view base,
                                                            std::string_view api_key);
// A shell single-quoted word.
std::string shell_quote(std::string_view s);
std::optional<std::string> find_tool_program(const std::vector<const char*>& programs);
// The child's argument list (without argv[0]).
std::vector<std::string> child_args(const LaunchTool& t, std::string_view model, const std::vector<std::string>& args);
// False when the gateway is judged unreachable.
bool gateway_reachable(std::string_view base);

// Returns only on failure or after --list / --print-env output.
base::Result<void, base::Error> run_launch(const cli::LaunchArgs& args);

}  // namespace agent::launch
