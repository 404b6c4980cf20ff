#pragma once
// OpenAI-compatible engines (LM Studio, vLLM, any server of that shape):
// GET /v1/models and a streamed POST /v1/chat/completions (Server-Sent
// Events). The streaming chat is shared with the llama.cpp and exo adapters.
//
// Thread-safety: immutable after construction; calls run concurrently.
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/adapter/http.hpp"
#include "base/json.hpp"

namespace agent {

class OpenAiCompatAdapter final : public EngineAdapter {
 public:
  OpenAiCompatAdapter(std::string base_url, HttpClient client, std::string_view label)
      : base_url_(std::move(base_url)), client_(std::move(client)), label_(label) {}
  std::string_view kind() const override { return label_; }
  EngineResult<std::vector<EngineModel>> list_models() const override;
  EngineResult<ChatOutcome> chat(const EngineRequest& request, const OnChunk& on_chunk) const override;
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  HttpClient client_;
  std::string_view label_;  // static text
};

// The streamed chat against `url` (a full ".../v1/chat/completions").
EngineResult<ChatOutcome> openai_chat_stream(const HttpClient& client, const std::string& url,
                                             const EngineRequest& request, const OnChunk& on_chunk);
// GET {base_url}/v1/models as EngineModels with only names.
EngineResult<std::vector<EngineModel>> openai_list_models(const HttpClient& client, const std::string& base_url);

// The request body, compact, members in byte order of their names.
std::string openai_chat_body(const EngineRequest& request);

// The model-list reply: ids in order, as given.
base::json::Res<std::vector<std::string>> read_models_response(std::string_view text);

// One "data:" payload of the chat stream, as read.
namespace openai {
struct DeltaToolCallFunction {
  std::optional<std::string> name, arguments;
  bool operator==(const DeltaToolCallFunction&) const = default;
};
struct DeltaToolCall {
  std::uint64_t index = 0;
  std::optional<std::string> id, type;
  std::optional<DeltaToolCallFunction> function;
  bool operator==(const DeltaToolCall&) const = default;
};
struct Delta {
  std::optional<std::string> content, reasoning_content, thinking, reasoning;
  std::optional<std::vector<DeltaToolCall>> tool_calls;
  bool operator==(const Delta&) const = default;
};
struct ChunkChoice {
  Delta delta;
  std::optional<std::string> finish_reason;
  bool operator==(const ChunkChoice&) const = default;
};
struct Usage {
  std::uint64_t prompt_tokens = 0, completion_tokens = 0;
  bool operator==(const Usage&) const = default;
};
struct ChatChunk {
  std::vector<ChunkChoice> choices;
  std::optional<Usage> usage;
  std::optional<nlohmann::json> error;
  bool operator==(const ChatChunk&) const = default;
};
base::json::Res<ChatChunk> read_chat_chunk(std::string_view payload);

// One choice as the stream uses it, its texts borrowed; `tool_calls` points
// into a chunk read in full (null when absent).
struct ChoiceView {
  std::optional<std::string_view> content, reasoning_content, thinking, reasoning;
  std::optional<std::string_view> finish_reason;
  const std::vector<DeltaToolCall>* tool_calls = nullptr;
};
ChoiceView view_of(const ChunkChoice& choice);
}  // namespace openai

}  // namespace agent
