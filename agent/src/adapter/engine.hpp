#pragma once
// The one interface through which every local inference engine is driven,
// with its argument and result records and its error.
//
// Thread-safety: an adapter holds no mutable state after construction and is
// shared (std::shared_ptr) by all provider workers; every operation may run
// concurrently with any other on the same adapter.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/chat_message.hpp"
#include "base/result.hpp"

namespace agent {

// The error of every engine operation. Display texts are fixed.
struct EngineError {
  enum class Kind { Http, Parse };
  Kind kind = Kind::Http;
  std::string text;

  static EngineError http(std::string t) { return {Kind::Http, std::move(t)}; }
  static EngineError parse(std::string t) { return {Kind::Parse, std::move(t)}; }

  // "engine http error: {}" or "engine response parse error: {}".
  std::string to_string() const;
  bool operator==(const EngineError&) const = default;
};

template <typename T>
using EngineResult = base::Result<T, EngineError>;

// The six engine counters that close a served response; 0 = not reported.
struct EngineMetrics {
  std::uint64_t total_duration_ns = 0;
  std::uint64_t load_duration_ns = 0;
  std::uint64_t prompt_eval_count = 0;
  std::uint64_t prompt_eval_duration_ns = 0;
  std::uint64_t eval_count = 0;
  std::uint64_t eval_duration_ns = 0;
  bool operator==(const EngineMetrics&) const = default;
};

// One model an engine serves.
struct EngineModel {
  std::string name;          // the engine's own name; EngineRequest::model carries it back
  std::string canonical_id;  // four-part model id text, or empty
  std::string family;
  std::string parameter_size;
  std::string quantization;
  std::uint64_t size_bytes = 0;
  bool operator==(const EngineModel&) const = default;
};

// One chat to run.
struct EngineRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<nlohmann::json> tools;  // passed through unchanged; empty = no tools
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::optional<bool> think;
};

// The end of one chat, after the stream ended.
struct ChatOutcome {
  std::vector<ToolCall> tool_calls;
  std::uint64_t output_tokens = 0;
  EngineMetrics metrics;
};

// Receives each text piece synchronously, on the thread that called chat,
// in answer order.
using OnChunk = std::function<void(std::string_view)>;

class EngineAdapter {
 public:
  virtual ~EngineAdapter() = default;
  // "ollama", "llama.cpp", "exo", "comfyui", or an OpenAI-compatible label.
  virtual std::string_view kind() const = 0;
  virtual EngineResult<std::vector<EngineModel>> list_models() const = 0;
  // Blocks for the whole exchange; returns after the last piece was delivered.
  virtual EngineResult<ChatOutcome> chat(const EngineRequest& request, const OnChunk& on_chunk) const = 0;
};

using EngineAdapterPtr = std::shared_ptr<const EngineAdapter>;

// The error every stream gets when it ends without its terminator: an engine
// that died mid-answer must not look like a finished completion.
inline constexpr std::string_view kStreamEndedEarly = "stream ended before completion";

}  // namespace agent
