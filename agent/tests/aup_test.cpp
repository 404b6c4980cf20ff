// Acceptable-use check: each limit, their order, Unicode counting and
// lower-casing, tool calls, per-message term search.
#include <gtest/gtest.h>

#include "agent/src/gateway/aup.hpp"
#include "agent/src/gateway/unicode.hpp"

namespace agent::gateway {
namespace VELTHORNE_UNITY_ID {

// Sets no tool calls, so whatever the check counts or matches comes from the content alone.
ChatMessage msg(std::string content) {
  ChatMessage m;
  m.role = "user";
  m.content = std::move(content);
  return m;
}
// Leaves the content empty, so any size or match must come from the call's name and arguments.
ChatMessage tool_msg(std::string name, std::string args) {
  ChatMessage m;
  m.role = "assistant";
  ToolCall c;
  c.id = "call_1";
  c.function = {std::move(name), std::move(args)};
  m.tool_calls = std::vector<ToolCall>{c};
  return m;
}

// Flattens the result to one string, with "" for a pass, so a table row needs a single expected
// value for both outcomes.
std::string refusal(const AupPolicy& p, const std::vector<ChatMessage>& m, std::optional<std::uint32_t> mt) {
  auto r = aup_check(p, m, mt);
  return r ? "" : r.error().message;
}

// Policy braces fill in order: terms, message limit, character limit, token limit. A limit of 0
// switches that check off, which lets a row isolate one rule. Expected texts are compared whole,
// so a change of wording in the check breaks these rows.
TEST(Aup, Cases) {
  struct Case {
    const char* name;
    AupPolicy policy;
    std::vector<ChatMessage> messages;
    std::optional<std::uint32_t> max_tokens;
    std::string refusal;  // empty: passes
  };
  // The checks run in the order count, size, tokens, terms, and the first failure is the one
  // reported. Two messages with six characters against limits of 1 and 1 therefore complain about
  // the count. Sizes are in characters: "h\xC3\xA9llo" is six bytes but counts as 5. A tool call
  // adds its name and arguments, so "get" (3) plus {"a":1} (7) gives 10. An empty term matches any
  // text, yet passes when there is no message to search.
  const std::vector<Case> cases = {
      {"no limits", {}, {msg(std::string(100000, 'x'))}, 1u << 30, ""},
      {"no messages pass all but tokens", {{""}, 1, 1, 10}, {}, std::nullopt, ""},
      {"no messages, tokens over", {{""}, 1, 1, 10}, {}, 11, "max_tokens 11 exceeds limit 10"},
      {"three messages at limit 3", {{}, 3, 0, 0}, {msg("a"), msg("b"), msg("c")}, std::nullopt, ""},
      {"four messages over 3", {{}, 3, 0, 0}, {msg("a"), msg("b"), msg("c"), msg("d")}, std::nullopt,
       "too many messages (4 > limit 3)"},
      {"count wins over size", {{}, 1, 1, 0}, {msg("abc"), msg("def")}, std::nullopt, "too many messages (2 > limit 1)"},
      {"accented prompt counts characters", {{}, 0, 4, 0}, {msg("h\xC3\xA9llo")}, std::nullopt,
       "prompt too large (5 chars > limit 4)"},
      {"accented prompt at limit", {{}, 0, 5, 0}, {msg("h\xC3\xA9llo")}, std::nullopt, ""},
      {"tool calls count", {{}, 0, 6, 0}, {tool_msg("get", "{\"a\":1}")}, std::nullopt,
       "prompt too large (10 chars > limit 6)"},
      {"max_tokens equal passes", {{}, 0, 0, 100}, {msg("x")}, 100, ""},
      {"max_tokens one more", {{}, 0, 0, 100}, {msg("x")}, 101, "max_tokens 101 exceeds limit 100"},
      {"absent max_tokens passes", {{}, 0, 0, 100}, {msg("x")}, std::nullopt, ""},
      {"capital term matches", {{"FORBIDDEN"}, 0, 0, 0}, {msg("this is forbidden text")}, std::nullopt,
       "request rejected by content policy"},
      {"non-ASCII lower-casing", {{"\xC3\x89T\xC3\x89"}}, {msg("un \xC3\xA9t\xC3\xA9 chaud")}, std::nullopt,
       "request rejected by content policy"},
      {"Cyrillic", {{"\xD0\x9F\xD0\xA0\xD0\x98"}}, {msg("\xD0\xBF\xD1\x80\xD0\xB8")}, std::nullopt,
       "request rejected by content policy"},
      {"term across messages does not match", {{"foobar"}}, {msg("xx foo"), msg("bar yy")}, std::nullopt, ""},
      {"empty term matches everything", {{""}}, {msg("anything")}, std::nullopt, "request rejected by content policy"},
      {"term in tool arguments", {{"secret"}}, {msg("hi"), tool_msg("f", "{\"q\":\"SECRET\"}")}, std::nullopt,
       "request rejected by content policy"},
      {"term in tool name", {{"rm_rf"}}, {tool_msg("RM_RF", "{}")}, std::nullopt, "request rejected by content policy"},
      {"term spanning name and args is not found", {{"fa"}}, {tool_msg("f", "a")}, std::nullopt, ""},
      {"size before tokens", {{}, 0, 1, 1}, {msg("ab")}, 5, "prompt too large (2 chars > limit 1)"},
      {"tokens before terms", {{"x"}, 0, 0, 1}, {msg("x")}, 5, "max_tokens 5 exceeds limit 1"},
  };
  // Several rows share the same refusal text, so the row name is what identifies a failing one.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.policy, c.messages, c.max_tokens), c.refusal) << c.name;
}

// A term alone or a token limit alone is enough to make the policy active; a default policy has
// neither.
TEST(Aup, AnyLimit) {
  EXPECT_FALSE(AupPolicy{}.any_limit());
  EXPECT_TRUE((AupPolicy{{"x"}, 0, 0, 0}).any_limit());
  EXPECT_TRUE((AupPolicy{{}, 0, 0, 1}).any_limit());
}

// Lower-casing may change the byte length: İ takes two bytes and becomes three. Sigma depends on
// its position: ending a word after other letters it becomes \xCF\x82, while at the start or
// standing alone it becomes \xCF\x83.
TEST(UnicodeText, LowerCase) {
  struct Case {
    std::string in, out;
  };
  // The literal "a\xFF" "B" is split because a hex escape takes in every hex digit that follows,
  // and B is one.
  const std::vector<Case> cases = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x89", "\xC3\xA9"},                                  // É
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ: full mapping, two scalars
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                  // initial sigma
      {"\xCE\xA3", "\xCF\x83"},                                  // lone sigma
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret
      {"a\xFF" "B", "a\xFF" "b"},                                // invalid byte kept
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeText, TrimAndCount) {
  // Mixes multi-byte spaces (U+3000, U+00A0) with ASCII ones at both ends; the space between x and
  // y must survive.
  EXPECT_EQ(text::trim_unicode("\xE3\x80\x80 \t x y \xC2\xA0\n"), "x y");
  EXPECT_EQ(text::trim_unicode("\xE2\x80\x83"), "");
  EXPECT_EQ(text::trim_unicode(""), "");
  // Trimming stops at bytes that are not UTF-8 (a lone 0x85 is no NEL).
  EXPECT_EQ(text::trim_unicode("\xC2\xA0\x85x"), "\x85x");
  // The invalid byte is kept, but the ordinary spaces on either side of it still go.
  EXPECT_EQ(text::trim_unicode(" \xFF "), "\xFF");
  // The text ends in a cut-off sequence, so trimming from the end stops there and also keeps the
  // complete U+2028 before it.
  EXPECT_EQ(text::trim_unicode("x\xE2\x80\xA8\xE2\x80"), "x\xE2\x80\xA8\xE2\x80");
  // The leading U+2028 uses up its own three bytes. The second \xA8 is then a stray byte, which
  // must not be taken for part of that separator when trimming from the end.
  EXPECT_EQ(text::trim_unicode("\xE2\x80\xA8\xA8 "), "\xA8");
  EXPECT_EQ(text::trim_unicode("\xC0\xA0x"), "\xC0\xA0x");  // overlong space
  // Counts characters, not bytes: six bytes here give 5, and the four-byte sequence below gives 1.
  EXPECT_EQ(text::char_count("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(text::char_count("\xF0\x9F\x98\x80"), 1u);
}

}  // namespace
}  // namespace agent::gateway
