// velthorne-agent: hardening, logging, command line, dispatch, exit status.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/src/console/operator_line.hpp"
#include "agent/src/hardening/hardening.hpp"
#include "agent/src/main/cli.hpp"
#include "agent/src/main/run.hpp"
#include "base/log.hpp"

namespace {

// Ends the process without static destructors. A role's node thread is
// detached and may still be logging: destroying the logger registry under
// it crashes the exit. What a role opened (ledger, files) was closed when
// its scope ended; only the streams and loggers need a flush.
[[noreturn]] void exit_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can read a secret into memory.
  const auto hardening = agent::hardening::harden_process();
  std::signal(SIGPIPE, SIG_IGN);
  base::init_logging();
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
    exit_now(1);
  }
  exit_now(0);
}
