// velthorne-agent: hardening, logging, command line, dispatch, exit status.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "agent/src/console/operator_line.hpp"
#include "agent/src/hardening/hardening.hpp"
#include "agent/src/main/cli.hpp"
#include "agent/src/main/run.hpp"
#include "base/log.hpp"

namespace {

// The streams and loggers flushed before main returns. The roles have
// stopped their node and joined its thread by then, so static destruction
// runs with no other thread left to log.
int finish(int code) {
  std::cout.flush();
  std::cerr.flush();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can read a secret into memory.
  const auto hardening = agent::hardening::harden_process();
  std::signal(SIGPIPE, SIG_IGN);
  // An unusable filter is "warn"; say so, since nothing else would show it.
  if (const auto problems = base::init_logging(); !problems.empty()) {
    agent::console::OperatorLine(std::cerr) << base::describe(problems);
  }
  agent::hardening::report_hardening(hardening);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = agent::cli::parse_command_line(args);
  if (auto* exit = std::get_if<agent::cli::ParseExit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->exit_code;
  }
  auto result = agent::cli::run_cli(std::move(std::get<agent::cli::Cli>(parsed)));
  if (!result) {
    agent::console::OperatorLine(std::cerr) << result.error().message;
    return finish(1);
  }
  return finish(0);
}
