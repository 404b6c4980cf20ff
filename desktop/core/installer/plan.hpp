#pragma once
// Install plans: for one engine on one operating system, what would be run,
// downloaded and checked, and what the user is told before and after; or
// the blocker text that says why no install is possible here.
//
// Downloaded code is never piped into a shell: a script or installer is
// first saved as a file (its SHA-256 checked where the vendor publishes
// one) and then run. A summary says what is checked and, when the vendor
// publishes no checksum, that only the HTTPS download vouches for the file.
//
// Planning runs outside programs (the tool probe, one release lookup) and
// blocks; it keeps no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/core/installer/settings.hpp"

namespace desktop {

enum class TargetOs { MacOs, Linux, Windows };
enum class InstallVariant { Unspecified, DesktopApp, CommandLine };

// "app" -> DesktopApp, "cli" -> CommandLine (exactly); anything else Unspecified.
InstallVariant parse_install_variant(const std::optional<std::string>& text);

struct ToolProbe {
  std::optional<std::string> nvidia_driver;   // "550.54.14"
  std::optional<std::string> python_version;  // "3.13.1"
  bool docker = false;
  bool uv = false;
};
ToolProbe probe_install_tools(const ProgramSearch& search);

// A program started directly (no shell); a bare name is looked up on PATH.
struct RunStep {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const RunStep&) const = default;
};
// A file fetched into the engine folder under `file_name`; when `sha256`
// (lower-case hex) is known the file must match it before anything uses it.
struct DownloadStep {
  std::string url;
  std::string file_name;
  std::optional<std::string> sha256;
  bool operator==(const DownloadStep&) const = default;
};
// A downloaded application (an AppImage), made executable and started on
// its own: it runs on after the install; only an early failure counts.
struct LaunchStep {
  std::string file_name;
  std::string label;  // "LM Studio"
  bool operator==(const LaunchStep&) const = default;
};
using InstallStep = std::variant<RunStep, DownloadStep, LaunchStep>;

// The engine must answer on `url` within `seconds`.
struct WaitHealthy {
  std::string url;
  std::uint64_t seconds = 0;
  bool operator==(const WaitHealthy&) const = default;
};
// `program` must become findable.
struct OnPath {
  std::string program;
  bool operator==(const OnPath&) const = default;
};
// Nothing is tested; `text` is the closing message.
struct Note {
  std::string text;
  bool operator==(const Note&) const = default;
};
// The engine's server is started as the Run button does it. The install
// ends well either way: with `up_text` when the server answered, else with
// `down_text`, whose "{}" is replaced by why it did not.
struct StartServer {
  std::string up_text;
  std::string down_text;
  bool operator==(const StartServer&) const = default;
};
using FinishCheck = std::variant<WaitHealthy, OnPath, Note, StartServer>;

struct InstallPlan {
  std::string summary;
  std::vector<InstallStep> steps;
  FinishCheck finish;
  std::string engine;  // canonical id
  std::optional<std::string> starter_model;
  bool verified = false;  // the recipe was tried end to end on that system
};

// A tool a supported plan still needs that is missing (curl, brew), or nothing.
std::optional<std::string> install_prerequisite_blocker(std::string_view engine, TargetOs os,
                                                        const InstallerSettings& settings);

// The plan, or the blocker text.
base::Result<InstallPlan, std::string> build_install_plan(std::string_view engine, TargetOs os,
                                                          InstallVariant variant, const InstallerSettings& settings);

// The answer of the `install_plan` command.
struct InstallPlanReply {
  std::string engine;  // as the caller gave it
  bool supported = false;
  std::string summary;
  bool verified = false;
  bool already_installed = false;
  std::optional<std::string> blocker;
  bool cli_available = false;
};

// `accel` is accepted and has no effect on any plan. Plans for Linux.
InstallPlanReply install_plan(std::string_view engine, const std::optional<std::string>& accel,
                              const std::optional<std::string>& variant, const InstallerSettings& settings);
// The reply when planning itself broke down.
InstallPlanReply install_plan_failed(std::string_view engine);
// Keys in the order engine, supported, summary, verified, already_installed,
// blocker (null when none), cli_available.
nlohmann::ordered_json to_json(const InstallPlanReply& r);

}  // namespace desktop
