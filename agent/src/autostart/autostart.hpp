#pragma once
// Engine autostart: when asked, the provider starts a local engine's server
// that is not answering yet (Ollama's `ollama serve`, LM Studio's
// `lms server start`) and waits until it answers.
//
// The launched engine is detached: a new session, null standard streams, no
// descriptor of ours, reaped by a detached waiter thread; it outlives the
// agent. Runs on the provide runner's thread and blocks it for up to the
// wait (30 s) plus one probe.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/provider/console.hpp"
#include "base/result.hpp"

namespace agent::autostart {

struct AutostartSpec {
  std::vector<std::string> candidates;  // launcher paths in search order, each once
  std::vector<std::string> args;
  std::string display_name;  // "Ollama", "LM Studio"
};

// The launcher table, by exact engine kind text: "ollama" and "lm-studio".
// The candidate list is searched from the environment of this moment.
std::optional<AutostartSpec> autostart_spec_for(std::string_view kind);

// PATH entries (an empty entry is the working folder), then HOME (else
// USERPROFILE) joined with each extra folder and ".local/bin", then
// /usr/local/bin, /usr/bin, /bin, /opt/homebrew/bin; each joined with
// `program`; a path produced twice keeps its first place.
std::vector<std::string> launcher_candidates(std::string_view program, const std::vector<std::string>& extra_home);

// The first candidate that is a regular file (after symbolic links) with an
// execute bit.
std::optional<std::string> first_executable(const std::vector<std::string>& candidates);

std::string display_path_list(const std::vector<std::string>& candidates);

// Probe pacing; the defaults are the product's, tests shorten them.
struct AutostartTiming {
  std::chrono::milliseconds interval{500};
  std::chrono::milliseconds wait{30'000};
};

// Probes with `adapter.list_models()`; when unreachable, launches the spec's
// program and probes every interval until it answers or the wait is over.
// Errors (no prefix): "--engine-autostart: cannot find the {} launcher
// (looked for: {}) — install {} or start its server yourself",
// "--engine-autostart: failed to launch {}: {}", "--engine-autostart: {} did
// not become reachable at {} within {}s of launch — check its logs, or start
// it yourself".
base::Result<void, std::string> autostart_engine(const std::string& url, const AutostartSpec& spec,
                                                 const EngineAdapter& adapter, const provider::Say& say,
                                                 AutostartTiming timing = {});

// Starts `path` with `args` in a new session with /dev/null as its standard
// streams and no other inherited descriptor, and reaps it on a detached
// thread. The error is the operating system's text.
base::Result<void, std::string> spawn_engine_detached(const std::string& path, const std::vector<std::string>& args);

}  // namespace agent::autostart
