/*
 * Answers the page's requests about coding tools by calling the agent's connector code and
 * reshaping what it returns into reply structs, which overloads of to_json then serialise. The
 * status path walks the connector table and, for each tool, looks for a program, then in some
 * cases a config folder, and last reads the config text. Preview, apply and disconnect each hand
 * the key to the shared code and pass its error message on unchanged.
 */
#include "desktop/core/connectors.hpp"

#include <sys/stat.h>

#include "agent/src/adapters/text_util.hpp"
#include "agent/src/connect/connect.hpp"
#include "desktop/core/reply_json.hpp"

namespace desktop {
namespace {

namespace cn = agent::connect;

// Follows links and accepts a file or a folder. Any stat failure, a denied parent folder included,
// counts as absent.
bool has_metadata(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A tool without a config path and a failed read both give nullopt, so a status row keeps its
// defaults instead of failing the whole list.
std::optional<std::string> config_text(cn::ConnectorKind kind) {
  auto path = cn::connector_config_path(kind);
  if (!path) return std::nullopt;
  auto text = cn::read_optional_file(*path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::vector<ConnectorStatusRow> connector_status(const ProgramSearch& search) {
  std::vector<ConnectorStatusRow> rows;
  for (const auto& c : cn::connectors()) {
    ConnectorStatusRow r;
    r.key = c.id;
    r.label = c.display_name;
    r.kind = cn::kind_name(c.kind);
    // Programs are tried in table order, and the first one found supplies the detail text.
    for (const char* program : c.programs) {
      if (auto found = find_program(program, search)) {
        r.installed = true;
        r.detail = *found;
        break;
      }
    }
    // Tools without a program of their own show by their config folder.
    if (!r.installed && (c.kind == cn::ConnectorKind::OpenCode || c.kind == cn::ConnectorKind::Continue)) {
      // Testing the parent folder lets a tool count as installed before its config file has been
      // written.
      if (auto path = cn::connector_config_path(c.kind); path && has_metadata(path->parent_path().string())) {
        r.installed = true;
        r.detail = path->parent_path().string();
      }
    }
    bool terminal = false;
    for (auto s : c.surfaces) {
      r.surfaces.emplace_back(cn::surface_name(s));
      terminal = terminal || s == cn::Surface::Terminal;
    }
    r.declares_models = c.declares_models;
    r.has_gui = c.application != nullptr;
    // One terminal surface is enough: a tool with both an editor and a terminal surface gets
    // "launch".
    r.natural_verb = terminal ? "launch" : "connect";
    // Without config text, connected stays false and the model list stays empty.
    if (auto text = config_text(c.kind)) {
      r.connected = cn::has_our_block(c.kind, *text);
      if (c.declares_models) r.declared_models = cn::gateway_models_in(c.kind, *text);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

nlohmann::ordered_json to_json(const std::vector<ConnectorStatusRow>& rows) {
  // Created as an array so that no rows serialise as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json j;
    j["key"] = r.key;
    j["label"] = r.label;
    j["kind"] = r.kind;
    j["installed"] = r.installed;
    j["detail"] = value_or_null(r.detail);
    j["surfaces"] = r.surfaces;
    j["declares_models"] = r.declares_models;
    j["has_gui"] = r.has_gui;
    j["natural_verb"] = r.natural_verb;
    j["connected"] = r.connected;
    j["declared_models"] = r.declared_models;
    out.push_back(std::move(j));
  }
  return out;
}

base::Result<ConnectorPreviewReply, std::string> connector_preview(const std::string& key, const std::string& gateway) {
  auto p = cn::preview_tool(key, gateway, {});
  if (!p) return base::err(p.error().message);
  // The lookup result is used without a test, so this must stay after the preview_tool check and
  // relies on a key accepted there being in the table.
  const auto kind = cn::connector_find(key)->kind;
  ConnectorPreviewReply r;
  r.key = key;
  r.kind = cn::kind_name(kind);
  r.path = p->path.string();
  // A file holding only white space counts as having no content, so the action is "create".
  r.action = agent::is_blank_unicode(p->existing) ? "create" : "update";
  // Only the merged text is moved out; the existing text is still needed for the warning below.
  r.preview = std::move(p->merged.text);
  r.warning = cn::reformat_warning(kind, p->existing);
  return r;
}

nlohmann::ordered_json to_json(const ConnectorPreviewReply& r) {
  nlohmann::ordered_json j;
  j["key"] = r.key;
  j["kind"] = r.kind;
  j["path"] = r.path;
  j["action"] = r.action;
  j["preview"] = r.preview;
  j["warning"] = value_or_null(r.warning);
  return j;
}

base::Result<ConnectorApplyReply, std::string> connector_apply(const std::string& key, const std::string& gateway,
                                                               const std::vector<std::string>& models) {
  auto out = cn::connect_tool(key, gateway, models);
  if (!out) return base::err(out.error().message);
  return ConnectorApplyReply{key, out->config_path, out->backup_path, out->action};
}

nlohmann::ordered_json to_json(const ConnectorApplyReply& r) {
  nlohmann::ordered_json j;
  j["key"] = r.key;
  j["path"] = r.path;
  // An absent backup is sent as null, so the key is present either way.
  j["backup"] = value_or_null(r.backup);
  j["action"] = r.action;
  return j;
}

base::Result<ConnectorDisconnectReply, std::string> connector_disconnect(const std::string& key) {
  auto out = cn::disconnect_tool(key);
  if (!out) return base::err(out.error().message);
  // The shared code's outcome code becomes the page's action text.
  return ConnectorDisconnectReply{key, out->config_path, out->code};
}

nlohmann::ordered_json to_json(const ConnectorDisconnectReply& r) {
  nlohmann::ordered_json j;
  j["key"] = r.key;
  j["path"] = r.path;
  j["action"] = r.action;
  return j;
}

}  // namespace desktop
