/*
 * Builds the adapters for local inference engines and finds out which engines are running. Each
 * constructor normalizes the base URL before handing it to its adapter. The detection factories
 * and the openers share these constructors but differ in connect limit and in the pointer type
 * they return. Detection takes rows of label, URL and factory, probes them in parallel, and keeps
 * those whose engine could list its models.
 */
#include "agent/src/adapter/detect.hpp"

#include <exception>
#include <thread>

#include "agent/src/adapters/comfyui.hpp"
#include "agent/src/adapters/exo.hpp"
#include "agent/src/adapters/llamacpp.hpp"
#include "agent/src/adapters/ollama.hpp"
#include "agent/src/adapters/openai_compat.hpp"

namespace agent {

std::string strip_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string strip_v1_suffix(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  while (url.ends_with("/v1")) url.remove_suffix(3);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::shared_ptr<OllamaAdapter> ollama_adapter_new(std::string_view url, HttpClient client) {
  return std::make_shared<OllamaAdapter>(strip_trailing_slashes(url), std::move(client));
}
std::shared_ptr<ComfyUiAdapter> comfyui_adapter_new(std::string_view url, HttpClient client) {
  return std::make_shared<ComfyUiAdapter>(strip_trailing_slashes(url), std::move(client));
}
std::shared_ptr<LlamaCppAdapter> llamacpp_adapter_new(std::string_view url, HttpClient client) {
  return std::make_shared<LlamaCppAdapter>(strip_v1_suffix(url), std::move(client));
}
std::shared_ptr<ExoAdapter> exo_adapter_new(std::string_view url, HttpClient client) {
  return std::make_shared<ExoAdapter>(strip_v1_suffix(url), std::move(client));
}
std::shared_ptr<OpenAiCompatAdapter> openai_compat_adapter_new(std::string_view url, HttpClient client,
                                                               std::string_view label) {
  return std::make_shared<OpenAiCompatAdapter>(strip_v1_suffix(url), std::move(client), label);
}

namespace {
// Only connecting is limited to one second; a server that accepts and then answers slowly is
// bounded by the client's other timeouts. If the client cannot be built, its error is returned and
// make never runs.
template <typename Make>
EngineResult<EngineAdapterPtr> detection_factory(const std::string& url, Make make) {
  auto client = VEL_TRY(build_http_client(1));
  return EngineAdapterPtr(make(url, std::move(client)));
}
}  // namespace

EngineResult<EngineAdapterPtr> make_ollama_adapter(const std::string& url) {
  return detection_factory(url, [](const std::string& u, HttpClient c) { return ollama_adapter_new(u, c); });
}
EngineResult<EngineAdapterPtr> make_llamacpp_adapter(const std::string& url) {
  return detection_factory(url, [](const std::string& u, HttpClient c) { return llamacpp_adapter_new(u, c); });
}
EngineResult<EngineAdapterPtr> make_lmstudio_adapter(const std::string& url) {
  return detection_factory(url,
                           [](const std::string& u, HttpClient c) { return openai_compat_adapter_new(u, c, "lm-studio"); });
}
EngineResult<EngineAdapterPtr> make_vllm_adapter(const std::string& url) {
  return detection_factory(url,
                           [](const std::string& u, HttpClient c) { return openai_compat_adapter_new(u, c, "vllm"); });
}
EngineResult<EngineAdapterPtr> make_exo_adapter(const std::string& url) {
  return detection_factory(url, [](const std::string& u, HttpClient c) { return exo_adapter_new(u, c); });
}
EngineResult<EngineAdapterPtr> make_comfyui_adapter(const std::string& url) {
  return detection_factory(url, [](const std::string& u, HttpClient c) { return comfyui_adapter_new(u, c); });
}

EngineResult<std::shared_ptr<OllamaAdapter>> ollama_adapter_open(const std::string& url) {
  auto client = VEL_TRY(build_http_client(5));
  return ollama_adapter_new(url, std::move(client));
}
EngineResult<std::shared_ptr<OpenAiCompatAdapter>> openai_compat_adapter_open(const std::string& url,
                                                                              std::string_view label) {
  auto client = VEL_TRY(build_http_client(5));
  return openai_compat_adapter_new(url, std::move(client), label);
}

// Labels are string literals, so each row's string_view stays valid after this returns.
std::vector<KnownEngine> known_engines(const DetectionSettings& s) {
  auto url = [&](std::uint16_t port) { return "http://" + s.host + ":" + std::to_string(port); };
  return {
      {"ollama", url(s.ollama), &make_ollama_adapter},
      {"llama.cpp", url(s.llamacpp), &make_llamacpp_adapter},
      {"lm-studio", url(s.lmstudio), &make_lmstudio_adapter},
      {"vllm", url(s.vllm), &make_vllm_adapter},
      {"exo", url(s.exo), &make_exo_adapter},
      {"comfyui", url(s.comfyui), &make_comfyui_adapter},
  };
}

// An engine counts as found once its model listing succeeds, even if the list is empty. The reason
// for a failure is dropped.
std::optional<DetectedEngine> probe_engine(const KnownEngine& row) {
  auto adapter = row.factory(row.url);
  if (!adapter) return std::nullopt;
  auto models = (*adapter)->list_models();
  if (!models) return std::nullopt;
  return DetectedEngine{std::string(row.label), row.url, std::move(*adapter), std::move(*models)};
}

std::vector<DetectedEngine> detect_engines() { return detect_engines(known_engines()); }

std::vector<DetectedEngine> detect_engines(const std::vector<KnownEngine>& rows) {
  struct Slot {
    std::optional<DetectedEngine> result;
    std::thread thread;
  };
  // Sized once and never grown, because threads hold references into the slots and a reallocation
  // would leave them dangling. Each thread writes only its own slot, so no lock is needed.
  std::vector<Slot> slots(rows.size());
  // A probe that throws counts as a failed probe.
  auto run = [](const KnownEngine& row, std::optional<DetectedEngine>& out) {
    // An exception leaving a thread's function would call std::terminate and end the process.
    try {
      out = probe_engine(row);
    } catch (...) {
      out.reset();
    }
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    try {
      // std::thread copies its arguments, so cref and ref are needed to reach the real row and
      // slot. If the constructor throws, the slot's thread stays unjoinable and the join below
      // skips it.
      slots[i].thread = std::thread(run, std::cref(rows[i]), std::ref(slots[i].result));
    } catch (const std::system_error&) {
      // No thread to spare: probe this row on the calling thread instead.
      run(rows[i], slots[i].result);
    }
  }
  std::vector<DetectedEngine> out;
  // Joining in row order keeps the output independent of which probe finishes first. A result may
  // be read only after its join, which ends the thread's writing to it.
  for (auto& s : slots) {
    if (s.thread.joinable()) s.thread.join();
    if (s.result) out.push_back(std::move(*s.result));
  }
  return out;
}

namespace {
// Folds ASCII capitals by hand, so the locale has no influence. The length check keeps the substr
// position from underflowing.
bool ends_with_gguf_nocase(std::string_view s) {
  if (s.size() < 5) return false;
  std::string_view t = s.substr(s.size() - 5);
  const char* want = ".gguf";
  for (int i = 0; i < 5; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}
}  // namespace

// A slash inside the text does not by itself make it a path: "org/model" comes back whole, while
// "dir/m.gguf" qualifies through its suffix and gives "m". "C:\models\a.GGUF" gives "a", and a
// path ending in a separator, such as "/models/", gives an empty name.
std::string model_name_from_path(std::string_view text) {
  if (text.empty()) return {};
  bool is_path = text.starts_with('/') || text.starts_with('~') ||
                 (text.size() >= 3 && text[1] == ':' && (text[2] == '/' || text[2] == '\\')) ||
                 ends_with_gguf_nocase(text);
  if (!is_path) return std::string(text);
  auto sep = text.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? text : text.substr(sep + 1);
  // Only the final suffix goes: "m.Q4.gguf" becomes "m.Q4".
  if (ends_with_gguf_nocase(last)) last.remove_suffix(5);
  return std::string(last);
}

}  // namespace agent
