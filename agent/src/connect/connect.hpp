#pragma once
// Coding-tool connectors: the table of tools whose own configuration file
// can point them at the local gateway, the block that does it, and the
// connect / disconnect operations with their one-time backup.
//
// Files are only ever replaced by rename (never written in place): a
// same-folder temporary takes the file's mode, a symbolic link is followed
// so the link stays, and a file without any write permission bit is left
// alone (an error) rather than replaced. A backup (0600, it may hold the
// user's keys) is taken once, before the first change. Disconnect restores
// the backup only when the file still holds nothing but what connect made of
// it; otherwise it removes our block alone so later edits by the user are
// kept.
//
// The daemon's connect/disconnect/launch and the desktop's connector
// commands share this code. Stateless; the file work is not coordinated
// between processes (the last writer wins).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace agent::connect {

enum class ConnectorKind : int { OpenCode = 0, ClaudeCode = 1, Continue = 2, Hermes = 3, Pi = 4 };
// How a tool is used.
enum class Surface : int { Terminal = 0, Editor = 1, App = 2 };

struct Connector {
  ConnectorKind kind;
  const char* id;            // the key: "opencode", "claude", ...
  const char* display_name;  // "OpenCode", "Claude Code", ...
  const char* application;   // the desktop application that hosts the tool, or nullptr
  std::vector<const char*> programs;  // names to look for, in order
  std::vector<Surface> surfaces;
  bool declares_models;  // the tool's config lists the gateway's models
};

const std::vector<Connector>& connectors();
const Connector* connector_find(std::string_view id);
// "opencode", "claude", "continue", "hermes", "pi".
const char* kind_name(ConnectorKind kind);
// "terminal", "editor", "app".
const char* surface_name(Surface s);
std::optional<std::filesystem::path> connector_config_path(ConnectorKind kind);
std::filesystem::path backup_path_for(const std::filesystem::path& config);
// The whole file as text; a file that does not exist reads as "". Any other
// failure (no permission, a directory, bytes that are not UTF-8) is the error
// "read {}: {}".
base::Result<std::string, base::Error> read_optional_file(const std::filesystem::path& p);

// The gateway origin with every trailing "/" removed.
std::string gateway_origin(std::string_view gateway);
std::vector<std::string> declared_models(const std::vector<std::string>& models);
bool has_our_block(ConnectorKind kind, std::string_view text);
// The model ids a config declares for the gateway besides the automatic one:
// opencode the keys of our provider's models (ascending), continue the
// "Velthorne: <id>" entries (in order), pi our provider's model ids (in
// order); empty for the other tools and for text that does not parse.
std::vector<std::string> gateway_models_in(ConnectorKind kind, std::string_view text);

struct Merged {
  std::string text;
  std::string action;  // "added" or "updated"
};
// `key` is the gateway's API key, written where the tool's config carries
// one (each of these tools prefers its file to its environment); without one
// the block carries the placeholder, enough for an open gateway.
base::Result<Merged, base::Error> merge_connector_block(ConnectorKind kind, std::string_view existing,
                                                        std::string_view origin,
                                                        const std::vector<std::string>& models,
                                                        const std::optional<std::string>& key = std::nullopt);
// The text with our block removed (serialised), or a parse error.
base::Result<std::string, base::Error> strip_connector_block(ConnectorKind kind, std::string_view text);
// True when a stripped text holds only what connect creates.
bool only_what_connect_created(ConnectorKind kind, std::string_view stripped);

// What connecting would write, without writing anything.
struct Preview {
  std::filesystem::path path;  // the config file
  std::string existing;        // its current text ("" when missing)
  Merged merged;
};
// For YAML tools whose file has content: the warning that its comments and
// spacing will not survive the rewrite; nothing otherwise.
std::optional<std::string> reformat_warning(ConnectorKind kind, std::string_view existing);
base::Result<Preview, base::Error> preview_tool(std::string_view tool, std::string_view gateway,
                                                const std::vector<std::string>& models,
                                                const std::optional<std::string>& key = std::nullopt);

struct ConnectOutcome {
  std::string tool;
  std::string config_path;
  std::string action;
  std::optional<std::string> backup_path;
};
// A config file this creates to hold a key is private (0600); an existing
// file keeps its mode.
base::Result<ConnectOutcome, base::Error> connect_tool(std::string_view tool, std::string_view gateway,
                                                       const std::vector<std::string>& models,
                                                       const std::optional<std::string>& key = std::nullopt);

struct DisconnectOutcome {
  std::string tool;
  std::string config_path;
  std::string code;  // "not-connected", "restored", "stripped", "removed"
  std::string text() const;
};
base::Result<DisconnectOutcome, base::Error> disconnect_tool(std::string_view tool);

// The key `connect` wires: VELTHORNE_API_KEY when it is set and not empty.
std::optional<std::string> gateway_key_from_env();

// Command arms: print their reports and return an error text on failure.
base::Result<void, base::Error> run_connect(const std::optional<std::string>& tool, bool list, std::string_view gateway,
                                            bool dry_run, const std::vector<std::string>& models);
base::Result<void, base::Error> run_disconnect(std::string_view tool);

}  // namespace agent::connect
