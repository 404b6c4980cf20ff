/*
 * Points coding tools at the local gateway by editing their own config files, and undoes it later.
 * Connect finds the tool's config, merges our block into its text, saves the original beside it
 * and replaces the file; a preview stops after the merge. Disconnect strips the block, then
 * restores the backup, keeps the user's remaining settings or removes the file. The merge and
 * strip functions work on text alone, and has_our_block is the shared test of whether a text is
 * connected, so a change to what is written must be matched there.
 */
#include "agent/src/connect/connect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace agent::connect {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Written as the API key when the caller passes none. In Claude Code's settings it also identifies
// our block, so with another value here files already written with it would no longer be
// recognised.
constexpr const char* kKey = "vt-local";
// Claude Code's settings carry no field of ours besides the key: with a real
// key in it, this entry of `env` is what marks the block as ours.
constexpr const char* kClaudeMarker = "VELTHORNE_GATEWAY";
// Besides naming the model, this value is how a Hermes block is recognised and how OpenCode's
// default model is known to be ours when stripping.
constexpr const char* kAuto = "velthorne/auto";
constexpr const char* kOpenCodeSchema = "https://opencode.ai/config.json";
// The gateway a restored backup is compared against; the gateway only ever
// appears inside our block, which is stripped before comparing.
constexpr const char* kDefaultGateway = "http://127.0.0.1:16527";

// Returns a view into the caller's text, so that text must outlive the result. Strips ASCII
// whitespace; a blank text gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  // Both ends are included: for "  ab " b is 2 and e is 3, which gives length 2.
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters alone, whatever the locale, so the bytes of UTF-8 characters pass through
// intact.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

const char* json_file_name(ConnectorKind k) {
  switch (k) {
    case ConnectorKind::OpenCode: return "opencode.json";
    case ConnectorKind::ClaudeCode: return "settings.json";
    case ConnectorKind::Pi: return "models.json";
    default: return "config.yaml";
  }
}

bool is_yaml(ConnectorKind k) { return k == ConnectorKind::Continue || k == ConnectorKind::Hermes; }

// A blank text counts as an empty object, which lets a missing config go through the same merge as
// an existing one. JSON with comments is a parse error here, so such a file is refused rather than
// rewritten without them.
base::Result<json, base::Error> parse_json_doc(ConnectorKind k, std::string_view text) {
  if (trim(text).empty()) return json::object();
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return base::err_text("parse " + std::string(json_file_name(k)) + ": " + e.what());
  }
  // An array or a single value at the top has no keys to merge into.
  if (!doc.is_object()) return base::err_text(std::string(json_file_name(k)) + " is not a JSON object");
  return doc;
}

// The YAML counterpart of parse_json_doc, with the same treatment of blank text.
base::Result<YAML::Node, base::Error> parse_yaml_doc(std::string_view text) {
  if (trim(text).empty()) return YAML::Node(YAML::NodeType::Map);
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return base::err_text(std::string("parse config.yaml: ") + e.what());
  }
  // A file holding nothing but comments loads as null; it is handled as an empty mapping.
  if (doc.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) return base::err_text("config.yaml is not a mapping");
  return doc;
}

std::string emit_yaml(const YAML::Node& doc) {
  YAML::Emitter e;
  e << doc;
  std::string s = e.c_str();
  // An emptied mapping becomes an empty text, which parse_yaml_doc reads back as a mapping and
  // only_what_connect_created accepts as nothing left.
  if (s == "{}") s.clear();
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

// The json type keeps keys sorted, so the user's key order and spacing are not preserved. In
// return, two documents with equal content give equal text, which disconnect_tool relies on when
// it compares.
std::string dump_json(const json& doc) { return doc.dump(2); }

// The name is the sole mark of our entries in Continue's list. "Velthorne: llama" is ours,
// "Velthorne2" is not. The names written by merge_unchecked must keep passing this test, or a
// second connect would add duplicates and a disconnect would leave them behind.
bool is_our_yaml_model_entry(const YAML::Node& n) {
  if (!n.IsMap()) return false;
  const YAML::Node name = n["name"];
  if (!name || !name.IsScalar()) return false;
  const std::string s = name.as<std::string>();
  return s == "Velthorne" || s == "Velthorne Auto" || s.rfind("Velthorne: ", 0) == 0;
}

// Describes the gateway as an OpenAI-style provider, with `base` expected to include the "/v1"
// suffix already.
YAML::Node yaml_model_entry(const std::string& name, const std::string& model, const std::string& base,
                            const std::string& key) {
  YAML::Node n(YAML::NodeType::Map);
  n["name"] = name;
  n["provider"] = "openai";
  n["model"] = model;
  n["apiBase"] = base;
  n["apiKey"] = key;
  YAML::Node roles(YAML::NodeType::Sequence);
  roles.push_back("chat");
  roles.push_back("edit");
  roles.push_back("apply");
  n["roles"] = roles;
  return n;
}

// Costs, context window and output limit are the same for whatever id is passed; none of them is
// looked up for the model.
json pi_model_entry(const std::string& id, const std::string& name) {
  return json{{"id", id},
              {"name", name},
              {"reasoning", false},
              {"input", json::array({"text"})},
              {"cost", json{{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
              {"contextWindow", 128000},
              {"maxTokens", 8192}};
}

std::string os_text(int e) { return base::os_error_text(e); }

// Where to write: the file a symbolic link points at, so a linked dotfile
// stays a link.
fs::path write_target(const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(p, ec)) {
    auto t = fs::canonical(p, ec);
    if (!ec) return t;
  }
  return p;
}

// A file the user took every write permission from stays as it is:
// replacing it by rename would otherwise succeed (the folder is writable),
// and as root even writing into it would.
base::Result<void, std::string> check_writable(const fs::path& p) {
  // Mode 0444 has no bit in common with 0222 and is refused; 0644 leaves 0200 and passes. A file
  // that does not exist passes as well, since it is about to be created.
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
    return base::err(std::string("the file is read-only"));
  }
  return {};
}

// Swaps in the new text through an atomic, synced write, so a reader sees the old file or the new
// one. An existing file keeps its permission bits and `mode` applies to a new one, with the
// exception of 0600 below.
base::Result<void, std::string> replace_file(const fs::path& p, std::string_view text, std::optional<unsigned> mode) {
  if (auto w = check_writable(p); !w) return w;
  base::AtomicWriteOptions o;
  o.sync = true;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    o.mode = static_cast<unsigned>(st.st_mode & 07777);
  } else {
    o.mode = mode;
  }
  // A request for 0600 wins over the existing bits: a file at 0644 ends up at 0600, because the
  // text may hold keys.
  if (mode && *mode == 0600) o.mode = 0600;
  auto r = base::write_file_atomic(p, base::as_bytes(text), o);
  if (!r) return base::err(r.error().code.message());
  return {};
}

}  // namespace

// The rows are static and never change after the first call, so the pointers connector_find hands
// out stay valid for the rest of the run.
const std::vector<Connector>& connectors() {
  using S = Surface;
  static const std::vector<Connector> rows = {
      {ConnectorKind::OpenCode, "opencode", "OpenCode", "OpenCode", {"opencode"}, {S::Terminal, S::App}, true},
      {ConnectorKind::ClaudeCode, "claude", "Claude Code", "Visual Studio Code", {"claude"}, {S::Terminal, S::Editor},
       false},
      {ConnectorKind::Continue, "continue", "Continue", "Visual Studio Code", {}, {S::Editor}, true},
      {ConnectorKind::Hermes, "hermes", "Hermes", "Hermes", {"hermes", "hermes-agent"}, {S::Terminal, S::App}, false},
      {ConnectorKind::Pi, "pi", "Pi", nullptr, {"pi"}, {S::Terminal}, true},
  };
  return rows;
}

// These texts repeat the ids in the connectors() table and must stay equal to them. Without a
// default label, a compiler can warn about a kind added later and forgotten here.
const char* kind_name(ConnectorKind kind) {
  switch (kind) {
    case ConnectorKind::OpenCode: return "opencode";
    case ConnectorKind::ClaudeCode: return "claude";
    case ConnectorKind::Continue: return "continue";
    case ConnectorKind::Hermes: return "hermes";
    case ConnectorKind::Pi: return "pi";
  }
  return "";
}

const char* surface_name(Surface s) {
  switch (s) {
    case Surface::Terminal: return "terminal";
    case Surface::Editor: return "editor";
    case Surface::App: return "app";
  }
  return "";
}

// The match is exact and case-sensitive: "pi" is found, "Pi" gives null.
const Connector* connector_find(std::string_view id) {
  for (const auto& c : connectors())
    if (id == c.id) return &c;
  return nullptr;
}

// Builds the path from the environment at each call and does not check that the file exists. No
// home variable at all gives an empty result, even for OpenCode with XDG_CONFIG_HOME set.
std::optional<fs::path> connector_config_path(ConnectorKind kind) {
  const char* h = std::getenv("HOME");
  if (h == nullptr) h = std::getenv("USERPROFILE");
  if (h == nullptr) return std::nullopt;
  const fs::path home(h);
  switch (kind) {
    case ConnectorKind::OpenCode: {
      const char* x = std::getenv("XDG_CONFIG_HOME");
      // An empty XDG_CONFIG_HOME counts as unset. With /x the result is /x/opencode/opencode.json.
      const fs::path cfg = (x && *x) ? fs::path(x) : home / ".config";
      return cfg / "opencode" / "opencode.json";
    }
    case ConnectorKind::ClaudeCode: return home / ".claude" / "settings.json";
    case ConnectorKind::Continue: return home / ".continue" / "config.yaml";
    case ConnectorKind::Hermes: return home / ".hermes" / "config.yaml";
    case ConnectorKind::Pi: return home / ".pi" / "agent" / "models.json";
  }
  return std::nullopt;
}

// A missing file reads as empty text, so callers that need to tell the two apart must ask the file
// system themselves, as connect_tool does.
base::Result<std::string, base::Error> read_optional_file(const fs::path& p) {
  const auto fail = [&](int e) { return base::err_text("read " + p.string() + ": " + os_text(e)); };
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Other errors, such as a denied permission, must not pass for an empty file: connect would
    // then replace a config it had never seen.
    if (errno == ENOENT) return std::string();
    return fail(errno);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int e = errno;  // EISDIR for a folder
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::utf8::valid(text)) return base::err_text("read " + p.string() + ": stream did not contain valid UTF-8");
  return text;
}

// Appends to the full file name, so settings.json gives settings.json.velthorne.bak in the same
// folder.
fs::path backup_path_for(const fs::path& config) {
  fs::path b = config;
  b += ".velthorne.bak";
  return b;
}

std::string gateway_origin(std::string_view gateway) {
  std::string s(gateway);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Trims the names, drops blanks and repeats, and keeps first-seen order: {" a ", "AUTO", "b", "a"}
// gives {"a", "b"}. Repeats are compared with case, so "A" and "a" both stay.
std::vector<std::string> declared_models(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    const std::string t(trim(m));
    // The automatic model is left out in either spelling because the merge adds its own entry for
    // it; a second one would duplicate it in the list.
    if (t.empty() || lower(t) == "auto" || lower(t) == kAuto) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == t;
    if (!seen) out.push_back(t);
  }
  return out;
}

// Tells whether a text is connected. It decides if connect takes a backup, if disconnect has work
// to do and if a merge result is acceptable. A text that does not parse gives false, so disconnect
// reports such a file as not connected and leaves it alone.
bool has_our_block(ConnectorKind kind, std::string_view text) {
  if (trim(text).empty()) return false;
  if (is_yaml(kind)) {
    auto d = parse_yaml_doc(text);
    if (!d) return false;
    const YAML::Node doc = *d;
    if (kind == ConnectorKind::Continue) {
      const YAML::Node models = doc["models"];
      if (!models || !models.IsSequence()) return false;
      // One entry of ours is enough, even if the user deleted the rest.
      for (const auto& e : models)
        if (is_our_yaml_model_entry(e)) return true;
      return false;
    }
    const YAML::Node model = doc["model"];
    if (!model || !model.IsMap()) return false;
    const YAML::Node name = model["name"];
    // For Hermes the model name is the mark. Once the user picks another model, the block counts
    // as theirs, whatever base_url says.
    return name && name.IsScalar() && name.as<std::string>() == kAuto;
  }
  auto d = parse_json_doc(kind, text);
  if (!d) return false;
  const json& doc = *d;
  switch (kind) {
    case ConnectorKind::OpenCode: {
      auto it = doc.find("provider");
      return it != doc.end() && it->is_object() && it->contains("velthorne");
    }
    case ConnectorKind::ClaudeCode: {
      auto it = doc.find("env");
      if (it == doc.end() || !it->is_object()) return false;
      auto k = it->find("ANTHROPIC_API_KEY");
      // The base URL is no evidence on its own, as users may set that variable themselves. Our
      // built-in key is enough; any other key needs the marker beside it.
      if (k != it->end() && k->is_string() && k->get<std::string>() == kKey) return true;
      auto marker = it->find(kClaudeMarker);
      return marker != it->end() && marker->is_string() && k != it->end();
    }
    case ConnectorKind::Pi: {
      auto it = doc.find("providers");
      return it != doc.end() && it->is_object() && it->contains("velthorne");
    }
    default: return false;
  }
}

// Reads back the models an earlier connect declared, without the automatic one. It mirrors the
// layouts merge_unchecked writes, so the two must change together. Claude Code and Hermes blocks
// carry no model list and give an empty result, as does a text that does not parse.
std::vector<std::string> gateway_models_in(ConnectorKind kind, std::string_view text) {
  std::vector<std::string> out;
  if (trim(text).empty()) return out;
  if (kind == ConnectorKind::Continue) {
    auto d = parse_yaml_doc(text);
    if (!d) return out;
    const YAML::Node& doc = *d;
    const YAML::Node models = doc["models"];
    if (!models || !models.IsSequence()) return out;
    constexpr std::string_view kPrefix = "Velthorne: ";
    for (const auto& e : models) {
      if (!e.IsMap()) continue;
      const YAML::Node name = e["name"];
      if (!name || !name.IsScalar()) continue;
      const std::string n = name.as<std::string>();
      // "Velthorne: llama" gives "llama"; "Velthorne Auto" has no colon and is passed over.
      if (n.rfind(kPrefix, 0) == 0) out.push_back(n.substr(kPrefix.size()));
    }
    return out;
  }
  if (kind != ConnectorKind::OpenCode && kind != ConnectorKind::Pi) return out;
  auto d = parse_json_doc(kind, text);
  if (!d) return out;
  const json& doc = *d;
  const char* holder = kind == ConnectorKind::OpenCode ? "provider" : "providers";
  auto h = doc.find(holder);
  if (h == doc.end() || !h->is_object()) return out;
  auto v = h->find("velthorne");
  if (v == h->end() || !v->is_object()) return out;
  auto ms = v->find("models");
  if (ms == v->end()) return out;
  // OpenCode keys its models by id, while Pi keeps an array of objects with an "id" field.
  if (kind == ConnectorKind::OpenCode) {
    if (!ms->is_object()) return out;
    for (auto it = ms->begin(); it != ms->end(); ++it)  // json objects iterate in key order
      if (it.key() != "auto") out.push_back(it.key());
    return out;
  }
  if (!ms->is_array()) return out;
  for (const auto& e : *ms) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id != e.end() && id->is_string() && id->get<std::string>() != "auto") out.push_back(id->get<std::string>());
  }
  return out;
}

namespace {
base::Result<Merged, base::Error> merge_unchecked(ConnectorKind kind, std::string_view existing,
                                                  std::string_view origin, const std::vector<std::string>& models,
                                                  const std::optional<std::string>& key);
}  // namespace

// Turns the existing text into the connected text without touching the disk, which lets the
// preview and the comparison in disconnect_tool use it too. Running it on its own output replaces
// our block instead of adding another.
base::Result<Merged, base::Error> merge_connector_block(ConnectorKind kind, std::string_view existing,
                                                        std::string_view origin,
                                                        const std::vector<std::string>& models,
                                                        const std::optional<std::string>& key) {
  auto merged = merge_unchecked(kind, existing, origin, models, key);
  // A file we could not find our block in again could never be disconnected:
  // refuse to write it (seen with YAML that uses lone carriage returns, and
  // with keys that are empty lists or mappings).
  if (merged && !has_our_block(kind, merged->text)) {
    return base::err_text("cannot update this config file safely: the result would not read back");
  }
  return merged;
}

namespace {
// Parses the text, replaces our part and writes the document out again. The user's other settings
// keep their values, though not their layout. A section of the wrong type is an error, never
// overwritten, since its content could not be kept.
base::Result<Merged, base::Error> merge_unchecked(ConnectorKind kind, std::string_view existing,
                                                  std::string_view origin, const std::vector<std::string>& models,
                                                  const std::optional<std::string>& key) {
  const std::string base = kind == ConnectorKind::ClaudeCode ? std::string(origin) : std::string(origin) + "/v1";
  const std::string api_key = key.value_or(kKey);
  const auto declared = declared_models(models);
  Merged m;
  if (is_yaml(kind)) {
    auto d = parse_yaml_doc(existing);
    if (!d) return base::err(d.error());
    YAML::Node doc = *d;
    // Lookups go through a const reference because operator[] on a non-const yaml-cpp node can add
    // the key it is asked for.
    const YAML::Node& cdoc = doc;
    if (kind == ConnectorKind::Continue) {
      // Set when absent, so the user's own values stay. only_what_connect_created looks for these
      // same two values, so a change here is needed there as well.
      if (!cdoc["name"]) doc["name"] = "Velthorne";
      if (!cdoc["version"]) doc["version"] = "0.0.1";
      if (!cdoc["models"]) doc["models"] = YAML::Node(YAML::NodeType::Sequence);
      const YAML::Node models_node = cdoc["models"];
      if (!models_node.IsSequence()) return base::err_text("`models` in config.yaml is not a list");
      // The list is rebuilt from the user's entries with ours appended at the end. Models declared
      // last time and not now therefore disappear, and a repeated connect leaves no duplicates.
      YAML::Node kept(YAML::NodeType::Sequence);
      bool removed = false;
      for (const auto& e : models_node) {
        if (is_our_yaml_model_entry(e)) {
          removed = true;
        } else {
          kept.push_back(e);
        }
      }
      m.action = removed ? "updated" : "added";
      kept.push_back(yaml_model_entry("Velthorne Auto", kAuto, base, api_key));
      for (const auto& id : declared) kept.push_back(yaml_model_entry("Velthorne: " + id, id, base, api_key));
      doc["models"] = kept;
    } else {
      if (!cdoc["model"]) doc["model"] = YAML::Node(YAML::NodeType::Map);
      // A yaml-cpp node is a handle to shared data, so the assignments to `model` below change
      // `doc` itself.
      YAML::Node model = doc["model"];
      if (!model.IsMap()) return base::err_text("`model` in config.yaml is not a mapping");
      const YAML::Node& cmodel = model;
      // Read before base_url is assigned below; afterwards it would report an update each time.
      m.action = cmodel["base_url"] ? "updated" : "added";
      model["provider"] = "custom";
      model["base_url"] = base;
      model["api_key"] = api_key;
      model["name"] = kAuto;
    }
    m.text = emit_yaml(doc);
    return m;
  }
  auto d = parse_json_doc(kind, existing);
  if (!d) return base::err(d.error());
  json doc = std::move(*d);
  switch (kind) {
    case ConnectorKind::OpenCode: {
      auto pit = doc.find("provider");
      // Worked out before the missing sections are created. A provider section without our key
      // still counts as added.
      m.action = (pit != doc.end() && pit->is_object() && pit->contains("velthorne")) ? "updated" : "added";
      if (!doc.contains("$schema")) doc["$schema"] = kOpenCodeSchema;
      if (!doc.contains("provider")) doc["provider"] = json::object();
      if (!doc["provider"].is_object()) return base::err_text("`provider` in opencode.json is not an object");
      json ms = json::object();
      // Under the provider "velthorne", the key "auto" is what the model name "velthorne/auto"
      // refers to.
      ms["auto"] = json{{"name", "Velthorne Auto"}};
      for (const auto& id : declared) ms[id] = json{{"name", id}};
      // Our provider is replaced whole, so edits made inside it are lost on the next connect,
      // while neighbouring providers stay.
      doc["provider"]["velthorne"] = json{{"npm", "@ai-sdk/openai-compatible"},
                                          {"name", "Velthorne"},
                                          {"options", json{{"baseURL", base}, {"apiKey", api_key}}},
                                          {"models", ms}};
      auto mit = doc.find("model");
      // A model the user chose is kept. Ours goes in when there is none, when the value is not a
      // string, or when it is the doubled form of our own name.
      if (mit == doc.end() || !mit->is_string() || mit->get<std::string>() == "velthorne/velthorne/auto") {
        doc["model"] = kAuto;
      }
      break;
    }
    case ConnectorKind::ClaudeCode: {
      auto eit = doc.find("env");
      m.action = (eit != doc.end() && eit->is_object() && eit->contains("ANTHROPIC_BASE_URL")) ? "updated" : "added";
      if (!doc.contains("env")) doc["env"] = json::object();
      if (!doc["env"].is_object()) return base::err_text("`env` in settings.json is not an object");
      doc["env"]["ANTHROPIC_BASE_URL"] = base;
      doc["env"]["ANTHROPIC_API_KEY"] = api_key;
      // With the built-in key the marker is not needed, and an old one has to go: if the user
      // later put in a key of their own, a leftover marker would make has_our_block claim it, and
      // disconnect would delete it.
      if (key) {
        doc["env"][kClaudeMarker] = base;
      } else {
        doc["env"].erase(kClaudeMarker);
      }
      break;
    }
    case ConnectorKind::Pi: {
      auto pit = doc.find("providers");
      m.action = (pit != doc.end() && pit->is_object() && pit->contains("velthorne")) ? "updated" : "added";
      if (!doc.contains("providers")) doc["providers"] = json::object();
      if (!doc["providers"].is_object()) return base::err_text("`providers` in models.json is not an object");
      // The automatic model comes first, then the declared ones in their given order.
      json list = json::array({pi_model_entry("auto", "Velthorne Auto")});
      for (const auto& id : declared) list.push_back(pi_model_entry(id, id));
      doc["providers"]["velthorne"] =
          json{{"baseUrl", base}, {"apiKey", api_key}, {"api", "openai-completions"}, {"models", list}};
      break;
    }
    default: break;
  }
  m.text = dump_json(doc);
  return m;
}
}  // namespace

// Takes our block out of a text and returns the rest, again without touching the disk. Sections
// that become empty are mostly removed too, so that only_what_connect_created can recognise a file
// with nothing of the user's in it.
base::Result<std::string, base::Error> strip_connector_block(ConnectorKind kind, std::string_view text) {
  if (is_yaml(kind)) {
    YAML::Node doc;
    try {
      doc = trim(text).empty() ? YAML::Node(YAML::NodeType::Map) : YAML::Load(std::string(text));
    } catch (const std::exception& e) {
      return base::err_text(std::string("parse config.yaml: ") + e.what());
    }
    if (!doc.IsMap()) return base::err_text("config.yaml is not a mapping");
    const YAML::Node& cdoc = doc;
    if (kind == ConnectorKind::Continue) {
      const YAML::Node models = cdoc["models"];
      if (models && models.IsSequence()) {
        YAML::Node kept(YAML::NodeType::Sequence);
        // If all entries were ours, an empty `models` list remains; only_what_connect_created
        // allows for that.
        for (const auto& e : models)
          if (!is_our_yaml_model_entry(e)) kept.push_back(e);
        doc["models"] = kept;
      }
    } else {
      const YAML::Node model = cdoc["model"];
      // The same mark as in has_our_block. With another model name, these keys are the user's and
      // stay.
      if (model && model.IsMap() && model["name"] && model["name"].IsScalar() &&
          model["name"].as<std::string>() == kAuto) {
        // A handle into `doc`, so the removals take effect in the document that is written out.
        YAML::Node mm = doc["model"];
        mm.remove("provider");
        mm.remove("base_url");
        mm.remove("api_key");
        mm.remove("name");
        // Any further key the user placed under `model` keeps the section alive.
        if (mm.size() == 0) doc.remove("model");
      }
    }
    return emit_yaml(doc);
  }
  json doc;
  try {
    doc = trim(text).empty() ? json::object() : json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return base::err_text("parse " + std::string(json_file_name(kind)) + ": " + e.what());
  }
  if (!doc.is_object()) return base::err_text(std::string(json_file_name(kind)) + " is not a JSON object");
  switch (kind) {
    case ConnectorKind::OpenCode: {
      if (doc.contains("provider") && doc["provider"].is_object()) {
        doc["provider"].erase("velthorne");
        if (doc["provider"].empty()) doc.erase("provider");
      }
      // Removed only while it still names our model; a model chosen since the connect stays.
      if (doc.contains("model") && doc["model"].is_string() && doc["model"].get<std::string>() == kAuto) doc.erase("model");
      break;
    }
    case ConnectorKind::ClaudeCode: {
      auto it = doc.find("env");
      // These variables are ones a user may set without us, so they are erased only when the block
      // is proven ours. The other JSON tools need no such test, because their entry sits under our
      // own name.
      if (it != doc.end() && it->is_object() && has_our_block(kind, text)) {
        it->erase("ANTHROPIC_BASE_URL");
        it->erase("ANTHROPIC_API_KEY");
        it->erase(kClaudeMarker);
        if (it->empty()) doc.erase("env");
      }
      break;
    }
    case ConnectorKind::Pi: {
      if (doc.contains("providers") && doc["providers"].is_object()) {
        doc["providers"].erase("velthorne");
        if (doc["providers"].empty()) doc.erase("providers");
      }
      break;
    }
    default: break;
  }
  return dump_json(doc);
}

// Decides between deleting the file and keeping it, so doubt must count as the user's content: a
// text that does not parse or an unknown key gives false. Expects text already stripped, as our
// block itself would count as foreign.
bool only_what_connect_created(ConnectorKind kind, std::string_view stripped) {
  if (trim(stripped).empty()) return true;
  if (is_yaml(kind)) {
    YAML::Node doc;
    try {
      doc = YAML::Load(std::string(stripped));
    } catch (const std::exception&) {
      return false;
    }
    if (!doc.IsMap()) return false;
    if (kind == ConnectorKind::Hermes) return doc.size() == 0;
    for (const auto& kv : doc) {
      // A key that is not plain text becomes an empty string, which matches none of the cases
      // below and so keeps the file.
      const std::string k = kv.first.as<std::string>("");
      const YAML::Node& v = kv.second;
      if (k == "name" && v.IsScalar() && v.as<std::string>() == "Velthorne") continue;
      // The value counts as well as the key: a version of "1.0.0" means the user edited the file.
      if (k == "version" && v.IsScalar() && v.as<std::string>() == "0.0.1") continue;
      if (k == "models" && v.IsSequence() && v.size() == 0) continue;
      return false;
    }
    return true;
  }
  json doc;
  try {
    doc = json::parse(stripped.begin(), stripped.end());
  } catch (const std::exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  // The schema line is the one thing connect adds to OpenCode's file outside our provider and the
  // model setting, and strip_connector_block leaves it in place.
  if (kind == ConnectorKind::OpenCode) {
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.key() != "$schema") return false;
    return true;
  }
  // For Claude Code and Pi, nothing may remain but an empty object.
  return doc.empty();
}

namespace {

// Messages and the backup name use `path`, while reads and writes use `target`. For a linked
// dotfile the backup thus sits beside the link, not beside the real file.
struct Located {
  const Connector* row = nullptr;
  fs::path path;    // the config path as the tool knows it
  fs::path target;  // where its text lives (a link followed)
  std::string text;
};

// The common first step of preview, connect and disconnect. It reads and resolves but writes
// nothing; a config that does not exist yet gives empty text.
base::Result<Located, base::Error> locate(std::string_view tool) {
  Located l;
  l.row = connector_find(tool);
  if (!l.row) return base::err_text("unknown connector '" + std::string(tool) + "'");
  auto path = connector_config_path(l.row->kind);
  if (!path) return base::err_text("cannot resolve home directory");
  l.path = *path;
  l.target = write_target(l.path);
  l.text = VEL_TRY(read_optional_file(l.target));
  return l;
}

}  // namespace

// Blank files have no comments to lose, and the JSON tools get no warning.
std::optional<std::string> reformat_warning(ConnectorKind kind, std::string_view existing) {
  if (!is_yaml(kind) || trim(existing).empty()) return std::nullopt;
  return std::string(kind == ConnectorKind::Continue ? "Continue's" : "Hermes'") +
         " config.yaml will be reformatted (comments/spacing are not preserved). The original is backed up.";
}

// Runs the same locate and merge as connect_tool, so given the same file and arguments it shows
// the text that would be written.
base::Result<Preview, base::Error> preview_tool(std::string_view tool, std::string_view gateway,
                                                const std::vector<std::string>& models,
                                                const std::optional<std::string>& key) {
  auto l = VEL_TRY(locate(tool));
  auto merged = VEL_TRY(merge_connector_block(l.row->kind, l.text, gateway_origin(gateway), models, key));
  // The old text is moved out here, after the merge has finished reading it.
  return Preview{l.path, std::move(l.text), std::move(merged)};
}

// Works from least to most lasting: merge in memory, create the folder, check permission, save the
// original, replace the config. An error in the merge leaves the disk as it was, and the config is
// not replaced unless a backup that was due has been written.
base::Result<ConnectOutcome, base::Error> connect_tool(std::string_view tool, std::string_view gateway,
                                                       const std::vector<std::string>& models,
                                                       const std::optional<std::string>& key) {
  auto l = VEL_TRY(locate(tool));
  const fs::path& path = l.path;
  auto merged = merge_connector_block(l.row->kind, l.text, gateway_origin(gateway), models, key);
  if (!merged) return base::err(merged.error());
  const fs::path dir = l.target.parent_path();
  std::error_code ec;
  // A folder that already exists is not an error; a tool that has never run may have none.
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return base::err_text("create " + dir.string() + ": " + ec.message());
  // Before the backup: a file we may not change needs none.
  if (auto w = check_writable(l.target); !w) return base::err_text("write " + path.string() + ": " + w.error());

  const fs::path backup = backup_path_for(path);
  // An existing backup is never overwritten, as it holds the earliest original. A blank file has
  // nothing worth saving, and a text with our block is not an original: on a second connect it
  // would otherwise be stored as one.
  if (!trim(l.text).empty() && !fs::exists(backup, ec) && !has_our_block(l.row->kind, l.text)) {
    // The original may hold the user's own keys: private and written whole
    // (a failed write leaves no partial backup behind).
    if (auto w = replace_file(backup, l.text, 0600u); !w) {
      return base::err_text("backup " + backup.string() + ": " + w.error());
    }
  }
  // Asked before the write, after which the file exists either way.
  const bool created = !fs::exists(l.target, ec);
  // A new file holding a real key is made private. An existing file keeps the permissions the user
  // gave it, even with a real key.
  if (auto w = replace_file(l.target, merged->text, key && created ? std::optional<unsigned>(0600u) : std::nullopt); !w) {
    return base::err_text("write " + path.string() + ": " + w.error());
  }
  ConnectOutcome out{std::string(tool), path.string(), merged->action, std::nullopt};
  // Also set when the backup dates from an earlier connect.
  if (fs::exists(backup, ec)) out.backup_path = backup.string();
  return out;
}

std::string DisconnectOutcome::text() const {
  if (code == "restored") return "original config restored";
  if (code == "stripped") return "removed our block (kept your other config)";
  if (code == "removed") return "removed the config we created";
  return "was not connected — nothing to undo";
}

// Ends in one of four states: nothing to undo, original restored, file removed, or our block
// stripped from a config the user has since edited. The block is stripped in memory first, so a
// text that cannot be handled leaves both files as they are.
base::Result<DisconnectOutcome, base::Error> disconnect_tool(std::string_view tool) {
  auto l = VEL_TRY(locate(tool));
  const fs::path& path = l.path;
  const ConnectorKind kind = l.row->kind;
  DisconnectOutcome out{std::string(tool), path.string(), "not-connected"};
  // This is a success, not an error, and a backup that happens to exist is left in place.
  if (!has_our_block(kind, l.text)) return out;
  if (auto w = check_writable(l.target); !w) return base::err_text("write " + path.string() + ": " + w.error());

  auto stripped = strip_connector_block(kind, l.text);
  if (!stripped) return base::err(stripped.error());

  const fs::path backup = backup_path_for(path);
  std::error_code ec;
  const bool have_backup = fs::exists(backup, ec);
  if (have_backup) {
    auto saved = read_optional_file(backup);
    // A backup that itself holds our block is no original; restoring it would leave the tool
    // connected.
    if (saved && !has_our_block(kind, *saved)) {
      // Restore only when the file holds nothing but what connect made of the
      // backup; edits made since then would be lost otherwise.
      auto expected = merge_connector_block(kind, *saved, kDefaultGateway, {});
      bool unchanged = false;
      // Both sides went through the same strip and the same writer, so spacing does not count. If
      // the backup is {"a":1} and the file still strips to that, the backup returns; if the user
      // added "b", the texts differ and the edit is kept. The default gateway, absent key and
      // empty model list do not matter, since they sit inside the stripped block.
      if (expected) {
        auto exp_stripped = strip_connector_block(kind, expected->text);
        unchanged = exp_stripped && *exp_stripped == *stripped;
      }
      if (unchanged) {
        // Writes the saved text itself, which brings back the original comments and spacing. The
        // file keeps its current permissions and does not take on the private mode of the backup.
        if (auto w = replace_file(l.target, *saved, std::nullopt); !w) {
          return base::err_text("restore " + path.string() + ": " + w.error());
        }
        // Follows the successful write, so a failed restore still has its backup. A failure to
        // delete it is ignored, as the config is already right.
        fs::remove(backup, ec);
        out.code = "restored";
        return out;
      }
    }
  }
  // The backup (unreadable, holding our block, or older than the user's
  // edits) goes only once the file no longer needs it.
  if (only_what_connect_created(kind, *stripped)) {
    // With no error set, a false result means the file was already gone, which is the wanted
    // outcome.
    if (!fs::remove(l.target, ec) && ec) return base::err_text("remove " + path.string() + ": " + ec.message());
    out.code = "removed";
  } else {
    if (auto w = replace_file(l.target, *stripped, std::nullopt); !w) {
      return base::err_text("write " + path.string() + ": " + w.error());
    }
    out.code = "stripped";
  }
  if (have_backup) fs::remove(backup, ec);
  return out;
}

// An empty variable counts as unset; the merge then writes the built-in key.
std::optional<std::string> gateway_key_from_env() {
  const char* k = std::getenv("VELTHORNE_API_KEY");
  if (k == nullptr || *k == '\0') return std::nullopt;
  return std::string(k);
}

// The list option wins over a tool name, and a dry run never reaches connect_tool. The list and
// the previewed text go to standard output, while the report of a real connect goes to standard
// error.
base::Result<void, base::Error> run_connect(const std::optional<std::string>& tool, bool list, std::string_view gateway,
                                            bool dry_run, const std::vector<std::string>& models) {
  if (list) {
    std::string s = "Connectable tools (velthorne connect <tool>):\n";
    for (const auto& c : connectors()) {
      auto p = connector_config_path(c.kind);
      char line[512];
      // The temporary string behind c_str() lives until this call ends, which is long enough for
      // the formatting.
      std::snprintf(line, sizeof line, "  %-10s %-12s %s\n", c.id, c.display_name,
                    p ? p->string().c_str() : "<no home dir>");
      s += line;
    }
    std::cout << s << std::flush;
    return {};
  }
  if (!tool) {
    return base::err_text("usage: velthorne connect <tool> [--gateway URL] [--dry-run]   (see `velthorne connect --list`)");
  }
  if (dry_run) {
    auto p = preview_tool(*tool, gateway, models, gateway_key_from_env());
    if (!p) return base::err(p.error());
    // A blank file counts as new, in line with how the merge treats it.
    const bool update = !trim(p->existing).empty();
    std::cout << "# " << (update ? "update" : "create") << " " << *tool << " → " << p->path.string() << "\n";
    // The lookup cannot give null here, because preview_tool has already refused an unknown name.
    // The warning goes to standard error to stay out of the printed config.
    if (auto w = reformat_warning(connector_find(*tool)->kind, p->existing)) std::cerr << "# warning: " << *w << "\n";
    const std::string& text = p->merged.text;
    std::cout << text;
    // JSON text comes without a final newline, so one is added for the terminal.
    if (text.empty() || text.back() != '\n') std::cout << "\n";
    std::cout << std::flush;
    return {};
  }
  auto out = connect_tool(*tool, gateway, models, gateway_key_from_env());
  if (!out) return base::err(out.error());
  std::string msg = "velthorne connect: " + out->action + " " + out->tool + " → " + out->config_path;
  if (out->backup_path) msg += " (original backed up → " + *out->backup_path + ")";
  msg += "\n  " + out->tool + " now routes to Velthorne at " + gateway_origin(gateway) + ". Model: velthorne/auto.\n";
  if (!models.empty()) {
    std::string joined;
    for (const auto& m : models) joined += (joined.empty() ? "" : ", ") + m;
    msg += "  declared in " + out->tool + "'s model picker: " + joined + "\n";
  }
  std::cerr << msg << std::flush;
  return {};
}

// A tool that was not connected is reported on the same line and still counts as success.
base::Result<void, base::Error> run_disconnect(std::string_view tool) {
  auto out = disconnect_tool(tool);
  if (!out) return base::err(out.error());
  std::cerr << "velthorne disconnect: " << out->tool << " → " << out->config_path << " (" << out->text() << ")\n"
            << std::flush;
  return {};
}

}  // namespace agent::connect
