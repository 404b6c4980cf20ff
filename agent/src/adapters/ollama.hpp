#pragma once
// Ollama through its native API: /api/tags, /api/show and the NDJSON chat
// stream of /api/chat.
//
// Thread-safety: immutable after construction; calls run concurrently.
#include <optional>
#include <string>
#include <vector>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/adapter/http.hpp"
#include "base/json.hpp"

namespace agent {

class OllamaAdapter final : public EngineAdapter {
 public:
  OllamaAdapter(std::string base_url, HttpClient client) : base_url_(std::move(base_url)), client_(std::move(client)) {}
  std::string_view kind() const override { return "ollama"; }
  EngineResult<std::vector<EngineModel>> list_models() const override;
  EngineResult<ChatOutcome> chat(const EngineRequest& request, const OnChunk& on_chunk) const override;
  const std::string& base_url() const { return base_url_; }

 private:
  struct Show {
    std::string template_text;
    std::vector<std::string> capabilities;
  };
  std::optional<Show> show(const std::string& model) const;

  std::string base_url_;
  HttpClient client_;
};

namespace ollama {

struct TagDetails {
  std::string family, parameter_size, quantization_level;
};
struct TagEntry {
  std::string name;
  std::uint64_t size = 0;
  TagDetails details;
};
base::json::Res<std::vector<TagEntry>> read_tags_response(std::string_view text);

struct ShowResponse {
  std::string template_text;
  std::vector<std::string> capabilities;
};
base::json::Res<ShowResponse> read_show_response(std::string_view text);

struct ToolCallFunction {
  std::string name;
  nlohmann::json arguments;  // null when absent
  bool operator==(const ToolCallFunction&) const = default;
};
struct ToolCall {
  ToolCallFunction function;
  std::optional<std::string> id;
  bool operator==(const ToolCall&) const = default;
};
struct StreamMessage {
  std::string content;
  std::optional<std::string> thinking;
  std::vector<ToolCall> tool_calls;
  bool operator==(const StreamMessage&) const = default;
};
struct ChatStreamChunk {
  StreamMessage message;
  bool done = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> total_duration, load_duration, prompt_eval_duration, eval_duration;
  std::optional<std::uint64_t> prompt_eval_count, eval_count;
  bool operator==(const ChatStreamChunk&) const = default;
};
base::json::Res<ChatStreamChunk> read_chat_stream_chunk(std::string_view line);

// A chunk as the stream uses it, its texts borrowed (from the line, from a
// chunk read in full, or from the fast reader's scratch); tool calls aside.
struct ChunkView {
  std::string_view content;
  std::optional<std::string_view> thinking;
  bool done = false;
  std::optional<std::string_view> error;
  std::optional<std::uint64_t> total_duration, load_duration, prompt_eval_duration, eval_duration;
  std::optional<std::uint64_t> prompt_eval_count, eval_count;
};
ChunkView view_of(const ChatStreamChunk& chunk);
// The chunk a view stands for, with no tool calls (tests compare readers).
ChatStreamChunk to_chunk(const ChunkView& view);

// The /api/chat body, compact, members in byte order. `think` as kept.
std::string chat_body(const EngineRequest& request, std::optional<bool> think);

}  // namespace ollama
}  // namespace agent
