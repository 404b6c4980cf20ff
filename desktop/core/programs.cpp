#include "desktop/core/programs.hpp"

#include <cstdlib>
#include <system_error>

#include "agent/src/connect/connect.hpp"
#include "base/utf8.hpp"
#include "desktop/core/config.hpp"
#include "desktop/core/process.hpp"
#include "protocol/src/conventions.hpp"

namespace desktop {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> home() {
  const char* h = std::getenv("HOME");
  if (!h || !base::utf8::valid(h)) return std::nullopt;
  return std::string(h);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links: a dangling one does not count
}

// The graphical host of a connector's tool; none for tools without one.
std::optional<std::string_view> host_application(agent::connect::ConnectorKind kind) {
  using K = agent::connect::ConnectorKind;
  switch (kind) {
    case K::OpenCode: return "OpenCode";
    case K::ClaudeCode:
    case K::Continue: return "Visual Studio Code";
    case K::Hermes: return "Hermes";
    case K::Pi: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
  const std::string n(name);
  if (auto r = run_program({"which", n}, Output::kDiscard); r && r->status.success()) return n;
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    const fs::path p = fs::path(dir) / n;
    if (present(p)) return p.string();
  }
  if (auto h = home()) {
    for (const char* sub : {".local/bin", ".lmstudio/bin"}) {
      const fs::path p = fs::path(*h) / sub / n;
      if (present(p)) return p.string();
    }
  }
  return std::nullopt;
}

fs::path local_bin_dir() { return fs::path(home().value_or("")) / ".local/bin"; }

fs::path cli_link_path() { return local_bin_dir() / "velthorne"; }

std::optional<fs::path> sibling_agent_path() {
  std::string p = find_agent_program();
  if (p.empty()) return std::nullopt;
  return fs::path(std::move(p));
}

base::Result<Json, std::string> open_gui_cmd(std::string_view key) {
  const auto* row = agent::connect::connector_find(key);
  if (!row) return base::err("unknown connector '" + std::string(key) + "'");
  const auto host = host_application(row->kind);
  if (!host) return base::err(std::string(key) + " has no GUI to open");
  using K = agent::connect::ConnectorKind;
  if (row->kind == K::ClaudeCode || row->kind == K::Continue) {
    if (auto code = find_program("code")) {
      auto r = run_program({*code}, Output::kDiscard);
      if (!r) return base::err("launch VS Code: " + r.error());
      if (!r->status.success()) return base::err("launch VS Code failed (" + r->status.describe() + ")");
      return Json(nullptr);
    }
  }
  return base::err("opening " + std::string(key) + "'s GUI is only wired for macOS so far; open " +
                   std::string(*host) + " manually");
}

Json cli_status_cmd() {
  std::optional<std::string> resolved;
  if (auto r = run_program({"which", "velthorne"}); r && r->status.success()) {
    const std::string out = base::utf8::lossy(r->out);
    const std::string first(protocol::trim_unicode(std::string_view(out).substr(0, out.find('\n'))));
    if (!first.empty()) resolved = first;
  }
  if (!resolved) {
    if (auto p = find_program("velthorne"); p && !p->empty() && (*p)[0] == '/') resolved = *p;
  }
  const fs::path target = cli_link_path();
  std::error_code ec;
  const bool entry = fs::is_symlink(fs::symlink_status(target, ec)) || fs::exists(fs::symlink_status(target, ec));
  const bool broken = entry && !present(target);
  const auto source = sibling_agent_path();
  auto lossy = [](const fs::path& p) { return base::utf8::lossy(p.string()); };
  Json j = Json::object();
  j["on_path"] = resolved.has_value();
  j["resolved"] = resolved ? Json(*resolved) : Json(nullptr);
  j["source"] = source ? Json(lossy(*source)) : Json(nullptr);
  j["target"] = lossy(target);
  j["managed_broken"] = broken;
  return j;
}

}  // namespace desktop
