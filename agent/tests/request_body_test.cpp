// The gateway's three request bodies and their refusal texts.
#include <gtest/gtest.h>

#include "agent/src/adapter/request_bodies.hpp"

namespace VELTHORNE_UNITY_ID {

// A refusal starts with one of two prefixes: this one when the JSON is well formed but a value
// does not fit its field, the other when the text itself cannot be read to its end as JSON.
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";
constexpr const char* kSyntax = "Failed to parse the request body as JSON: ";

// The result is the refusal text, so an empty optional means the type is accepted. Letter case and
// parameters are ignored and a "+json" suffix passes, while a missing header, "text/json" and a
// longer subtype such as "jsonx" all get the same text.
TEST(ContentType, Check) {
  EXPECT_FALSE(agent::check_json_content_type("application/json"));
  EXPECT_FALSE(agent::check_json_content_type("Application/JSON; charset=utf-8"));
  EXPECT_FALSE(agent::check_json_content_type("application/vnd.api+json"));
  for (auto bad : {std::optional<std::string_view>(), std::optional<std::string_view>("text/plain"),
                   std::optional<std::string_view>("application/jsonx"),
                   std::optional<std::string_view>("text/json")}) {
    auto r = agent::check_json_content_type(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Expected request with `Content-Type: application/json`");
  }
  EXPECT_EQ(agent::buffer_refusal("length limit exceeded"), "Failed to buffer the request body: length limit exceeded");
}

TEST(ChatRequestBody, Accepted) {
  // No field is required at the top level. Plain fields fall back to an empty or false value, and
  // optional ones stay unset so that the caller can tell "not sent" from a value.
  auto empty = agent::read_chat_request("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->model, "");
  EXPECT_TRUE(empty->messages.empty() && empty->tools.empty());
  EXPECT_FALSE(empty->stream || empty->max_tokens || empty->temperature || empty->think || empty->stream_options ||
               empty->chat_template_kwargs);

  // This body gathers the lenient cases: content parts are flattened to their text, max_tokens is
  // the largest 32-bit unsigned value, an integer serves as temperature, tools may hold any JSON
  // value, an unknown key may even repeat, and whitespace may follow the closing brace.
  auto full = agent::read_chat_request(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":4294967295,)"
      R"("temperature":1,"tools":[1,"s",{}],"stream":true,"stream_options":{"x":1},"think":false,)"
      R"("chat_template_kwargs":{"enable_thinking":null},"n":1,"n":2} )"
      "\n");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->messages.at(0).content, "hi");
  EXPECT_EQ(full->max_tokens, 4294967295u);
  EXPECT_EQ(full->temperature, 1.0);
  ASSERT_EQ(full->tools.size(), 3u);
  EXPECT_EQ(full->tools[0], 1);
  EXPECT_TRUE(full->stream);
  ASSERT_TRUE(full->stream_options);
  // The options object is present but lacks include_usage, which then reads as false; its unknown
  // key "x" is ignored.
  EXPECT_FALSE(full->stream_options->include_usage);
  EXPECT_EQ(full->think, false);
  ASSERT_TRUE(full->chat_template_kwargs);
  EXPECT_FALSE(full->chat_template_kwargs->enable_thinking);

  // Null counts as "not sent" for the optional numbers. Fields that are not optional, such as
  // stream and tools, refuse it, as the cases in the Refused test show.
  auto nulls = agent::read_chat_request(R"({"max_tokens":null,"tools":[],"max_completion_tokens":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->max_tokens);
  EXPECT_FALSE(nulls->max_completion_tokens);

  // The newer spelling is read beside the older one; the gateway decides
  // between them.
  auto both = agent::read_chat_request(R"({"max_completion_tokens":7,"max_tokens":9})");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->max_completion_tokens, 7u);
  EXPECT_EQ(both->max_tokens, 9u);

  // A body may also be an array whose elements fill the fields in a fixed order, here model and
  // then messages. Fields past the end of the array take their defaults, so even "[]" is a valid
  // request.
  auto positional = agent::read_chat_request(R"(["m",[]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->model, "m");
  EXPECT_TRUE(agent::read_chat_request("[]"));
}

TEST(ChatRequestBody, Refused) {
  // Each row gives a body, the prefix its refusal must start with and a fragment that must follow
  // somewhere. An integer outside 0 to 4294967295 is an "invalid value", but 512.0 is an "invalid
  // type" although it is whole. A known field sent twice is refused even when both values agree.
  struct Case {
    const char* body;
    const char* prefix;
    const char* contains;
  } cases[] = {
      {R"({"stream":null})", kShape, "stream: invalid type: null"},
      {R"({"max_tokens":4294967296})", kShape, "max_tokens: invalid value"},
      {R"({"max_tokens":-1})", kShape, "max_tokens: invalid value"},
      {R"({"max_tokens":512.0})", kShape, "max_tokens: invalid type"},
      {R"({"temperature":"1"})", kShape, "temperature: invalid type"},
      {R"({"tools":null})", kShape, "tools: invalid type: null"},
      {R"({"stream_options":{"include_usage":null}})", kShape, "stream_options.include_usage: invalid type"},
      {R"({"chat_template_kwargs":{"enable_thinking":"yes"}})", kShape, "enable_thinking: invalid type"},
      {R"({"think":"high"})", kShape, "think: invalid type"},
      {R"({"model":"a","model":"a"})", kShape, "duplicate field `model`"},
      {R"({"messages":[{"role":"u"},{"content":"x"}]})", kShape, "messages[1]: missing field `role`"},
      {R"({"max_completion_tokens":-5})", kShape, "max_completion_tokens: invalid value"},
      {R"({"max_completion_tokens":"64"})", kShape, "max_completion_tokens: invalid type"},
      {R"({"max_completion_tokens":1,"max_completion_tokens":1})", kShape, "duplicate field `max_completion_tokens`"},
      // Every field, max_completion_tokens last, then one too many.
      {R"(["m",[],null,null,[],false,null,null,null,null,1])", kSyntax, "trailing characters"},
      {R"({"model":"a"}{})", kSyntax, "trailing characters"},
      {R"({"model":"a",})", kSyntax, "line 1"},
      {R"({"model")", kSyntax, "line 1"},
      {R"(5)", kShape, "expected struct ChatRequest"},
  };
  for (const auto& c : cases) {
    auto r = agent::read_chat_request(c.body);
    ASSERT_FALSE(r) << c.body;
    // rfind with position 0 can match only at the start, so a result of 0 means the error begins
    // with the prefix.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.body << " -> " << r.error();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.body << " -> " << r.error();
  }
  // No path for a failure of the body as a whole.
  auto trailing = agent::read_chat_request(R"({"model":"a"} x)");
  ASSERT_FALSE(trailing);
  // The detail must come straight after the prefix, with no field name between them, because the
  // leftover "x" belongs to no field.
  EXPECT_EQ(trailing.error().find(std::string(kSyntax) + "trailing characters"), 0u) << trailing.error();
}

TEST(ChatRequestBody, Nesting) {
  // The body is level 1, "tools" level 2, then the tool's own arrays.
  auto body = [](int n) { return "{\"tools\":" + std::string(n, '[') + std::string(n, ']') + "}"; };
  // The first bracket is the tools array itself, so n brackets reach level n + 1: 126 give 127
  // levels and pass, while 127 give 128 and hit the recursion limit.
  EXPECT_TRUE(agent::read_chat_request(body(126)));
  auto deep = agent::read_chat_request(body(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().rfind(kSyntax, 0), 0u);
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos);
  // The same 128 levels pass under an unknown key, so a value that is skipped is not held to the
  // limit that applies to tools.
  EXPECT_TRUE(agent::read_chat_request("{\"other\":" + std::string(127, '[') + std::string(127, ']') + "}"));
}

TEST(MessagesRequestBody, Shapes) {
  // The third message holds one block for each way of writing it: absent optional parts, types
  // with no variant of their own, a variant chosen by number (1 is tool_use), and a block written
  // as an array with its type first and its fields after it.
  auto r = agent::read_messages_request(
      R"({"model":"m","system":[{"type":"text","text":"s"}],"metadata":{"a":1},"messages":[)"
      R"({"role":"user","content":""},)"
      R"({"role":"user","content":[]},)"
      R"({"role":"assistant","content":[{"type":"text"},{"type":"image","source":{}},{"type":"thinking"},)"
      R"({"type":"tool_use","id":"t","name":"f"},{"type":1,"id":"i","name":"n"},)"
      R"({"type":"tool_result","tool_use_id":"t"},{"type":"tool_result","tool_use_id":"u","content":[{"type":"text","text":"x"}]},)"
      R"(["tool_use","p","q",{"k":1}]]}],)"
      R"("tools":[{"name":"f"}],"max_tokens":null})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->system);
  ASSERT_TRUE(std::holds_alternative<agent::AntSystemBlocks>(*r->system));
  EXPECT_EQ(std::get<agent::AntSystemBlocks>(*r->system).blocks.at(0)["text"], "s");
  ASSERT_EQ(r->messages.size(), 3u);
  // An empty string and an empty array stay apart: the first selects the text variant with no
  // text, the second the block variant with no blocks.
  EXPECT_EQ(std::get<agent::AntContentText>(r->messages[0].content).text, "");
  EXPECT_TRUE(std::get<agent::AntContentBlocks>(r->messages[1].content).blocks.empty());
  const auto& blocks = std::get<agent::AntContentBlocks>(r->messages[2].content).blocks;
  ASSERT_EQ(blocks.size(), 8u);
  EXPECT_EQ(std::get<agent::AntBlockText>(blocks[0]).text, "");
  EXPECT_TRUE(std::holds_alternative<agent::AntBlockOther>(blocks[1]));
  EXPECT_TRUE(std::holds_alternative<agent::AntBlockOther>(blocks[2]));
  // A tool_use block needs its id and name, but a missing input is kept as JSON null rather than
  // as an empty object.
  EXPECT_TRUE(std::get<agent::AntBlockToolUse>(blocks[3]).input.is_null());
  EXPECT_EQ(std::get<agent::AntBlockToolUse>(blocks[4]).name, "n");
  // A tool_result without content reads as the text variant holding an empty string, so code that
  // handles the result has no third, absent state to deal with.
  EXPECT_EQ(std::get<agent::AntToolResultText>(std::get<agent::AntBlockToolResult>(blocks[5]).content).text, "");
  EXPECT_EQ(std::get<agent::AntToolResultBlocks>(std::get<agent::AntBlockToolResult>(blocks[6]).content).blocks.size(),
            1u);
  EXPECT_EQ(std::get<agent::AntBlockToolUse>(blocks[7]).input["k"], 1);
  EXPECT_FALSE(r->tools.at(0).description);
  EXPECT_TRUE(r->tools.at(0).input_schema.is_null());

  // system takes a string or an array of blocks, and each form keeps its own variant. Null leaves
  // it unset instead of failing to match.
  auto text_system = agent::read_messages_request(R"({"system":"s"})");
  ASSERT_TRUE(text_system && text_system->system);
  EXPECT_EQ(std::get<agent::AntSystemText>(*text_system->system).text, "s");
  auto null_system = agent::read_messages_request(R"({"system":null})");
  ASSERT_TRUE(null_system);
  EXPECT_FALSE(null_system->system);
}

TEST(MessagesRequestBody, Refused) {
  // Once a content value is present, whatever is wrong inside it gives this one message at the
  // path of content; the block and field at fault are not named. A message with no content key is
  // reported as a missing field instead.
  const std::string content = "data did not match any variant of untagged enum AntContent";
  struct Case {
    const char* body;
    std::string contains;
  } cases[] = {
      {R"({"messages":[{"role":"user"}]})", "messages[0]: missing field `content`"},
      {R"({"messages":[{"role":"user","content":null}]})", "messages[0].content: " + content},
      {R"({"messages":[{"role":"user","content":{"type":"text","text":"x"}}]})", "messages[0].content: " + content},
      {R"({"messages":[{"role":"u","content":"a"},{"role":"u","content":[{"type":"tool_use","id":"i"}]}]})",
       "messages[1].content: " + content},
      {R"({"messages":[{"role":"u","content":[{"text":"x"}]}]})", "messages[0].content: " + content},
      {R"({"messages":[{"role":"u","content":[{"type":"text","type":"text"}]}]})", "messages[0].content: " + content},
      {R"({"messages":[{"role":"u","content":[{"type":"text","text":"a","text":"b"}]}]})",
       "messages[0].content: " + content},
      {R"({"messages":[{"role":"u","content":[{"type":"tool_result","tool_use_id":"t","content":5}]}]})",
       "messages[0].content: " + content},
      {R"({"messages":[{"role":"u","content":[{"type":-1}]}]})", "messages[0].content: " + content},
      {R"({"system":{"type":"text"}})", "system: data did not match any variant of untagged enum AntSystem"},
      {R"({"tools":[{"description":"d"}]})", "tools[0]: missing field `name`"},
      {R"({"tools":null})", "tools: invalid type: null"},
      {R"({"stream":null})", "stream: invalid type: null"},
      {R"({"max_tokens":1024.0})", "max_tokens: invalid type"},
      {R"({"model":"a","model":"b"})", "duplicate field `model`"},
  };
  for (const auto& c : cases) {
    auto r = agent::read_messages_request(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().rfind(kShape, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.body << " -> " << r.error();
  }
  // A syntax error inside content is a syntax refusal, not a variant mismatch.
  auto syntax = agent::read_messages_request(R"({"messages":[{"role":"u","content":[{"type":"x",}]}]})");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().rfind(kSyntax, 0), 0u) << syntax.error();
}

TEST(EmbeddingRequestBody, Shapes) {
  // With no input the list variant is chosen with nothing in it. A string gives the single variant
  // even when empty, and a one-element list stays a list, so the form the client used is still
  // known afterwards.
  auto empty = agent::read_embedding_request("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<agent::EmbedInputMany>(empty->input).texts.empty());
  auto one = agent::read_embedding_request(R"({"input":"","dimensions":3,"encoding_format":"float"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<agent::EmbedInputOne>(one->input).text, "");
  auto many = agent::read_embedding_request(R"(["m",["a","b"]])");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->model, "m");
  EXPECT_EQ(std::get<agent::EmbedInputMany>(many->input).texts, (std::vector<std::string>{"a", "b"}));
  auto single = agent::read_embedding_request(R"({"input":["a"]})");
  ASSERT_TRUE(single);
  EXPECT_TRUE(std::holds_alternative<agent::EmbedInputMany>(single->input));

  // List elements must all be strings: numbers, nested lists and a mix of both kinds are refused.
  // Null is refused too, although leaving input out is accepted.
  for (const char* bad : {R"({"input":[1,2]})", R"({"input":[[1]]})", R"({"input":["a",1]})", R"({"input":{}})",
                          R"({"input":null})"}) {
    auto r = agent::read_embedding_request(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind(std::string(kShape) + "input: data did not match any variant of untagged enum EmbedInput", 0),
              0u)
        << r.error();
  }
  auto null_model = agent::read_embedding_request(R"({"model":null})");
  ASSERT_FALSE(null_model);
  EXPECT_NE(null_model.error().find("model: invalid type: null"), std::string::npos);
  EXPECT_FALSE(agent::read_embedding_request(R"({"model":"a","model":"a"})"));
  // The array form has room for model, input and encoding_format, so a fourth element is left over
  // and counts as trailing characters. The dimensions key accepted above is an ignored extra, not
  // a fourth field.
  auto four = agent::read_embedding_request(R"(["m",[],"float",1])");
  ASSERT_FALSE(four);
  EXPECT_NE(four.error().find("trailing characters"), std::string::npos);
}

TEST(EmbeddingRequestBody, EncodingFormat) {
  struct Case {
    const char* body;
    std::optional<std::string> format;
  } cases[] = {
      {R"({"input":"x"})", std::nullopt},
      {R"({"input":"x","encoding_format":null})", std::nullopt},
      {R"({"input":"x","encoding_format":"base64"})", "base64"},
      // Read as sent: whether a value is known is the gateway's business.
      {R"({"input":"x","encoding_format":"int8"})", "int8"},
      {R"(["m","x","float"])", "float"},
  };
  for (const auto& c : cases) {
    auto r = agent::read_embedding_request(c.body);
    ASSERT_TRUE(r) << c.body << " -> " << r.error();
    EXPECT_EQ(r->encoding_format, c.format) << c.body;
  }
  // Any string is passed on, but a value of another type is refused here with the field's name in
  // the path.
  for (const char* bad : {R"({"encoding_format":1})", R"({"encoding_format":["base64"]})"}) {
    auto r = agent::read_embedding_request(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind(std::string(kShape) + "encoding_format: invalid type", 0), 0u) << r.error();
  }
  auto twice = agent::read_embedding_request(R"({"encoding_format":"float","encoding_format":"float"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `encoding_format`"), std::string::npos) << twice.error();
}

}  // namespace
