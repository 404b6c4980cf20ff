#pragma once
// The operations of the engine installer, the probes, the gateway relay and
// the connectors that the page's commands run. The commands (argument
// handling, settings, fallbacks, reply shapes) are the core's; the work is
// the installer's (desktop/core/installer, probes, gateway_client,
// connectors, cli_install), plugged in by `installer_operations`. A command
// whose operation is left empty, or whose operation throws, answers as when
// its blocking task failed: its fallback reply, or the failure text.
//
// Every operation may be called from any thread and may block.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/core/cli_install.hpp"
#include "desktop/core/connectors.hpp"
#include "desktop/core/gateway_client.hpp"
#include "desktop/core/installer/plan.hpp"
#include "desktop/core/installer/runner.hpp"
#include "desktop/core/ipc.hpp"
#include "desktop/core/probes.hpp"

namespace desktop {

// The agents' status ports, for the snapshot.
struct StatusPorts {
  std::uint16_t provider = 9464;
  std::uint16_t gateway = 9465;
};

struct InstallerOps {
  std::function<std::vector<DetectedEngineRow>()> detect_running_engines;
  std::function<std::vector<std::string>()> list_installed_engines;
  std::function<InstallPlanReply(const std::string& engine, const std::optional<std::string>& accel,
                                 const std::optional<std::string>& variant)>
      plan_engine_install;
  std::function<base::Status<std::string>(const ProgressSink& progress, const std::string& engine,
                                          const std::optional<std::string>& accel,
                                          const std::optional<std::string>& variant)>
      run_engine_install;
  std::function<base::Status<std::string>(const std::string& engine)> start_engine;

  std::function<std::optional<nlohmann::json>(bool provider_running, bool gateway_running, const StatusPorts& ports)>
      collect_status_snapshot;
  // The body is the chat relay's JSON text (chat_request_body).
  std::function<base::Result<nlohmann::json, std::string>(std::uint16_t gateway_port, const std::string& body)>
      gateway_chat_request;
  std::function<base::Result<std::string, std::string>(std::uint16_t gateway_port, const nlohmann::json& body)>
      test_gateway_chat;
  std::function<bool(std::uint16_t gateway_port)> gateway_reachable;
  std::function<base::Result<std::vector<SearchResult>, std::string>(const std::string& query, const std::string& base)>
      search_web;
  std::function<SystemInfo()> probe_system_info;

  // `gateway_base` is "http://127.0.0.1:{port}".
  std::function<std::vector<ConnectorStatusRow>()> connector_status;
  std::function<base::Result<ConnectorPreviewReply, std::string>(const std::string& key, const std::string& gateway_base)>
      connector_preview;
  std::function<base::Result<ConnectorApplyReply, std::string>(const std::string& key, const std::string& gateway_base,
                                                               const std::vector<std::string>& models)>
      connector_apply;
  std::function<base::Result<ConnectorDisconnectReply, std::string>(const std::string& key)> connector_disconnect;

  std::function<base::Result<CliInstallResult, std::string>()> install_cli;
  std::function<base::Status<std::string>()> uninstall_cli;
};

// The installer's operations as this build has them, on the machine's real
// programs, engines and folders.
InstallerOps installer_operations();

// Between the installer's JSON values and the core's (member order kept).
Json to_core_json(const nlohmann::json& v);
nlohmann::json to_installer_json(const Json& v);

}  // namespace desktop
