#pragma once
// The operations of the engine installer, the probes, the gateway relay and
// the connectors that the page's commands run. The commands (argument
// handling, settings, fallbacks, reply shapes) are the core's; the work is
// the installer's, plugged in here by `install_core`. An operation left
// empty is not in this build: its command answers as when its blocking task
// failed (the command's fallback reply, or the failure text).
//
// Every operation may be called from any thread and may block.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/core/install_progress.hpp"
#include "desktop/core/ipc.hpp"

namespace desktop {

struct DetectedEngine {
  std::string label;
  std::string url;
  std::vector<std::string> models;
};

struct InstallPlan {
  std::string engine;
  bool supported = false;
  std::string summary;
  bool verified = false;
  bool already_installed = false;
  std::optional<std::string> blocker;
  bool cli_available = false;
};

struct GpuInfo {
  std::string name;
  std::optional<std::uint64_t> vram_bytes;
  bool unified = false;
};

struct SystemInfo {
  std::string os;
  std::string arch;
  std::string cpu;
  std::uint64_t ram_bytes = 0;
  std::vector<GpuInfo> gpus;
};

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
};

struct CliInstall {
  std::string path;
  std::string method;
  bool on_path = false;
  std::optional<std::string> note;
};

// The agents' status ports, for the snapshot.
struct StatusPorts {
  std::uint16_t provider = 9464;
  std::uint16_t gateway = 9465;
};

using ProgressSink = std::function<void(const InstallProgress&)>;

struct InstallerOps {
  std::function<std::vector<DetectedEngine>()> detect_running_engines;
  std::function<std::vector<std::string>()> list_installed_engines;
  std::function<InstallPlan(const std::string& engine, const std::optional<std::string>& accel,
                            const std::optional<std::string>& variant)>
      plan_engine_install;
  std::function<base::Status<std::string>(const ProgressSink& progress, const std::string& engine,
                                          const std::optional<std::string>& accel,
                                          const std::optional<std::string>& variant, bool from_page)>
      run_engine_install;
  std::function<base::Status<std::string>(const std::string& engine)> start_engine;

  std::function<std::optional<Json>(bool provider_running, bool gateway_running, const StatusPorts& ports)>
      collect_status_snapshot;
  std::function<base::Result<Json, std::string>(std::uint16_t gateway_port, const Json& body)> gateway_chat_request;
  std::function<base::Result<std::string, std::string>(std::uint16_t gateway_port, const Json& body)>
      test_gateway_chat;
  std::function<bool(std::uint16_t gateway_port)> gateway_reachable;
  std::function<base::Result<std::vector<SearchHit>, std::string>(const std::string& query, const std::string& base)>
      search_web;
  std::function<SystemInfo()> probe_system_info;

  // Connector rows and edits; `gateway_base` is "http://127.0.0.1:{port}".
  std::function<base::Result<Json, std::string>()> connector_status;
  std::function<base::Result<Json, std::string>(const std::string& gateway_base, const std::string& key)>
      connector_preview;
  std::function<base::Result<Json, std::string>(const std::string& gateway_base, const std::string& key,
                                                const std::vector<std::string>& models)>
      connector_apply;
  std::function<base::Result<Json, std::string>(const std::string& key)> connector_disconnect;

  std::function<base::Result<CliInstall, std::string>()> install_cli;
  std::function<base::Status<std::string>()> uninstall_cli;
};

// The records' JSON forms (keys in reply order, absent values as null).
Json detected_engine_value(const DetectedEngine& e);
Json install_plan_value(const InstallPlan& p);
Json system_info_value(const SystemInfo& s);
Json search_hit_value(const SearchHit& h);
Json cli_install_value(const CliInstall& c);

}  // namespace desktop
