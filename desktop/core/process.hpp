#pragma once
// Running outside programs: one spawn routine for every short-lived child of
// the desktop (ps, hostname, which, the editor launcher, one-shot agent
// commands). The child gets the null device as standard input and only the
// descriptors it is given; its outputs are collected or discarded.
//
// Functions are thread-safe (posix_spawn, no shared state).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace desktop {

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;  // the wait status
  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string describe() const;
};

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Environment changes for a child: every inherited variable stays unless
// named in `unset`; `set` adds or replaces.
struct EnvChanges {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
};

// The current environment with `changes` applied ("NAME=value" entries).
std::vector<std::string> child_environment(const EnvChanges& changes);

enum class Output { kCollect, kDiscard };

// Runs argv (argv[0] is looked up on PATH when it has no "/") and waits for
// it. The error is the operating system's text for a program that could not
// be started.
base::Result<Captured, std::string> run_program(const std::vector<std::string>& argv,
                                                Output output = Output::kCollect, const EnvChanges& env = {});

}  // namespace desktop
