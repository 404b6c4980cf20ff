#pragma once
// llama.cpp's server: chat through the OpenAI-compatible stream; the model
// inventory from /props, the GGUF header of the model file and /v1/models.
//
// Thread-safety: immutable after construction; calls run concurrently.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/adapter/http.hpp"
#include "agent/src/adapters/gguf.hpp"
#include "base/json.hpp"

namespace agent {

class LlamaCppAdapter final : public EngineAdapter {
 public:
  LlamaCppAdapter(std::string base_url, HttpClient client) : base_url_(std::move(base_url)), client_(std::move(client)) {}
  std::string_view kind() const override { return "llama.cpp"; }
  EngineResult<std::vector<EngineModel>> list_models() const override;
  EngineResult<ChatOutcome> chat(const EngineRequest& request, const OnChunk& on_chunk) const override;
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  HttpClient client_;
};

namespace llamacpp {

struct Props {
  std::string chat_template, model_path, model_ftype;
};
base::json::Res<Props> read_props(std::string_view text);

// Stem → base name and quantization label (possibly empty).
std::pair<std::string, std::string> split_quant_suffix(std::string_view stem);
bool is_quant_label(std::string_view text);
std::optional<std::string> quant_from_ftype(std::string_view model_ftype);
bool looks_like_digest(std::string_view text);
std::string prefer_display_name(const std::string& name, const std::optional<std::string>& display);

}  // namespace llamacpp
}  // namespace agent
