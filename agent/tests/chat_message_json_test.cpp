// JSON forms of chat messages and tool calls, the content rule and the
// optional-value readers.
#include <gtest/gtest.h>

#include "agent/src/adapter/chat_json.hpp"

namespace VELTHORNE_UNITY_ID {

using agent::ChatMessage;
using agent::ToolCall;

// The text holds the path to the faulty value, the cause and the position, and the refusal test
// checks all three.
std::string err_of(const base::json::Error& e) { return e.to_string_with_path(); }

// A string is kept as it is, whitespace included. An array joins its strings and the string "text"
// fields of its objects with nothing between them. "type" is not consulted, so {"text":"ok"}
// counts without one. Nested arrays and non-string texts add nothing, and any other value reads as
// empty instead of failing.
TEST(ContentRule, Shapes) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("  hi\n ")", "  hi\n "},
      {R"([{"type":"text","text":"a"},{"type":"image_url"},"b"])", "ab"},
      {R"([])", ""},
      {R"(null)", ""},
      {R"(5)", ""},
      {R"(true)", ""},
      {R"({"text":"x"})", ""},
      {R"([1,["n"],{"text":2},{"text":"ok"}])", "ok"},
  };
  for (const auto& c : cases) {
    auto t = agent::content_from_json(c.json);
    ASSERT_TRUE(t) << c.json;
    EXPECT_EQ(*t, c.text) << c.json;
  }
}

// Writing back shows which defaults the reader filled in: missing content becomes "", a missing
// call type becomes "function" and missing arguments become "". A null `tool_calls` is the same as
// none, while an empty list stays an empty list. Unknown keys such as "index" are dropped.
TEST(ChatMessageJson, ReadsAndWritesBack) {
  struct Case {
    const char* in;
    const char* out;  // written back; nullptr: refused
  } cases[] = {
      {R"({"role":"tool","content":"r","tool_call_id":"c1"})", R"({"role":"tool","content":"r","tool_call_id":"c1"})"},
      {R"({"role":"user"})", R"({"role":"user","content":""})"},
      {R"({"role":"a","tool_calls":null})", R"({"role":"a","content":""})"},
      {R"({"role":"a","tool_calls":[]})", R"({"role":"a","content":"","tool_calls":[]})"},
      {R"({"role":"a","reasoning_content":{"x":[1]},"name":"n"})", R"({"role":"a","content":"","name":"n"})"},
      {R"({"role":"a","tool_calls":[{"id":"1","index":0,"function":{"name":"f"}}]})",
       R"({"role":"a","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":""}}]})"},
      {R"({"role":"a","tool_calls":[{"id":"1","function":{"name":"f","arguments":"{\"q\":1}"}}]})",
       R"({"role":"a","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{\"q\":1}"}}]})"},
      {R"(["user","hello"])", R"({"role":"user","content":"hello"})"},
      {R"({"role":"x\u0001\"\\é"})", "{\"role\":\"x\\u0001\\\"\\\\é\",\"content\":\"\"}"},
  };
  for (const auto& c : cases) {
    // The reader takes a list of messages, so each row is wrapped in one. The row ["user","hello"]
    // is thus a single message given by position, role first and then content, not two messages.
    std::string text = std::string("[") + c.in + "]";
    auto msgs = agent::serve_chat_messages_from_json(text);
    ASSERT_TRUE(msgs) << c.in << ": " << err_of(msgs.error());
    ASSERT_EQ(msgs->size(), 1u);
    std::string out;
    agent::chat_message_to_json((*msgs)[0], out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// A message written as an array fills five fields by position, so an empty one lacks them all and
// a sixth element is left over as trailing characters. An explicit null for a call's type is
// refused, although leaving the type out is fine.
TEST(ChatMessageJson, Refusals) {
  struct Case {
    const char* in;
    const char* error_start;
  } cases[] = {
      {R"([{"content":"x"}])", "[0]: missing field `role`"},
      {R"([{"role":"a","role":"b"}])", "[0]: duplicate field `role`"},
      {R"([[]])", "[0]: invalid length 0, expected struct ChatMessage with 5 elements"},
      {R"([5])", "[0]: invalid type: integer `5`, expected struct ChatMessage"},
      {R"({"role":"a"})", "invalid type: map, expected a sequence"},
      {R"([{"role":"a","tool_calls":[{"function":{"name":"f"}}]}])", "[0].tool_calls[0]: missing field `id`"},
      {R"([{"role":"a","tool_calls":[{"id":"1"}]}])", "[0].tool_calls[0]: missing field `function`"},
      {R"([{"role":"a","tool_calls":[{"id":"1","type":null,"function":{"name":"f"}}]}])",
       "[0].tool_calls[0].type: invalid type: null"},
      {R"([{"role":"a","tool_calls":[{"id":"1","function":{"name":"f","arguments":{}}}]}])",
       "[0].tool_calls[0].function.arguments: invalid type: map"},
      {R"([{"role":"a","tool_calls":[["1","function"]]}])",
       "[0].tool_calls[0]: invalid length 2, expected struct ToolCall with 3 elements"},
      {R"([["a","b",null,null,null,6]])", "[0]: trailing characters"},
  };
  for (const auto& c : cases) {
    auto msgs = agent::serve_chat_messages_from_json(c.in);
    ASSERT_FALSE(msgs) << c.in;
    std::string e = err_of(msgs.error());
    // Position 0 means the error begins with the expected text; the rest, such as the line and
    // column, may vary.
    EXPECT_EQ(e.find(c.error_start), 0u) << c.in << " gave " << e;
    EXPECT_NE(e.find(" at line "), std::string::npos) << e;
  }
}

TEST(ChatMessageJson, NestingLimit) {
  // Content is read as a value: 127 levels in all are accepted, 128 refused;
  // the same depth under an unknown key is skipped.
  auto nested = [](int levels_inside) {
    // The outer list and the message object already use two levels, so 125 inner brackets make 127
    // in all and 126 make 128.
    return std::string("[{\"role\":\"a\",\"content\":") + std::string(levels_inside, '[') +
           std::string(levels_inside, ']') + "}]";
  };
  EXPECT_TRUE(agent::serve_chat_messages_from_json(nested(125)));
  auto deep = agent::serve_chat_messages_from_json(nested(126));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos);
  // 100000 levels are far beyond the limit, so skipping an unknown value must neither apply that
  // limit nor use up the stack.
  std::string skipped = "[{\"role\":\"a\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  EXPECT_TRUE(agent::serve_chat_messages_from_json(skipped));
}

// The two forms order their keys differently: the direct writer gives id, type, function, while
// the dumped value has them sorted by name. Text from one cannot be compared with text from the
// other.
TEST(ToolCallJson, WritersAndValue) {
  std::vector<ToolCall> calls{{"c1", "function", {"get", "{\"a\":1}"}}, {"c2", "x", {"n", ""}}};
  std::string out;
  agent::tool_calls_to_json(calls, out);
  EXPECT_EQ(out,
            R"([{"id":"c1","type":"function","function":{"name":"get","arguments":"{\"a\":1}"}},)"
            R"({"id":"c2","type":"x","function":{"name":"n","arguments":""}}])");
  auto back = agent::tool_calls_from_json(out);
  ASSERT_TRUE(back);
  // The second call has a type other than "function" and empty arguments, so this also shows that
  // reading does not replace given values with defaults.
  EXPECT_EQ(*back, calls);
  std::string empty;
  agent::tool_calls_to_json({}, empty);
  EXPECT_EQ(empty, "[]");
  EXPECT_EQ(agent::dump_compact(agent::tool_call_to_value({calls[0]})),
            R"([{"function":{"arguments":"{\"a\":1}","name":"get"},"id":"c1","type":"function"}])");
}

TEST(OptionalReaders, NumbersAndNull) {
  using base::json::Reader;
  // nullopt is already the answer for null, so a refusal needs a marker of its own: 7, which no
  // row passes in.
  auto u32 = [](std::string_view t) {
    std::optional<std::uint32_t> v;
    auto s = base::json::parse_json(t, [&](Reader& r) { return agent::serve_opt_u32_from_json(r, v); });
    return s ? v : std::optional<std::uint32_t>(7);  // 7: refused
  };
  EXPECT_EQ(u32("4294967295"), 4294967295u);
  EXPECT_EQ(u32("null"), std::nullopt);
  // One above the largest 32-bit value is refused, not wrapped round to 0.
  EXPECT_EQ(u32("4294967296"), 7u);
  EXPECT_EQ(u32("-1"), 7u);
  EXPECT_EQ(u32("1.5"), 7u);
  // Works like the reader above, with -99 marking a refusal. Whole numbers are accepted as
  // doubles, but a number in quotes is not.
  auto f64 = [](std::string_view t) {
    std::optional<double> v;
    auto s = base::json::parse_json(t, [&](Reader& r) { return agent::serve_opt_f64_from_json(r, v); });
    return s ? v : std::optional<double>(-99);
  };
  EXPECT_EQ(f64("1"), 1.0);
  EXPECT_EQ(f64("0.5"), 0.5);
  EXPECT_EQ(f64("null"), std::nullopt);
  EXPECT_EQ(f64("\"1\""), -99);
}

}  // namespace
