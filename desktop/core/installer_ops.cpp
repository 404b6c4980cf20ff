#include "desktop/core/installer_ops.hpp"

namespace desktop {
namespace {

template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json detected_engine_value(const DetectedEngine& e) {
  Json j = Json::object();
  j["label"] = e.label;
  j["url"] = e.url;
  j["models"] = e.models;
  return j;
}

Json install_plan_value(const InstallPlan& p) {
  Json j = Json::object();
  j["engine"] = p.engine;
  j["supported"] = p.supported;
  j["summary"] = p.summary;
  j["verified"] = p.verified;
  j["already_installed"] = p.already_installed;
  j["blocker"] = opt(p.blocker);
  j["cli_available"] = p.cli_available;
  return j;
}

Json system_info_value(const SystemInfo& s) {
  Json gpus = Json::array();
  for (const auto& g : s.gpus) {
    Json e = Json::object();
    e["name"] = g.name;
    e["vram_bytes"] = opt(g.vram_bytes);
    e["unified"] = g.unified;
    gpus.push_back(std::move(e));
  }
  Json j = Json::object();
  j["os"] = s.os;
  j["arch"] = s.arch;
  j["cpu"] = s.cpu;
  j["ram_bytes"] = s.ram_bytes;
  j["gpus"] = std::move(gpus);
  return j;
}

Json search_hit_value(const SearchHit& h) {
  Json j = Json::object();
  j["title"] = h.title;
  j["url"] = h.url;
  j["snippet"] = h.snippet;
  return j;
}

Json cli_install_value(const CliInstall& c) {
  Json j = Json::object();
  j["path"] = c.path;
  j["method"] = c.method;
  j["on_path"] = c.on_path;
  j["note"] = opt(c.note);
  return j;
}

}  // namespace desktop
