#pragma once
// What the desktop reads of the machine around it: the hardware, the
// engines that answer on their loopback ports, and the status of its own
// agent children merged into one document.
//
// Every probe blocks (proc files, outside programs, loopback requests) and
// never fails: what it cannot find becomes a fixed fallback value. No state
// is kept; calls may overlap.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/detect.hpp"
#include "desktop/core/platform.hpp"
#include "desktop/core/programs.hpp"

namespace desktop {

struct GpuInfo {
  std::string name;
  std::optional<std::uint64_t> vram_bytes;
  bool unified = false;
  bool operator==(const GpuInfo&) const = default;
};

struct SystemInfo {
  std::string os{kBuildOs};
  std::string arch{kBuildArch};
  std::string cpu = "Unknown CPU";
  std::uint64_t ram_bytes = 0;
  std::vector<GpuInfo> gpus;
};

struct SystemProbeSources {
  std::string cpuinfo = "/proc/cpuinfo";
  std::string meminfo = "/proc/meminfo";
  ProgramSearch programs;  // nvidia-smi, then sh with lspci and grep
};

// Processor from the first "model name" line, memory from "MemTotal:", the
// GPUs from nvidia-smi or, when it reports none, from lspci.
SystemInfo probe_system_info(const SystemProbeSources& sources = {});
// The answer when the probe itself broke down (cpu "Unknown").
SystemInfo system_info_fallback();
// Keys in the order os, arch, cpu, ram_bytes, gpus (name, vram_bytes or
// null, unified).
nlohmann::ordered_json to_json(const SystemInfo& info);

// One engine that answered, with the engine's own name of each model.
struct DetectedEngineRow {
  std::string label;
  std::string url;
  std::vector<std::string> models;
};
// The engines answering on their loopback ports now, in the order ollama,
// llama.cpp, lm-studio, vllm, exo, comfyui (one probe thread each, a
// one-second connect limit).
std::vector<DetectedEngineRow> detect_engines_now(const agent::DetectionSettings& at = {});
// [{label, url, models}, ...]
nlohmann::ordered_json to_json(const std::vector<DetectedEngineRow>& rows);

// The status endpoints of the agent children as the desktop reaches them.
struct StatusSources {
  // GET of a path on 127.0.0.1:<port> with the desktop's status token: the
  // parsed body, or nothing on any failure (the desktop core's status client).
  std::function<std::optional<nlohmann::json>(std::uint16_t port, const std::string& path)> fetch;
  // Copies the gateway's consumer counters (its `transfers`, or null when it
  // has none) into the provider's document (the desktop core's merge).
  std::function<void(nlohmann::json& doc, const nlohmann::json* gateway_transfers)> merge_transfers;
  std::uint16_t provider_port = 9464;
  std::uint16_t gateway_port = 9465;
};

// One document for the whole node: the running agent's /status (the
// provider's when it runs), with the provider's /status/share as `share`
// and, when both run, the gateway's reputation, credit and transfer figures
// merged in. Nothing when neither runs or the first /status gave nothing;
// no request is made when neither runs.
std::optional<nlohmann::json> collect_status_snapshot(bool provider_running, bool gateway_running,
                                                      const StatusSources& sources);

}  // namespace desktop
