/*
 * Converts chat messages and tool calls between JSON and plain structs. The readers nest: a
 * message reader uses the tool-call reader, which uses the function reader, each passing back a
 * status. The whole-text functions wrap those same readers, so a change to a field spec reaches
 * both entry points. Content of any JSON shape is flattened to one string on the way in, so a
 * message that arrived with array content is written back with string content. The text writers
 * append to the caller's string.
 */
#include "agent/src/adapter/chat_json.hpp"

namespace agent {

using json::Presence;
using json::Reader;
using json::St;
using json::StructSpec;

St read_tool_call_function(Reader& r, ToolCallFunction& out) {
  static const StructSpec<ToolCallFunction> spec{
      "ToolCallFunction",
      {{"name", Presence::kRequired, [](Reader& r, ToolCallFunction& f) { return json::read_string(r, f.name); }},
       {"arguments", Presence::kOptional,
        [](Reader& r, ToolCallFunction& f) { return json::read_string(r, f.arguments); }}}};
  // Clears what an earlier use left behind, so absent arguments cannot keep an old value.
  out = ToolCallFunction{};
  return json::read_struct(r, spec, out);
}

St read_tool_call(Reader& r, ToolCall& out) {
  static const StructSpec<ToolCall> spec{
      "ToolCall",
      {{"id", Presence::kRequired, [](Reader& r, ToolCall& c) { return json::read_string(r, c.id); }},
       {"type", Presence::kOptional, [](Reader& r, ToolCall& c) { return json::read_string(r, c.type); }},
       {"function", Presence::kRequired,
        [](Reader& r, ToolCall& c) { return read_tool_call_function(r, c.function); }}}};
  out = ToolCall{};
  // Must precede the read: a call without the optional type key keeps this default.
  out.type = default_tool_call_type();
  return json::read_struct(r, spec, out);
}

St read_tool_calls(Reader& r, std::vector<ToolCall>& out) { return json::read_seq(r, out, read_tool_call); }

// Parses generically first, then applies the content rule, so null gives an empty string, not an
// error. On a parse failure out is left untouched.
St read_content(Reader& r, std::string& out) {
  nlohmann::json v;
  if (auto s = json::read_value(r, v); !s) return s;
  out = content_as_text(v);
  return {};
}

// Null is treated differently by key: null content becomes an empty string, while null tool_calls,
// tool_call_id or name become absent. An empty tool_calls array stays present and is written back
// as [].
St read_chat_message(Reader& r, ChatMessage& out) {
  static const StructSpec<ChatMessage> spec{
      "ChatMessage",
      {{"role", Presence::kRequired, [](Reader& r, ChatMessage& m) { return json::read_string(r, m.role); }},
       {"content", Presence::kOptional, [](Reader& r, ChatMessage& m) { return read_content(r, m.content); }},
       {"tool_calls", Presence::kOptional,
        [](Reader& r, ChatMessage& m) { return opt_tool_calls_from_json(r, m.tool_calls); }},
       {"tool_call_id", Presence::kOptional,
        [](Reader& r, ChatMessage& m) { return opt_string_from_json(r, m.tool_call_id); }},
       {"name", Presence::kOptional, [](Reader& r, ChatMessage& m) { return opt_string_from_json(r, m.name); }}}};
  out = ChatMessage{};
  return json::read_struct(r, spec, out);
}

St read_chat_messages(Reader& r, std::vector<ChatMessage>& out) {
  return json::read_seq(r, out, read_chat_message);
}

St opt_tool_calls_from_json(Reader& r, std::optional<std::vector<ToolCall>>& out) {
  return json::read_opt(r, out, read_tool_calls);
}
St serve_opt_bool_from_json(Reader& r, std::optional<bool>& out) { return json::read_opt(r, out, json::read_bool); }
St serve_opt_u32_from_json(Reader& r, std::optional<std::uint32_t>& out) {
  return json::read_opt(r, out, json::read_u32);
}
St serve_opt_f64_from_json(Reader& r, std::optional<double>& out) { return json::read_opt(r, out, json::read_f64); }
St opt_u64_from_json(Reader& r, std::optional<std::uint64_t>& out) { return json::read_opt(r, out, json::read_u64); }
St opt_string_from_json(Reader& r, std::optional<std::string>& out) {
  return json::read_opt(r, out, json::read_string);
}
St opt_json_value_from_json(Reader& r, std::optional<nlohmann::json>& out) {
  return json::read_opt(r, out, json::read_value);
}

namespace {
// A value only partly filled before an error is dropped with the local, so callers get either the
// finished value or the error.
template <typename T, typename F>
json::Res<T> whole(std::string_view text, F&& fn) {
  T out{};
  auto s = json::parse_json(text, [&](Reader& r) { return fn(r, out); });
  if (!s) return base::err(std::move(s).error());
  return out;
}
}  // namespace

json::Res<std::vector<ChatMessage>> serve_chat_messages_from_json(std::string_view text) {
  return whole<std::vector<ChatMessage>>(text, read_chat_messages);
}
json::Res<std::vector<ToolCall>> tool_calls_from_json(std::string_view text) {
  return whole<std::vector<ToolCall>>(text, read_tool_calls);
}
json::Res<ToolCallFunction> tool_call_function_from_json(std::string_view text) {
  return whole<ToolCallFunction>(text, read_tool_call_function);
}
json::Res<std::string> content_from_json(std::string_view text) { return whole<std::string>(text, read_content); }

std::optional<std::string> content_part_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("text");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Parts are joined with no separator: ["a", {"text":"b"}, {"text":5}] gives "ab", the last part
// being skipped because its text is not a string. A bare object gives an empty string even if it
// has a text key, since content_part_text is applied only to array elements.
std::string content_as_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    for (const auto& part : v) {
      if (auto t = content_part_text(part)) out += *t;
    }
  }
  return out;
}

namespace {
// Pass first as true only right after an opening brace; it alone decides whether a comma is
// written.
void entry(std::string& out, bool first, std::string_view key, std::string_view value) {
  if (!first) out += ',';
  json::write_string(out, key);
  out += ':';
  json::write_string(out, value);
}
}  // namespace

void tool_calls_to_json(const std::vector<ToolCall>& calls, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& c = calls[i];
    if (i != 0) out += ',';
    out += '{';
    entry(out, true, "id", c.id);
    entry(out, false, "type", c.type);
    out += ",\"function\":{";
    entry(out, true, "name", c.function.name);
    entry(out, false, "arguments", c.function.arguments);
    out += "}}";
  }
  out += ']';
}

nlohmann::json tool_call_to_value(const std::vector<ToolCall>& calls) {
  // Starts as an explicit array because a default-constructed json is null, and no calls should
  // give [].
  nlohmann::json arr = nlohmann::json::array();
  for (const ToolCall& c : calls) {
    nlohmann::json o = nlohmann::json::object();
    o["id"] = c.id;
    o["type"] = c.type;
    // The nested braces become an object because nlohmann::json reads a list of two-element lists,
    // each starting with a string, as key-value pairs.
    o["function"] = {{"name", c.function.name}, {"arguments", c.function.arguments}};
    arr.push_back(std::move(o));
  }
  return arr;
}

void chat_message_to_json(const ChatMessage& m, std::string& out) {
  out += '{';
  entry(out, true, "role", m.role);
  entry(out, false, "content", m.content);
  if (m.tool_calls) {
    out += ",\"tool_calls\":";
    tool_calls_to_json(*m.tool_calls, out);
  }
  if (m.tool_call_id) entry(out, false, "tool_call_id", *m.tool_call_id);
  if (m.name) entry(out, false, "name", *m.name);
  out += '}';
}

std::string dump_compact(const nlohmann::json& v) {
  // The library's default strict handler would throw on invalid UTF-8; this one substitutes
  // U+FFFD. The -1 turns off indentation and line breaks.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agent
