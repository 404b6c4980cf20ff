#pragma once
// The consumer gateway's request bodies: the OpenAI chat shape, the
// Anthropic messages shape and the OpenAI embeddings shape, with the body
// checks and refusal texts they share. The readers only decide what is well
// formed; what the values mean is the gateway's business.
//
// Pure functions; a refusal never leaves a partial record behind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/chat_message.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace agent {

// ---- Shared checks ----

// Nothing when the Content-Type is application/json or application/*+json
// (parameters allowed); otherwise the refusal text.
std::optional<std::string> check_json_content_type(std::optional<std::string_view> content_type);
// "Failed to buffer the request body: {cause}".
std::string buffer_refusal(std::string_view cause);
// The refusal text of a reader error: a syntax or a shape refusal.
std::string body_refusal(const base::json::Error& e);

template <typename T>
using BodyResult = base::Result<T, std::string>;  // error: the refusal text

// ---- POST /v1/chat/completions ----

struct StreamOptions {
  bool include_usage = false;
  bool operator==(const StreamOptions&) const = default;
};
struct ChatTemplateKwargs {
  std::optional<bool> enable_thinking;
  bool operator==(const ChatTemplateKwargs&) const = default;
};
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::vector<nlohmann::json> tools;
  bool stream = false;
  std::optional<StreamOptions> stream_options;
  std::optional<bool> think;
  std::optional<ChatTemplateKwargs> chat_template_kwargs;
  // The newer spelling of max_tokens (current OpenAI clients send it).
  std::optional<std::uint32_t> max_completion_tokens;
};

BodyResult<ChatRequest> read_chat_request(std::string_view body);
base::json::St chat_messages_from_json(base::json::Reader& r, std::vector<ChatMessage>& out);
base::json::St stream_options_from_json(base::json::Reader& r, std::optional<StreamOptions>& out);
base::json::St chat_template_kwargs_from_json(base::json::Reader& r, std::optional<ChatTemplateKwargs>& out);

// ---- POST /v1/messages ----

struct AntToolResultText {
  std::string text;
};
struct AntToolResultBlocks {
  std::vector<nlohmann::json> blocks;  // held as received
};
using AntToolResultContent = std::variant<AntToolResultText, AntToolResultBlocks>;

struct AntBlockText {
  std::string text;
};
struct AntBlockToolUse {
  std::string id, name;
  nlohmann::json input;  // null when absent
};
struct AntBlockToolResult {
  std::string tool_use_id;
  AntToolResultContent content = AntToolResultText{};
};
struct AntBlockOther {};
using AntBlock = std::variant<AntBlockText, AntBlockToolUse, AntBlockToolResult, AntBlockOther>;

struct AntContentText {
  std::string text;
};
struct AntContentBlocks {
  std::vector<AntBlock> blocks;
};
using AntContent = std::variant<AntContentText, AntContentBlocks>;

struct AntSystemText {
  std::string text;
};
struct AntSystemBlocks {
  std::vector<nlohmann::json> blocks;  // held as received
};
using AntSystem = std::variant<AntSystemText, AntSystemBlocks>;

struct AntMessage {
  std::string role;
  AntContent content;
};
struct AntTool {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;  // null when absent
};
struct MessagesRequest {
  std::string model;
  std::vector<AntMessage> messages;
  std::optional<AntSystem> system;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  bool stream = false;
  std::vector<AntTool> tools;
};

BodyResult<MessagesRequest> read_messages_request(std::string_view body);
base::json::St ant_messages_from_json(base::json::Reader& r, std::vector<AntMessage>& out);
base::json::St ant_system_from_json(base::json::Reader& r, std::optional<AntSystem>& out);
base::json::St ant_tools_from_json(base::json::Reader& r, std::vector<AntTool>& out);
// One buffered block; the error text on refusal. Repeated members cannot be
// seen in a buffered value; the body reader checks them while reading.
base::Result<AntBlock, std::string> ant_block_deserialize(const nlohmann::json& value);
// A buffered block list.
base::Result<std::vector<AntBlock>, std::string> ant_blocks_from_content(const nlohmann::json& value);

// ---- POST /v1/embeddings ----

struct EmbedInputOne {
  std::string text;
};
struct EmbedInputMany {
  std::vector<std::string> texts;
};
using EmbedInput = std::variant<EmbedInputOne, EmbedInputMany>;

struct EmbeddingRequest {
  std::string model;
  EmbedInput input = EmbedInputMany{};
  // As sent ("float", "base64", or whatever else); null reads as absent.
  // What a value means is the gateway's business.
  std::optional<std::string> encoding_format;
};

BodyResult<EmbeddingRequest> read_embedding_request(std::string_view body);
base::json::St embed_input_from_json(base::json::Reader& r, EmbedInput& out);

}  // namespace agent
