#pragma once
// ComfyUI as a chat model: the last user message is the prompt, a graph is
// run (the built-in text-to-image graph or a workflow template), and the reply
// is one Markdown text embedding the generated file as a data URL.
//
// Thread-safety: immutable after construction; calls run concurrently.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/adapter/http.hpp"

namespace agent {

struct WorkflowTemplate {
  std::string name;
  std::string workflow;  // API-format graph with %prompt%, "%seed%", %negative%
  std::uint64_t steps = 20;
};

// Generation limits; tests shorten them.
struct ComfyUiLimits {
  std::chrono::milliseconds deadline{300'000};
  std::chrono::milliseconds poll_pause{500};
  std::size_t max_output_bytes = std::size_t{256} << 20;
};

class ComfyUiAdapter final : public EngineAdapter {
 public:
  ComfyUiAdapter(std::string base_url, HttpClient client, std::vector<WorkflowTemplate> templates = {},
                 ComfyUiLimits limits = {})
      : base_url_(std::move(base_url)), templates_(std::move(templates)), client_(std::move(client)),
        limits_(limits) {}
  std::string_view kind() const override { return "comfyui"; }
  EngineResult<std::vector<EngineModel>> list_models() const override;
  EngineResult<ChatOutcome> chat(const EngineRequest& request, const OnChunk& on_chunk) const override;
  const std::string& base_url() const { return base_url_; }
  const std::vector<WorkflowTemplate>& templates() const { return templates_; }

 private:
  std::string base_url_;
  std::vector<WorkflowTemplate> templates_;
  HttpClient client_;
  ComfyUiLimits limits_;
};

namespace comfyui {
std::uint64_t fnv1a64(std::string_view bytes);
nlohmann::json default_workflow(const std::string& checkpoint, const std::string& prompt, std::uint64_t seed);
// The template text with seed, prompt and empty negative prompt put in.
std::string inject_template(std::string_view workflow, std::uint64_t seed, std::string_view prompt);
// The inside of a JSON string literal for `s`.
std::string json_string_body(std::string_view s);
std::string media_type_for_extension(std::string_view filename);
}  // namespace comfyui

}  // namespace agent
