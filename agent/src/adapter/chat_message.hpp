#pragma once
// A chat turn, a tool call and its function: plain values copied by holders.
// Their JSON forms (readers and writers) are in chat_json.hpp.
#include <optional>
#include <string>
#include <vector>

namespace agent {

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text, never parsed here; empty when none
  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  ToolCallFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::vector<ToolCall>> tool_calls;  // absent and empty differ
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  bool operator==(const ChatMessage&) const = default;
};

}  // namespace agent
