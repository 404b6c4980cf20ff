#pragma once
// The install runner: carries out an engine's plan step by step and reports
// everything it does as "install://progress" payloads, the only thing the
// page shows of an install. Every failure is reported as an "error" event
// before it is returned.
//
// One install per engine at a time (process-wide); a second one is refused.
// run_install blocks for the whole install (downloads, outside installers,
// a model pull that may take hours): call it from a worker thread. Events
// go to `emit` on that thread, in the order they happen.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/core/install_progress.hpp"
#include "desktop/core/installer/plan.hpp"
#include "desktop/core/installer/settings.hpp"

namespace desktop {

using ProgressSink = std::function<void(const InstallProgress&)>;

// A sink that sends each payload as the page event "install://progress"
// through `emit` (the shell's event sender, CoreEnv::emit).
ProgressSink install_progress_sink(std::function<void(const std::string& event, const nlohmann::json& payload)> emit);

// "512 B", "1.5 KB", "12.3 MB", "2048.0 GB".
std::string format_size(std::uint64_t bytes);
// format_size of a speed (negative: 0) followed by "/s".
std::string format_rate(double bytes_per_second);
// "estimating…" (0), "~59s left", "~1m 0s left".
std::string time_left_text(std::uint64_t seconds);
// The length a download will have: curl -sIL prints the headers of every
// response of a redirect chain; the last response's Content-Length counts.
// Nothing when it has none (or 0).
std::optional<std::uint64_t> final_content_length(std::string_view headers);

// Installs `engine` on `os` (the desktop passes Linux): already there ->
// "done" at once; a missing prerequisite or no plan -> "error"; otherwise
// the plan's steps, its finish check and, for Ollama, the starter model.
// `accel` is accepted and has no effect.
base::Result<void, std::string> run_install(const ProgressSink& emit, std::string_view engine,
                                            const std::optional<std::string>& accel,
                                            const std::optional<std::string>& variant,
                                            const InstallerSettings& settings, TargetOs os = TargetOs::Linux);

// The part of run_install after planning: steps, finish check, starter
// model and the closing event, for `plan` as given. `engine` is the
// caller's engine text (used on "done", "error" and starter-model events).
base::Result<void, std::string> run_plan(const ProgressSink& emit, std::string_view engine, const InstallPlan& plan,
                                         const InstallerSettings& settings);

}  // namespace desktop
