#pragma once
// The desktop's connector commands: which coding tools are on this machine
// and pointed at the gateway, and connecting or disconnecting one. The
// tools, their config files, the merge and the safe rewrite are the agent's
// connector code (agent/src/connect), shared with `velthorne-agent
// connect`/`disconnect`; this adds the replies the page reads.
//
// Blocking file work; no state; the last writer wins against the tool or a
// concurrent daemon command.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/core/programs.hpp"

namespace desktop {

struct ConnectorStatusRow {
  std::string key;
  std::string label;
  std::string kind;
  bool installed = false;
  std::optional<std::string> detail;  // the program as found, or the config folder
  std::vector<std::string> surfaces;  // "terminal", "editor", "app"
  bool declares_models = false;
  bool has_gui = false;
  std::string natural_verb;  // "launch" for terminal tools, else "connect"
  bool connected = false;
  std::vector<std::string> declared_models;
};

// One row per tool, in the table's order; never fails (what cannot be read
// counts as not found / not connected / no models).
std::vector<ConnectorStatusRow> connector_status(const ProgramSearch& search = {});
nlohmann::ordered_json to_json(const std::vector<ConnectorStatusRow>& rows);

struct ConnectorPreviewReply {
  std::string key;
  std::string kind;
  std::string path;
  std::string action;  // "update" when the file has content, else "create"
  std::string preview;
  std::optional<std::string> warning;
};
// What connect would write (with no extra models); writes nothing.
// `gateway` is the gateway base URL, "http://127.0.0.1:<port>".
base::Result<ConnectorPreviewReply, std::string> connector_preview(const std::string& key, const std::string& gateway);
nlohmann::ordered_json to_json(const ConnectorPreviewReply& r);

struct ConnectorApplyReply {
  std::string key;
  std::string path;
  std::optional<std::string> backup;  // the backup file when one exists after the call
  std::string action;                 // "added" or "updated"
};
base::Result<ConnectorApplyReply, std::string> connector_apply(const std::string& key, const std::string& gateway,
                                                               const std::vector<std::string>& models);
nlohmann::ordered_json to_json(const ConnectorApplyReply& r);

struct ConnectorDisconnectReply {
  std::string key;
  std::string path;
  std::string action;  // "not-connected", "restored", "stripped", "removed"
};
base::Result<ConnectorDisconnectReply, std::string> connector_disconnect(const std::string& key);
nlohmann::ordered_json to_json(const ConnectorDisconnectReply& r);

}  // namespace desktop
