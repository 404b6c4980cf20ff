#pragma once
// JSON forms of ChatMessage, ToolCall and ToolCallFunction, the content rule,
// and the small optional-value readers shared by request and reply readers.
// Pure functions; no state, no locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/chat_message.hpp"
#include "base/json.hpp"

namespace agent {

namespace json = base::json;

// ---- Field readers (at a value position of a larger document) ----
json::St read_tool_call_function(json::Reader& r, ToolCallFunction& out);
json::St read_tool_call(json::Reader& r, ToolCall& out);
json::St read_tool_calls(json::Reader& r, std::vector<ToolCall>& out);      // "a sequence"
json::St read_chat_message(json::Reader& r, ChatMessage& out);
json::St read_chat_messages(json::Reader& r, std::vector<ChatMessage>& out);  // "a sequence"
// Any JSON value flattened by the content rule.
json::St read_content(json::Reader& r, std::string& out);

// Optional-value readers: null gives absent, otherwise the inner reader.
json::St opt_tool_calls_from_json(json::Reader& r, std::optional<std::vector<ToolCall>>& out);
json::St serve_opt_bool_from_json(json::Reader& r, std::optional<bool>& out);
json::St serve_opt_u32_from_json(json::Reader& r, std::optional<std::uint32_t>& out);
json::St serve_opt_f64_from_json(json::Reader& r, std::optional<double>& out);
json::St opt_u64_from_json(json::Reader& r, std::optional<std::uint64_t>& out);
json::St opt_string_from_json(json::Reader& r, std::optional<std::string>& out);
json::St opt_json_value_from_json(json::Reader& r, std::optional<nlohmann::json>& out);

// ---- Whole-text readers ----
json::Res<std::vector<ChatMessage>> serve_chat_messages_from_json(std::string_view text);
json::Res<std::vector<ToolCall>> tool_calls_from_json(std::string_view text);
json::Res<ToolCallFunction> tool_call_function_from_json(std::string_view text);
json::Res<std::string> content_from_json(std::string_view text);

// ---- Content rule ----
// A string as is; an array as the concatenation of its parts' texts; else "".
std::string content_as_text(const nlohmann::json& v);
// A string part, or an object part's string "text"; nothing otherwise.
std::optional<std::string> content_part_text(const nlohmann::json& v);
inline std::string default_tool_call_type() { return "function"; }

// ---- Writers ----
// Compact array form, keys id, type, function{name, arguments}.
void tool_calls_to_json(const std::vector<ToolCall>& calls, std::string& out);
// Generic value; written in key byte order: function{arguments, name}, id, type.
nlohmann::json tool_call_to_value(const std::vector<ToolCall>& calls);
// Compact object: role, content, then tool_calls, tool_call_id, name when present.
void chat_message_to_json(const ChatMessage& m, std::string& out);

// Compact JSON of a generic value: UTF-8 kept literal, invalid UTF-8 replaced
// (generic values built here come from validated text, so this never alters
// real data), non-finite numbers as null.
std::string dump_compact(const nlohmann::json& v);

}  // namespace agent
