// Ollama, OpenAI-compatible and exo adapters against fake engines that speak
// each engine's shape, and engine detection over fake servers.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/src/adapter/detect.hpp"
#include "agent/src/adapters/exo.hpp"
#include "agent/src/adapters/ollama.hpp"
#include "agent/src/adapters/openai_compat.hpp"
#include "agent/tests/fakes/client.hpp"
#include "agent/tests/fakes/fake_http.hpp"

namespace VELTHORNE_UNITY_ID {

using agent::EngineError;
using fakes::Conn;
using fakes::Request;

// The stall tests end at the stream time-out, so it is short.
agent::HttpClient test_client() { return fakes::test_client(std::chrono::milliseconds(700)); }

// Each callback becomes its own entry, so a test can check where the text was split and not only
// the joined text.
struct Collected {
  std::vector<std::string> pieces;
  // The callback holds a pointer to this object, so the Collected must stay in place until the
  // chat is over. emplace_back copies the bytes, so the entries do not depend on the buffer behind
  // the view.
  agent::OnChunk sink() {
    return [this](std::string_view p) { pieces.emplace_back(p); };
  }
};

// The exact-body tests build on this request: model "m" and one user message. The three empty
// optionals must leave no trace in the JSON that is sent.
agent::EngineRequest simple_request() {
  agent::EngineRequest r;
  r.model = "m";
  r.messages.push_back({"user", "hi", std::nullopt, std::nullopt, std::nullopt});
  return r;
}

// ---------------------------------------------------------------- Ollama ----

void ollama_chat(fakes::Server& s, std::vector<std::string> lines, bool finish = true) {
  // The lines are captured by value because the handler runs after this function has returned.
  s.route("POST", "/api/chat", [lines, finish](const Request&, Conn& c) {
    fakes::stream_lines(c, lines, "application/x-ndjson", finish);
  });
}

// One stream covers thinking, text, tool calls and the closing counters, so the order of the
// pieces is checked across a change from thinking to text.
TEST(Ollama, ThinkingContentToolCallsAndMetrics) {
  fakes::Server s;
  // Adjacent raw literals join into one string, so this list holds six lines. The empty third line
  // must be skipped, and the one with "done":true ends the reading before the last line, which is
  // not JSON.
  ollama_chat(s, {
                     R"({"message":{"role":"assistant","content":"","thinking":"hmm"},"done":false})",
                     R"({"message":{"content":"A","thinking":"more"},"done":false})",
                     "",
                     R"({"message":{"content":"B","tool_calls":[{"function":{"name":"f","arguments":{"x":1}}},)"
                     R"({"function":{"name":"g"}},{"id":"own","function":{"name":"h","arguments":null}},)"
                     R"({"function":{"name":"k","arguments":[1]}}]},"done":false})",
                     R"({"message":{"content":""},"done":true,"total_duration":10,"load_duration":2,)"
                     R"("prompt_eval_count":3,"prompt_eval_duration":4,"eval_count":5,"eval_duration":6})",
                     "this line is never read",
                 });
  agent::OllamaAdapter a(s.url(), test_client());
  Collected got;
  auto out = a.chat(simple_request(), got.sink());
  ASSERT_TRUE(out) << out.error().to_string();
  // The tags arrive as pieces of their own. The second line carries both "more" and "A": its
  // thinking goes out first, then the closing tag, then the text. Empty content gives no piece.
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"<think>", "hmm", "more", "</think>\n\n", "A", "B"}));
  ASSERT_EQ(out->tool_calls.size(), 4u);
  // A call without an id is named after its place in the whole list, counting from 1. The third
  // keeps "own" and still uses up a number, so the fourth is "call_4".
  EXPECT_EQ(out->tool_calls[0].id, "call_1");
  // Ollama sends arguments as a JSON object, and the adapter hands them on as JSON text. A call
  // with no arguments field gives an empty string.
  EXPECT_EQ(out->tool_calls[0].function.arguments, R"({"x":1})");
  EXPECT_EQ(out->tool_calls[1].id, "call_2");
  EXPECT_EQ(out->tool_calls[1].function.arguments, "");
  EXPECT_EQ(out->tool_calls[2].id, "own");
  EXPECT_EQ(out->tool_calls[3].id, "call_4");
  // The engine's eval_count wins over counting pieces here.
  EXPECT_EQ(out->output_tokens, 5u);
  // The values run 10, 2, 3, 4, 5, 6 so that two swapped fields would show: total, load, prompt
  // count, prompt duration, eval count, eval duration.
  EXPECT_EQ(out->metrics, (agent::EngineMetrics{10, 2, 3, 4, 5, 6}));
}

// With no text after the thinking, the closing tag is sent at the end of the stream and without
// the two newlines that otherwise separate it from the answer. The last line holds both thinking
// and "done":true, so its thinking must be delivered before the tag.
TEST(Ollama, ThinkingOnlyClosesWithoutBlankLine) {
  fakes::Server s;
  ollama_chat(s, {R"({"message":{"thinking":"a"}})", R"({"message":{"thinking":"b"},"done":true})"});
  agent::OllamaAdapter a(s.url(), test_client());
  Collected got;
  auto out = a.chat(simple_request(), got.sink());
  ASSERT_TRUE(out);
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"<think>", "a", "b", "</think>"}));
  // No counters: pieces count, and the eval duration is measured.
  EXPECT_EQ(out->output_tokens, 2u);
  // The tags are not counted: four pieces were delivered, but only "a" and "b" came from the
  // model.
  EXPECT_EQ(out->metrics.eval_count, 2u);
}

// A final line without a message is valid, and no thinking tags may appear when there was no
// thinking.
TEST(Ollama, ZeroEvalCountAndNoPieces) {
  fakes::Server s;
  ollama_chat(s, {R"({"done":true,"eval_count":0})"});
  agent::OllamaAdapter a(s.url(), test_client());
  Collected got;
  auto out = a.chat(simple_request(), got.sink());
  ASSERT_TRUE(out);
  EXPECT_TRUE(got.pieces.empty());
  EXPECT_EQ(out->output_tokens, 0u);
}

// Two chats go to one server, the first with a model that cannot think and the second with one
// that can. Their bodies are then compared as whole strings.
TEST(Ollama, RequestBody) {
  fakes::Server s;
  // The answer depends on the model asked about. The quotes are part of the search, so only the
  // full name "thinker" matches, and model "m" gets a list without "thinking".
  s.route("POST", "/api/show", [](const Request& r, Conn& c) {
    bool thinker = r.body.find("\"thinker\"") != std::string::npos;
    c.respond(200, "application/json",
              thinker ? R"({"template":"t","capabilities":["completion","thinking"]})" : R"({"capabilities":["tools"]})");
  });
  ollama_chat(s, {R"({"done":true})"});
  // Both trailing slashes must go, or the paths appended later would not match the routes.
  auto ap = agent::ollama_adapter_new(s.url() + "//", test_client());
  EXPECT_EQ(ap->base_url(), s.url());
  auto& a = *ap;

  agent::EngineRequest plain = simple_request();
  plain.think = true;  // model lacks the capability: not sent
  // Arguments that parse as JSON are sent as an object, and text that does not parse is sent as a
  // plain string. The call ids and the "function" type do not appear in the body.
  plain.messages.push_back({"assistant", "", std::vector<agent::ToolCall>{{"c1", "function", {"f", R"({"a":1})"}},
                                                                          {"c2", "function", {"g", "not json"}}},
                            std::nullopt, std::nullopt});
  // For a tool result the name is sent as tool_name and the call id "c1" is left out.
  plain.messages.push_back({"tool", "r", std::nullopt, std::string("c1"), std::string("f")});
  ASSERT_TRUE(a.chat(plain, [](std::string_view) {}));

  agent::EngineRequest thinker = simple_request();
  thinker.model = "thinker";
  // An explicit false must reach a model that has the capability, so the expected body holds
  // "think":false and does not drop the field.
  thinker.think = false;
  // The limit and the temperature go inside "options", the limit under the name num_predict.
  thinker.max_tokens = 7;
  thinker.temperature = 0.5;
  thinker.tools.push_back({{"type", "function"}});
  ASSERT_TRUE(a.chat(thinker, [](std::string_view) {}));

  // The server's record can also hold the /api/show lookups, so the chat bodies are picked out by
  // target. They stay in the order in which they were sent.
  std::vector<std::string> chats;
  for (const auto& r : s.requests())
    if (r.target == "/api/chat") chats.push_back(r.body);
  ASSERT_EQ(chats.size(), 2u);
  // The match is exact, with object keys in sorted order, so a new field or another key order
  // fails here.
  EXPECT_EQ(chats[0],
            R"({"messages":[{"content":"hi","role":"user"},{"content":"","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":{"a":1},"name":"f"}},{"function":{"arguments":"not json","name":"g"}}]},)"
            R"({"content":"r","role":"tool","tool_name":"f"}],"model":"m","stream":true})");
  EXPECT_EQ(chats[1],
            R"({"messages":[{"content":"hi","role":"user"}],"model":"thinker","options":{"num_predict":7,)"
            R"("temperature":0.5},"stream":true,"think":false,"tools":[{"type":"function"}]})");
}

// Each row runs one bad or unusual stream against its own server. Text delivered before a failure
// stays delivered, which is why most failing rows still expect "kept".
TEST(Ollama, Misbehaviour) {
  struct Case {
    const char* name;
    fakes::Handler handler;
    EngineError::Kind kind;
    // A null pointer marks a row that should succeed, and its kind is then not looked at. An empty
    // string is found in any text, so such a row checks only the kind.
    const char* text;  // substring of the error text
    std::vector<std::string> pieces;
  };
  const std::string first = R"({"message":{"content":"kept"}})";
  // The handlers hold "first" by reference, which works because it outlives the table and the
  // servers made in the loop.
  Case cases[] = {
      {"no done", [&](const Request&, Conn& c) { fakes::stream_lines(c, {first}, "application/x-ndjson"); },
       EngineError::Kind::Http, "stream ended before completion", {"kept"}},
      {"engine error",
       [&](const Request&, Conn& c) {
         fakes::stream_lines(c, {first, R"({"error":"model exploded"})"}, "application/x-ndjson");
       },
       EngineError::Kind::Http, "ollama: model exploded", {"kept"}},
      {"not json", [&](const Request&, Conn& c) { fakes::stream_lines(c, {first, "{oops"}, "application/x-ndjson"); },
       EngineError::Kind::Parse, "line 1", {"kept"}},
      {"closed mid-stream",
       [&](const Request&, Conn& c) { fakes::stream_lines(c, {first}, "application/x-ndjson", false); },
       EngineError::Kind::Http, "", {"kept"}},
      {"stall",
       [&](const Request&, Conn& c) {
         // The body is left unfinished and the connection then goes quiet, so the chat can end
         // only through the client's 700 ms stream time-out.
         fakes::stream_lines(c, {first}, "application/x-ndjson", false);
         c.stall();
       },
       EngineError::Kind::Http, "", {"kept"}},
      {"status 500", [](const Request&, Conn& c) { c.respond(500, "text/plain", "internal trouble"); },
       EngineError::Kind::Http, "500", {}},
      {"split line",
       [&](const Request&, Conn& c) {
         // One JSON line arrives in three chunks, cut inside the key "content" and again before
         // the value of "done". The adapter has to gather bytes up to the newline and must not
         // treat a chunk as a line.
         c.begin_chunked(200, "application/x-ndjson");
         c.chunk(R"({"message":{"con)");
         c.chunk(R"(tent":"kept"},"done":)");
         c.chunk("true}\n");
         c.end_chunked();
       },
       EngineError::Kind::Http, nullptr, {"kept"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Server s;
    s.route("POST", "/api/chat", c.handler);
    agent::OllamaAdapter a(s.url(), test_client());
    Collected got;
    auto out = a.chat(simple_request(), got.sink());
    // Checked before the result, so that it covers failed chats as well.
    EXPECT_EQ(got.pieces, c.pieces);
    if (c.text == nullptr) {
      EXPECT_TRUE(out);
      continue;
    }
    // ASSERT leaves the whole test, so the rows after a failing one do not run. It also keeps
    // error() from being called on a success.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_NE(out.error().text.find(c.text), std::string::npos) << out.error().text;
  }
}

// Names and sizes come from /api/tags and the template from /api/show. A model with gaps in its
// details stays in the list but gets an empty canonical id.
TEST(Ollama, ListModels) {
  fakes::Server s;
  s.route("GET", "/api/tags", [](const Request&, Conn& c) {
    c.respond(200, "application/json",
              R"({"models":[{"name":"qwen3:8b","size":5000,"digest":"x","details":{"family":"qwen3",)"
              R"("parameter_size":"8.2B","quantization_level":"Q4_K_M"}},)"
              R"({"name":"nosize","details":{"family":"llama","quantization_level":"Q8_0"}},)"
              R"({"name":"noshow","details":{"family":"a","parameter_size":"1B","quantization_level":"F16"}}]})");
  });
  s.route("POST", "/api/show", [](const Request& r, Conn& c) {
    // This model has complete details, so the failed lookup alone must cost it the canonical id,
    // without failing the list.
    if (r.body.find("noshow") != std::string::npos) return c.respond(404, "text/plain", "no");
    c.respond(200, "application/json", R"({"template":"{{ .Prompt }}\r\n","capabilities":["completion"]})");
  });
  agent::OllamaAdapter a(s.url(), test_client());
  auto models = a.list_models();
  ASSERT_TRUE(models) << models.error().to_string();
  ASSERT_EQ(models->size(), 3u);
  const auto& m = (*models)[0];
  EXPECT_EQ(m.name, "qwen3:8b");
  EXPECT_EQ(m.size_bytes, 5000u);
  EXPECT_EQ(m.quantization, "Q4_K_M");
  // The digest is over the normalised template: "{{ .Prompt }}".
  EXPECT_EQ(m.canonical_id.rfind("qwen3/8.2b/int4/", 0), 0u) << m.canonical_id;
  // "8.2B" is lower-cased and Q4_K_M becomes int4. Sixteen characters of digest follow the prefix;
  // only their number is checked.
  EXPECT_EQ(m.canonical_id.size(), std::string("qwen3/8.2b/int4/").size() + 16);
  // "nosize" has no parameter_size, and "noshow" got a 404 for its template.
  EXPECT_EQ((*models)[1].canonical_id, "");
  EXPECT_EQ((*models)[2].canonical_id, "");

  fakes::Server bad;
  // Valid JSON of the wrong shape is a parse error, not an empty list.
  bad.route("GET", "/api/tags", [](const Request&, Conn& c) { c.respond(200, "application/json", R"({"models":5})"); });
  auto parse = agent::OllamaAdapter(bad.url(), test_client()).list_models();
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, EngineError::Kind::Parse);
}

// ----------------------------------------------------- OpenAI-compatible ----

void sse(fakes::Server& s, std::vector<std::string> lines, bool finish = true) {
  s.route("POST", "/v1/chat/completions", [lines, finish](const Request&, Conn& c) {
    fakes::stream_lines(c, lines, "text/event-stream", finish);
  });
}

// Writes the usual form with one space after the colon. Tests of other spacings spell out the line
// themselves.
std::string data(const std::string& payload) { return "data: " + payload; }

// Runs reasoning, text, split tool calls and usage through one stream, with lines in between that
// must be skipped.
TEST(OpenAiCompat, ReasoningContentToolCallsUsage) {
  fakes::Server s;
  // reasoning_content wins over "reasoning", but an empty one gives way to "thinking". Tool call 0
  // comes in two parts, {"a" and :1}, which are joined by index. Index 64 is dropped, and so is
  // index 3, which never gets a name. After finish_reason further text is ignored, yet reading
  // goes on, because the usage comes later.
  sse(s, {
             ": keep-alive",
             "event: message",
             data(R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"r1","reasoning":"no"}}]})"),
             "",
             data(R"({"choices":[{"delta":{"reasoning_content":"","thinking":"r2"}}]})"),
             data(R"({"choices":[{"delta":{"content":"C","tool_calls":[{"index":0,"id":"t0","function":{"name":"f","arguments":"{\"a\""}}]}}]})"),
             data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}},)"
                  R"({"index":2,"function":{"name":"g"}},{"index":64,"function":{"name":"no"}},{"index":3,"function":{"arguments":"x"}}]}}]})"),
             data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
             data(R"({"choices":[{"delta":{"content":"ignored"}}]})"),
             data(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":0}})"),
             "data:[DONE]",
             data("never read"),
         });
  agent::OpenAiCompatAdapter a(s.url(), test_client(), "vllm");
  Collected got;
  auto out = a.chat(simple_request(), got.sink());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"<think>", "r1", "r2", "</think>\n\n", "C"}));
  ASSERT_EQ(out->tool_calls.size(), 2u);
  EXPECT_EQ(out->tool_calls[0], (agent::ToolCall{"t0", "function", {"f", R"({"a":1})"}}));
  // A missing id is built from the engine's index, not from the place in the result: index 2 gives
  // "call_3" although this is the second call.
  EXPECT_EQ(out->tool_calls[1].id, "call_3");
  EXPECT_EQ(out->tool_calls[1].function.name, "g");
  // The three pieces are "r1", "r2" and "C"; the thinking tags do not count.
  EXPECT_EQ(out->output_tokens, 3u);  // completion_tokens 0: pieces
  EXPECT_EQ(out->metrics.prompt_eval_count, 12u);
  EXPECT_EQ(out->metrics.eval_count, 3u);
  EXPECT_EQ(out->metrics.load_duration_ns, 0u);
}

// Each row feeds raw lines to a new server and states the outcome. An empty text leaves only the
// error kind to check.
TEST(OpenAiCompat, LineRulesAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // False cuts the connection before the body is properly ended.
    bool finish;
    std::optional<EngineError::Kind> kind;  // nullopt: success
    const char* text;
    std::vector<std::string> pieces;
  };
  const std::string c1 = data(R"({"choices":[{"delta":{"content":"a"}}]})");
  // A stream is complete after [DONE] or a finish_reason; the end of the body alone is an error. A
  // leading space or a capital "Data:" makes a line no data line, so the first two lines of
  // "skipped lines" do not end the stream. Errors are quoted as JSON, which is why "busy" keeps
  // its quotes.
  Case cases[] = {
      {"done with spaces", {c1, "data:   [DONE]   "}, true, std::nullopt, "", {"a"}},
      {"finish reason then end of body", {c1, data(R"({"choices":[{"finish_reason":"stop"}]})")}, true, std::nullopt, "", {"a"}},
      {"skipped lines", {" data: [DONE]", "Data: [DONE]", c1, "data: [DONE]"}, true, std::nullopt, "", {"a"}},
      {"bare data:", {c1, "data:"}, true, EngineError::Kind::Parse, "", {"a"}},
      {"null choices", {data(R"({"choices":null})")}, true, EngineError::Kind::Parse, "", {}},
      {"error null ignored", {data(R"({"error":null})"), c1, "data: [DONE]"}, true, std::nullopt, "", {"a"}},
      {"error string", {c1, data(R"({"error":"busy"})")}, true, EngineError::Kind::Http, "openai: \"busy\"", {"a"}},
      {"error object", {data(R"({"error":{"message":"m","code":1}})")}, true, EngineError::Kind::Http,
       R"(openai: {"code":1,"message":"m"})", {}},
      {"object arguments", {data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":{}}}]}}]})")}, true,
       EngineError::Kind::Parse, "", {}},
      {"no terminator", {c1}, true, EngineError::Kind::Http, "stream ended before completion", {"a"}},
      {"plain json body", {R"({"choices":[{"message":{"content":"x"}}]})"}, true, EngineError::Kind::Http,
       "stream ended before completion", {}},
      {"cut mid-stream", {c1}, false, EngineError::Kind::Http, "", {"a"}},
      {"reasoning only then end", {data(R"({"choices":[{"delta":{"thinking":"t"},"finish_reason":"length"}]})")}, true,
       std::nullopt, "", {"<think>", "t", "</think>"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Server s;
    sse(s, c.lines, c.finish);
    Collected got;
    auto out = agent::OpenAiCompatAdapter(s.url(), test_client(), "openai").chat(simple_request(), got.sink());
    EXPECT_EQ(got.pieces, c.pieces);
    if (!c.kind) {
      // The message is built only when the check fails, so error() is not called on a success.
      EXPECT_TRUE(out) << out.error().to_string();
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, *c.kind);
    EXPECT_NE(out.error().text.find(c.text), std::string::npos) << out.error().text;
  }
}

TEST(OpenAiCompat, RequestBodyAndModelList) {
  agent::EngineRequest r = simple_request();
  EXPECT_EQ(agent::openai_chat_body(r),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  // This API has no "think" field in the expected body: false becomes enable_thinking inside
  // chat_template_kwargs.
  r.think = false;
  r.max_tokens = 5;
  // JSON has no infinity, so the value is written as null.
  r.temperature = std::numeric_limits<double>::infinity();
  // An empty list of calls differs from none at all: it is sent as "tool_calls":[], while nullopt
  // leaves the field out.
  r.messages.push_back({"assistant", "", std::vector<agent::ToolCall>{}, std::nullopt, std::string("bot")});
  EXPECT_EQ(agent::openai_chat_body(r),
            R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":5,"messages":[{"content":"hi","role":"user"},)"
            R"({"content":"","name":"bot","role":"assistant","tool_calls":[]}],"model":"m","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":null})");

  fakes::Server s;
  s.route("GET", "/v1/models", [](const Request&, Conn& c) {
    // Entries with a missing or blank id are dropped, and U+3000, a wide space, counts as blank.
    // The id " b " is kept with its spaces, since it is not trimmed.
    c.respond(200, "application/json",
              R"({"object":"list","data":[{"id":"a"},{"id":"  "},{"object":"model"},{"id":" b "},{"id":"\u3000"}]})");
  });
  // The trailing "/v1//" is cut from the base, so the list is still fetched from /v1/models and
  // not from a doubled path.
  auto a = agent::openai_compat_adapter_new(s.url() + "/v1//", test_client(), "lm-studio");
  EXPECT_EQ(a->base_url(), s.url());
  EXPECT_EQ(a->kind(), "lm-studio");
  auto models = a->list_models();
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].name, "a");
  EXPECT_EQ((*models)[1].name, " b ");

  fakes::Server odd;
  odd.route("GET", "/v1/models", [](const Request& r, Conn& c) {
    (void)r;
    // A null list is a parse error, whereas the detection test accepts a body with no "data" at
    // all as an empty list.
    c.respond(200, "application/json", R"({"data":null})");
  });
  auto bad = agent::OpenAiCompatAdapter(odd.url(), test_client(), "openai").list_models();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, EngineError::Kind::Parse);
}

// ------------------------------------------------------------------- exo ----

TEST(Exo, ServeableModels) {
  fakes::Server s;
  // A model counts when its instance has at least one runner and each of them is ready or running.
  // That holds for i1, i2 and i8. i3 names the unknown runner r9, i4 has no runners, i5 has a
  // blank model id, i6 and i7 have no assignments, and r3 of i9 is still loading. The key around
  // shardAssignments does not matter.
  s.route("GET", "/state", [](const Request&, Conn& c) {
    c.respond(200, "application/json", R"({
      "instances": {
        "i1": {"MlxRing": {"shardAssignments": {"modelId": "ready", "runnerToShard": {"r1": {}, "r2": {}}}}},
        "i2": {"MlxRing": {"shardAssignments": {"modelId": "ready", "runnerToShard": {"r1": {}}}}},
        "i3": {"X": {"shardAssignments": {"modelId": "missing-runner", "runnerToShard": {"r1": {}, "r9": {}}}}},
        "i4": {"X": {"shardAssignments": {"modelId": "empty", "runnerToShard": {}}}},
        "i5": {"X": {"shardAssignments": {"modelId": "   ", "runnerToShard": {"r1": {}}}}},
        "i6": {"X": {"shardAssignments": null}},
        "i7": {"X": {}},
        "i8": {"X": {"shardAssignments": {"modelId": " spaced ", "runnerToShard": {"r2": 1}}}},
        "i9": {"X": {"shardAssignments": {"modelId": "loading", "runnerToShard": {"r3": 1}}}}
      },
      "runners": {"r1": {"RunnerReady": {}}, "r2": {"RunnerRunning": {}}, "r3": {"RunnerLoading": {}}},
      "other": [1, 2]
    })");
  });
  auto a = agent::exo_adapter_new(s.url() + "/v1", test_client());
  auto models = a->list_models();
  ASSERT_TRUE(models) << models.error().to_string();
  std::vector<std::string> names;
  for (const auto& m : *models) names.push_back(m.name);
  // "ready" is served by two instances but listed once, and " spaced " keeps its spaces.
  EXPECT_EQ(names, (std::vector<std::string>{"ready", " spaced "}));

  // Three bodies with a broken shape: a runner given as a string, an instance that is a number,
  // and a repeated key, which a lenient JSON parser would let through.
  for (const char* body : {R"({"runners":{"r1":"RunnerReady"}})", R"({"instances":{"i":5}})",
                           R"({"instances":{},"instances":{}})"}) {
    fakes::Server b;
    b.route("GET", "/state", [body](const Request&, Conn& c) { c.respond(200, "application/json", body); });
    auto r = agent::ExoAdapter(b.url(), test_client()).list_models();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, EngineError::Kind::Parse);
  }
  fakes::Server empty;
  // Missing "instances" and "runners" mean that nothing is loaded, which is a success with no
  // models.
  empty.route("GET", "/state", [](const Request&, Conn& c) { c.respond(200, "application/json", "{}"); });
  auto none = agent::ExoAdapter(empty.url(), test_client()).list_models();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Exo, RetriesOnlyBeforeText) {
  // Three 404s before any text, then success: four attempts.
  fakes::Server s;
  // Atomic because the handler runs on another thread while chat() blocks this one.
  std::atomic<int> calls{0};
  s.route("POST", "/v1/chat/completions", [&](const Request&, Conn& c) {
    // Calls 1 to 3 get a 404 and call 4 gets the stream, so success needs the first try and all
    // three retries.
    if (++calls <= 3) return c.respond(404, "text/plain", "no instance");
    fakes::stream_lines(c, {data(R"({"choices":[{"delta":{"content":"ok"}}]})"), "data: [DONE]"}, "text/event-stream");
  });
  agent::ExoAdapter a(s.url(), test_client());
  // Cuts the wait between attempts so that the test stays quick.
  a.set_retry_pause(std::chrono::milliseconds(1));
  Collected got;
  auto out = a.chat(simple_request(), got.sink());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(got.pieces, std::vector<std::string>{"ok"});

  // Always 404: gives up after the fourth attempt.
  fakes::Server always;
  std::atomic<int> n{0};
  always.route("POST", "/v1/chat/completions", [&](const Request&, Conn& c) {
    ++n;
    c.respond(404, "text/plain", "x");
  });
  agent::ExoAdapter b(always.url(), test_client());
  b.set_retry_pause(std::chrono::milliseconds(1));
  EXPECT_FALSE(b.chat(simple_request(), [](std::string_view) {}));
  EXPECT_EQ(n.load(), 4);

  // An error saying "Not Ready" in the stream is retried; after text it is not.
  fakes::Server late;
  std::atomic<int> m{0};
  late.route("POST", "/v1/chat/completions", [&](const Request&, Conn& c) {
    ++m;
    fakes::stream_lines(c, {data(R"({"choices":[{"delta":{"content":"x"}}]})"), data(R"({"error":"Not Ready"})")},
                        "text/event-stream");
  });
  agent::ExoAdapter d(late.url(), test_client());
  d.set_retry_pause(std::chrono::milliseconds(1));
  Collected once;
  EXPECT_FALSE(d.chat(simple_request(), once.sink()));
  // A second attempt would have delivered "x" twice, and text already handed to the caller cannot
  // be taken back.
  EXPECT_EQ(m.load(), 1);
  EXPECT_EQ(once.pieces, std::vector<std::string>{"x"});

  // A refused connection has none of the words: no retry.
  fakes::Server gone;
  // The URL is read while the server is still up; after stop() nothing listens on that port.
  std::string dead = gone.url();
  gone.stop();
  agent::ExoAdapter e(dead, test_client());
  e.set_retry_pause(std::chrono::milliseconds(1));
  auto refused = e.chat(simple_request(), [](std::string_view) {});
  ASSERT_FALSE(refused);
}

// ------------------------------------------------------------- detection ----

TEST(Detection, TableOrderAndFailures) {
  fakes::Server ollama, lmstudio, broken, empty_vllm;
  ollama.route("GET", "/api/tags", [](const Request&, Conn& c) {
    c.respond(200, "application/json", R"({"models":[{"name":"a"}]})");
  });
  ollama.route("POST", "/api/show", [](const Request&, Conn& c) { c.respond(200, "application/json", "{}"); });
  lmstudio.route("GET", "/v1/models", [](const Request&, Conn& c) {
    c.respond(200, "application/json", R"({"data":[{"id":"x"}]})");
  });
  // A 500 on its probe path keeps llama.cpp out of the result.
  broken.route("GET", "/props", [](const Request&, Conn& c) { c.respond(500, "text/plain", "no"); });
  // An empty object is still a valid answer, so this engine is found, with no models.
  empty_vllm.route("GET", "/v1/models", [](const Request&, Conn& c) { c.respond(200, "application/json", "{}"); });
  fakes::Server gone;
  // Taken before stop() so that exo and ComfyUI can both be pointed at a port where nothing
  // answers.
  std::uint16_t dead = static_cast<std::uint16_t>(gone.port());
  gone.stop();

  agent::DetectionSettings st;
  st.ollama = static_cast<std::uint16_t>(ollama.port());
  st.llamacpp = static_cast<std::uint16_t>(broken.port());
  st.lmstudio = static_cast<std::uint16_t>(lmstudio.port());
  st.vllm = static_cast<std::uint16_t>(empty_vllm.port());
  st.exo = dead;
  st.comfyui = dead;
  auto rows = agent::known_engines(st);
  ASSERT_EQ(rows.size(), 6u);
  auto found = agent::detect_engines(rows);
  // The failed rows are left out and do not shift the order of the rest.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].label, "ollama");
  EXPECT_EQ(found[0].models.size(), 1u);
  EXPECT_EQ(found[0].adapter->kind(), "ollama");
  EXPECT_EQ(found[1].label, "lm-studio");
  EXPECT_EQ(found[2].label, "vllm");
  EXPECT_TRUE(found[2].models.empty());
  EXPECT_EQ(found[2].url, "http://127.0.0.1:" + std::to_string(empty_vllm.port()));

  // Without settings the rows use the engines' usual local ports; the first and the last of the
  // six are checked.
  auto defaults = agent::known_engines();
  EXPECT_EQ(defaults[0].url, "http://127.0.0.1:11434");
  EXPECT_EQ(defaults[5].url, "http://127.0.0.1:8188");
}

// Folders are cut for both kinds of slash, and the .gguf ending goes in either case. "org/model"
// is a model name and not a path, so it stays whole, while "~/m/llama" loses its folders even
// without the ending.
TEST(ModelNames, FromPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/models/Qwen3-8B-Q4_K_M.gguf", "Qwen3-8B-Q4_K_M"}, {"C:\\models\\a.GGUF", "a"}, {"x.gguf", "x"},
      {".gguf", ""}, {"~/m/llama", "llama"}, {"org/model", "org/model"}, {"llama3.2:3b", "llama3.2:3b"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::model_name_from_path(c.in), c.out) << c.in;
  // Slashes and "/v1" are removed in turn until neither is left at the end, so "/api/v1/v1/"
  // shrinks to "/api". strip_trailing_slashes stops at the first other character and keeps "/v1".
  EXPECT_EQ(agent::strip_v1_suffix("http://h:1/v1//"), "http://h:1");
  EXPECT_EQ(agent::strip_trailing_slashes("http://h:1/v1//"), "http://h:1/v1");
  EXPECT_EQ(agent::strip_v1_suffix("http://h:1/api/v1/v1/"), "http://h:1/api");
}

}  // namespace
