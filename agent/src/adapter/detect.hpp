#pragma once
// Constructors and factories of the local-engine adapters, the table of known
// engines on their default loopback ports, and engine detection.
//
// Detection starts one thread per table row, all before joining any; each
// probe builds its own adapter and shares nothing but the table.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/adapter/http.hpp"

namespace agent {

class OllamaAdapter;
class OpenAiCompatAdapter;
class LlamaCppAdapter;
class ExoAdapter;
class ComfyUiAdapter;

// Every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view url);
// Trailing "/" removed, then every trailing "/v1", then "/" again.
std::string strip_v1_suffix(std::string_view url);

std::shared_ptr<OllamaAdapter> ollama_adapter_new(std::string_view url, HttpClient client);
std::shared_ptr<ComfyUiAdapter> comfyui_adapter_new(std::string_view url, HttpClient client);
std::shared_ptr<LlamaCppAdapter> llamacpp_adapter_new(std::string_view url, HttpClient client);
std::shared_ptr<ExoAdapter> exo_adapter_new(std::string_view url, HttpClient client);
// `label` must be static text ("lm-studio", "vllm", "openai").
std::shared_ptr<OpenAiCompatAdapter> openai_compat_adapter_new(std::string_view url, HttpClient client,
                                                               std::string_view label);

// Detection factories: a 1-second connect limit.
EngineResult<EngineAdapterPtr> make_ollama_adapter(const std::string& url);
EngineResult<EngineAdapterPtr> make_llamacpp_adapter(const std::string& url);
EngineResult<EngineAdapterPtr> make_lmstudio_adapter(const std::string& url);
EngineResult<EngineAdapterPtr> make_vllm_adapter(const std::string& url);
EngineResult<EngineAdapterPtr> make_exo_adapter(const std::string& url);
EngineResult<EngineAdapterPtr> make_comfyui_adapter(const std::string& url);

// Provider openers: a 5-second connect limit.
EngineResult<std::shared_ptr<OllamaAdapter>> ollama_adapter_open(const std::string& url);
EngineResult<std::shared_ptr<OpenAiCompatAdapter>> openai_compat_adapter_open(const std::string& url,
                                                                              std::string_view label);

using EngineFactory = EngineResult<EngineAdapterPtr> (*)(const std::string& url);

struct KnownEngine {
  std::string_view label;
  std::string url;  // "http://127.0.0.1:<port>", no path
  EngineFactory factory;
};

struct DetectedEngine {
  std::string label;
  std::string url;
  EngineAdapterPtr adapter;
  std::vector<EngineModel> models;
};

// Where detection looks. Defaults are the engines' loopback ports; tests
// point the rows at fake servers.
struct DetectionSettings {
  std::string host = "127.0.0.1";
  std::uint16_t ollama = 11434, llamacpp = 8080, lmstudio = 1234, vllm = 8000, exo = 52415, comfyui = 8188;
};

// The six rows in probe order.
std::vector<KnownEngine> known_engines(const DetectionSettings& settings = {});

std::optional<DetectedEngine> probe_engine(const KnownEngine& row);
// The engines that answered, in table order.
std::vector<DetectedEngine> detect_engines();
std::vector<DetectedEngine> detect_engines(const std::vector<KnownEngine>& rows);

// A model file reference as a model name: a path loses its directories and
// a ".gguf" suffix; any other text is returned unchanged.
std::string model_name_from_path(std::string_view text);

}  // namespace agent
