/*
 * Gathers hardware facts, answering engines and agent status, and shapes the first two as JSON.
 * The hardware probes turn files and program output into lines and pick fields from them, leaving
 * a default wherever a source is missing or a number does not parse. The status part starts from
 * one agent's document and adds to it step by step, returning what it has as soon as a further
 * source is missing.
 */
#include "desktop/core/probes.hpp"

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "agent/src/adapters/text_util.hpp"
#include "desktop/core/reply_json.hpp"

namespace desktop {
namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of zero. An empty file gives an empty string; only a failed open gives nothing.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands `f` one line at a time without its "\n" or "\r\n", until `f` returns false. Blank lines
// inside are passed on, but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b". The
// views point into `text`.
template <typename F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// `value` × `unit`, nothing when that does not fit.
std::optional<std::uint64_t> scaled(std::optional<std::uint64_t> value, std::uint64_t unit) {
  // Dividing the maximum first finds an overflow without causing one; `unit` must not be zero.
  if (!value || *value > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return *value * unit;
}

std::string probe_cpu(const std::string& path) {
  std::string cpu = "Unknown CPU";
  if (auto text = read_whole(path)) {
    each_line(*text, [&](std::string_view line) {
      if (!line.starts_with("model name")) return true;
      // The text after the first colon, up to a second one.
      if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view piece = line.substr(colon + 1);
        piece = agent::trim_ascii(piece.substr(0, piece.find(':')));
        if (!piece.empty()) cpu = std::string(piece);
      }
      return false;  // only the first such line decides
    });
  }
  return cpu;
}

std::uint64_t probe_ram(const std::string& path) {
  std::uint64_t ram = 0;
  if (auto text = read_whole(path)) {
    each_line(*text, [&](std::string_view line) {
      if (!line.starts_with("MemTotal:")) return true;
      const auto fields = agent::split_ascii_ws(line);
      // The kernel counts in units of 1024 bytes: "MemTotal: 16384 kB" splits into three fields,
      // and 16384 × 1024 gives 16777216 bytes. A bad or too large number gives 0.
      if (fields.size() >= 2) ram = scaled(agent::parse_plain_u64(fields[1]), 1024).value_or(0);
      return false;
    });
  }
  return ram;
}

std::vector<GpuInfo> probe_gpus(const ProgramSearch& programs) {
  std::vector<GpuInfo> gpus;
  if (auto out = run_capture("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
                             programs)) {
    each_line(*out, [&](std::string_view line) {
      if (agent::trim_ascii(line).empty()) return true;
      // Without a comma the whole line becomes the name, since substr up to npos takes everything,
      // and the memory stays unset.
      const auto comma = line.find(',');
      GpuInfo g;
      g.name = std::string(agent::trim_ascii(line.substr(0, comma)));
      if (comma != std::string_view::npos) {
        const auto fields = agent::split_ascii_ws(line.substr(comma + 1));
        // With `nounits` the figure is a bare count of MiB: "8192" becomes 8192 × 1048576 =
        // 8589934592 bytes. Text that is not a number leaves the memory unknown, but the GPU is
        // still listed.
        if (!fields.empty()) g.vram_bytes = scaled(agent::parse_plain_u64(fields[0]), 1u << 20);
      }
      gpus.push_back(std::move(g));
      return true;
    });
  }
  // One GPU found above is enough to skip lspci, so the two lists are never mixed and no card
  // appears twice.
  if (!gpus.empty()) return gpus;
  // grep ends with status 1 when no line matched: then there is no output.
  if (auto out = run_capture("sh", {"-c", "lspci | grep -Ei 'vga|3d|display'"}, programs)) {
    each_line(*out, [&](std::string_view line) {
      if (agent::trim_ascii(line).empty()) return true;
      // "00:02.0 VGA compatible controller: Intel ..." : the name is what
      // follows the second colon.
      std::string_view name = line;
      if (auto c1 = line.find(':'); c1 != std::string_view::npos) {
        // Searching from c1 + 1 skips the colon inside the slot address. A line with fewer than
        // two colons is kept whole as the name.
        if (auto c2 = line.find(':', c1 + 1); c2 != std::string_view::npos) name = line.substr(c2 + 1);
      }
      gpus.push_back(GpuInfo{std::string(agent::trim_ascii(name)), std::nullopt, false});
      return true;
    });
  }
  return gpus;
}

}  // namespace

SystemInfo probe_system_info(const SystemProbeSources& sources) {
  SystemInfo info;
  info.cpu = probe_cpu(sources.cpuinfo);
  info.ram_bytes = probe_ram(sources.meminfo);
  info.gpus = probe_gpus(sources.programs);
  return info;
}

// Only the processor text is set here; system and architecture keep their build-time defaults,
// memory stays 0 and the GPU list empty.
SystemInfo system_info_fallback() {
  SystemInfo info;
  info.cpu = "Unknown";
  return info;
}

nlohmann::ordered_json to_json(const SystemInfo& info) {
  nlohmann::ordered_json gpus = nlohmann::ordered_json::array();
  for (const auto& g : info.gpus) {
    nlohmann::ordered_json j;
    j["name"] = g.name;
    j["vram_bytes"] = value_or_null(g.vram_bytes);
    j["unified"] = g.unified;
    gpus.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["os"] = info.os;
  j["arch"] = info.arch;
  j["cpu"] = info.cpu;
  j["ram_bytes"] = info.ram_bytes;
  j["gpus"] = std::move(gpus);
  return j;
}

std::vector<DetectedEngineRow> detect_engines_now(const agent::DetectionSettings& at) {
  std::vector<DetectedEngineRow> rows;
  for (auto& e : agent::detect_engines(agent::known_engines(at))) {
    // The strings are moved out of `e`, which belongs to the temporary result of this loop and is
    // not read again.
    DetectedEngineRow r{std::move(e.label), std::move(e.url), {}};
    for (auto& m : e.models) r.models.push_back(std::move(m.name));
    rows.push_back(std::move(r));
  }
  return rows;
}

nlohmann::ordered_json to_json(const std::vector<DetectedEngineRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json j;
    j["label"] = r.label;
    j["url"] = r.url;
    j["models"] = r.models;
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<nlohmann::json> collect_status_snapshot(bool provider_running, bool gateway_running,
                                                      const StatusSources& src) {
  if (!provider_running && !gateway_running) return std::nullopt;
  // When both agents run, the provider's document is the base and the gateway only adds to it.
  // With the gateway alone, its document is returned unchanged.
  auto doc = src.fetch(provider_running ? src.provider_port : src.gateway_port, "/status");
  if (!doc) return std::nullopt;
  if (!provider_running) return doc;
  if (auto share = src.fetch(src.provider_port, "/status/share"); share && doc->is_object()) {
    (*doc)["share"] = std::move(*share);
  }
  if (!gateway_running) return doc;
  auto gw = src.fetch(src.gateway_port, "/status");
  if (!gw) return doc;
  // Points into `gw`, so `gw` must stay alive and unmodified while this is in use.
  const nlohmann::json* gw_economy = nullptr;
  if (gw->is_object()) {
    if (auto it = gw->find("economy"); it != gw->end()) gw_economy = &*it;
  }
  if (doc->is_object() && doc->contains("economy")) {
    nlohmann::json& economy = (*doc)["economy"];
    if (gw_economy && gw_economy->is_object() && economy.is_object()) {
      // The gateway's figures replace the provider's; a key the gateway lacks keeps the provider's
      // value.
      for (const char* key : {"reputation", "avg_reputation"}) {
        if (auto it = gw_economy->find(key); it != gw_economy->end()) economy[key] = *it;
      }
      auto mine = economy.find("credit");
      auto theirs = gw_economy->find("credit");
      if (mine != economy.end() && theirs != gw_economy->end() && mine->is_array() && theirs->is_array()) {
        const auto peer_of = [](const nlohmann::json& e) -> const std::string* {
          if (!e.is_object()) return nullptr;
          auto id = e.find("libp2p_peer_id");
          return id != e.end() && id->is_string() ? id->get_ptr<const std::string*>() : nullptr;
        };
        // Joins the credit lists by peer, with the provider's entry winning. If ours holds A and B
        // and the gateway's holds B, C and C, insert() succeeds only for the first C, and the
        // result is A, B, C. Gateway entries without a string id are left out, as they cannot be
        // compared.
        std::set<std::string> seen;
        for (const auto& e : *mine)
          if (const auto* id = peer_of(e)) seen.insert(*id);
        for (const auto& e : *theirs)
          if (const auto* id = peer_of(e); id && seen.insert(*id).second) mine->push_back(e);
      }
    }
  }
  if (gw->is_object()) {
    if (auto t = gw->find("transfers"); t != gw->end()) {
      const nlohmann::json transfers = *t;
      src.merge_transfers(*doc, &transfers);
    }
  }
  return doc;
}

}  // namespace desktop
