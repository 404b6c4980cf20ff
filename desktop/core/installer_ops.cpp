/*
 * Builds the set of operations the page's commands call, each a small closure that forwards to the
 * function doing the work. The installer settings are worked out once, when the set is built, and
 * the closures for listing, planning, installing and starting engines each hold a copy, so a later
 * change to the environment does not reach them. The status snapshot instead assembles its sources
 * afresh on each call, from the ports it is given.
 */
#include "desktop/core/installer_ops.hpp"

#include <cstdlib>

#include "desktop/core/installer/engines.hpp"
#include "desktop/core/status_client.hpp"

namespace desktop {

// Both conversions go through text: the value is printed in full and parsed again. The printing
// throws on a string that is not valid UTF-8.
Json to_core_json(const nlohmann::json& v) { return Json::parse(v.dump()); }
nlohmann::json to_installer_json(const Json& v) { return nlohmann::json::parse(v.dump()); }

namespace {

// The desktop's end-to-end test installs from a server of its own: in test
// mode only, VELTHORNE_DESKTOP_TEST_VENDOR_SITE stands for every vendor's
// site (the paths stay the vendors').
InstallerSettings settings_for_this_run() {
  InstallerSettings s;
  const char* test = std::getenv("VELTHORNE_DESKTOP_SELFTEST");
  const char* site = std::getenv("VELTHORNE_DESKTOP_TEST_VENDOR_SITE");
  // Both variables must be set and non-empty; with only one of them the defaults stand, https-only
  // protocols included.
  if (!test || !*test || !site || !*site) return s;
  const std::string base = site;
  auto& v = s.sources;
  v.ollama_site = v.lmstudio_site = v.comfyui_download_site = v.uv_site = v.homebrew_site = v.llamacpp_page = base;
  v.ollama_script = base + "/install.sh";
  v.ollama_windows_script = base + "/install.ps1";
  v.exo_repo = base + "/exo.git";
  v.exo_release_api = base + "/releases/latest";
  // Has a folder of its own because its file name is the same as that of ollama_script, which sits
  // at the root of the site.
  v.vllm_metal_script = base + "/vllm-metal/install.sh";
  // The stand-in site speaks plain http on loopback.
  v.protocols = "=http,https";
  return s;
}

}  // namespace

InstallerOps installer_operations() {
  InstallerOps ops;
  const InstallerSettings settings = settings_for_this_run();
  ops.detect_running_engines = [] { return detect_engines_now(); };
  ops.list_installed_engines = [settings] { return list_installed_engines(settings); };
  ops.plan_engine_install = [settings](const std::string& e, const std::optional<std::string>& a,
                                       const std::optional<std::string>& v) { return install_plan(e, a, v, settings); };
  ops.run_engine_install = [settings](const ProgressSink& p, const std::string& e, const std::optional<std::string>& a,
                                      const std::optional<std::string>& v) { return run_install(p, e, a, v, settings); };
  ops.start_engine = [settings](const std::string& e) { return start_engine(e, settings); };
  ops.collect_status_snapshot = [](bool provider, bool gateway, const StatusPorts& ports) {
    StatusSources src;
    src.fetch = [](std::uint16_t port, const std::string& path) -> std::optional<nlohmann::json> {
      auto doc = agent_status_get(port, path);
      // A get without a document stays "nothing" here; turning it into a JSON null would make it
      // look like an answer.
      if (!doc) return std::nullopt;
      return to_installer_json(*doc);
    };
    src.merge_transfers = [](nlohmann::json& doc, const nlohmann::json* gw) {
      // The merge takes a reference, so a null pointer is passed on as a JSON null.
      merge_gateway_transfers(doc, gw ? *gw : nlohmann::json());
    };
    src.provider_port = ports.provider;
    src.gateway_port = ports.gateway;
    return collect_status_snapshot(provider, gateway, src);
  };
  ops.gateway_chat_request = [](std::uint16_t port, const std::string& body) { return gateway_chat_request(port, body); };
  ops.test_gateway_chat = [](std::uint16_t port, const nlohmann::json& body) { return run_connector_test(port, body); };
  ops.gateway_reachable = [](std::uint16_t port) { return gateway_reachable(port); };
  ops.search_web = [](const std::string& q, const std::string& base) { return search_web(q, base); };
  ops.probe_system_info = [] { return probe_system_info(); };
  ops.connector_status = [] { return connector_status(); };
  ops.connector_preview = [](const std::string& key, const std::string& gw) { return connector_preview(key, gw); };
  ops.connector_apply = [](const std::string& key, const std::string& gw, const std::vector<std::string>& models) {
    return connector_apply(key, gw, models);
  };
  ops.connector_disconnect = [](const std::string& key) { return connector_disconnect(key); };
  // The environment is read when the operation runs, not when the set is built, unlike the
  // installer settings above.
  ops.install_cli = [] { return install_cli(CliEnvironment::from_process()); };
  ops.uninstall_cli = [] { return uninstall_cli(CliEnvironment::from_process()); };
  return ops;
}

}  // namespace desktop
