// One serve's frame sequence against fake engines, and auto-mode routing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/src/provider/auto_routing.hpp"
#include "agent/src/serve/serve.hpp"
#include "agent/tests/fakes/scripted_engine.hpp"

namespace agent {
namespace VELTHORNE_UNITY_ID {

using fakes::ScriptedEngine;

// Runs one serve against a scripted engine and checks the two things it produces: the frames
// handed to the emit callback and the returned ServeOutcome. The request built here goes through
// run, which collects the frames, joins them into a body and decodes it, so the tests compare
// chunks as a reader of the reply would see them. The routing tests use the same path but replace
// the single adapter with a function that looks up the engine for a model in an AutoRoutingTable.
serve::ServeRequest request(std::string model) {
  serve::ServeRequest r;
  r.reply_to = "12D3Koo";
  r.model_ref = std::move(model);
  ChatMessage m;
  m.role = "user";
  m.content = "hi";
  r.messages = {m};
  // These optional settings are given real values so that TextThenDone can tell a forwarded
  // setting from one that was lost. 0.25 is exact in binary, so comparing it for equality is
  // sound.
  r.max_tokens = 9;
  r.temperature = 0.25;
  r.think = true;
  r.tools = {nlohmann::json::object({{"type", "function"}})};
  return r;
}

// Returns the decoded chunks and writes the serve's outcome through out, which must not be null. A
// body that fails to decode records a failure and gives an empty list, so callers should assert
// the size before they index.
std::vector<serve::ServeChunk> run(const serve::ServeRequest& r, const serve::ChatFn& chat, serve::ServeOutcome* out) {
  // Each emitted frame is copied into owned bytes, because the callback receives only a view.
  std::vector<base::Bytes> frames;
  *out = serve::serve_with_engine(r, chat, [&](base::BytesView f) { frames.emplace_back(f.begin(), f.end()); });
  auto decoded = serve::decode_serve_response(serve::concat_serve_frames(frames));
  EXPECT_TRUE(decoded.has_value());
  return decoded ? *decoded : std::vector<serve::ServeChunk>{};
}

TEST(ServeWithEngine, TextThenDone) {
  auto e = std::make_shared<ScriptedEngine>();
  // The empty middle piece must get its own text frame, which is why four chunks are expected
  // below: three texts and the closing done.
  e->pieces = {"Hel", "", "lo"};
  ChatOutcome co;
  co.output_tokens = 3;
  co.metrics.eval_count = 3;
  e->end = co;
  serve::ServeOutcome out;
  const auto chunks = run(request("m"), serve::chat_with_adapter(e), &out);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(std::get<serve::TextChunk>(chunks[0]).text, "Hel");
  EXPECT_EQ(std::get<serve::TextChunk>(chunks[1]).text, "");
  EXPECT_EQ(std::get<serve::TextChunk>(chunks[2]).text, "lo");
  const auto& done = std::get<serve::DoneChunk>(chunks[3]);
  EXPECT_EQ(done.tokens, 3u);
  EXPECT_EQ(done.metrics.engine.eval_count, 3u);
  // The serve time varies from run to run, so it is compared with the outcome's copy and not with
  // a constant.
  EXPECT_EQ(done.metrics.provider_serve_ns, out.provider_serve_ns);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.tokens, 3u);
  // What reached the engine, and what did not.
  ASSERT_EQ(e->seen().size(), 1u);
  EXPECT_EQ(e->seen()[0].model, "m");
  // Comparing with a filled optional also fails when the setting arrives unset.
  EXPECT_EQ(e->seen()[0].max_tokens, std::optional<std::uint32_t>(9));
  EXPECT_EQ(e->seen()[0].temperature, std::optional<double>(0.25));
  EXPECT_EQ(e->seen()[0].think, std::optional<bool>(true));
  EXPECT_EQ(e->seen()[0].tools.size(), 1u);
}

TEST(ServeWithEngine, ToolCallsOnlyGivesTwoFrames) {
  auto e = std::make_shared<ScriptedEngine>();
  ChatOutcome co;
  ToolCall c;
  c.id = "call_1";
  c.function = {"f", "{}"};
  // No text pieces are scripted, so the reply consists of the tool calls frame and then the done
  // frame, in that order. The outcome carries the same calls.
  co.tool_calls = {c};
  co.output_tokens = 5;
  e->end = co;
  serve::ServeOutcome out;
  const auto chunks = run(request("m"), serve::chat_with_adapter(e), &out);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(std::get<serve::ToolCallsChunk>(chunks[0]).calls, co.tool_calls);
  EXPECT_TRUE(std::holds_alternative<serve::DoneChunk>(chunks[1]));
  EXPECT_EQ(out.tool_calls, co.tool_calls);
}

TEST(ServeWithEngine, EngineErrorIsOneErrorFrameAndAFailedOutcome) {
  auto e = std::make_shared<ScriptedEngine>();
  e->pieces = {"partial"};
  // The engine sends one piece and then fails. The text already emitted stays as the first chunk,
  // the error takes the place of the done frame, and its text gains the prefix "engine http error:
  // ".
  e->end = base::err(EngineError::http("ollama: connection refused"));
  serve::ServeOutcome out;
  const auto chunks = run(request("m"), serve::chat_with_adapter(e), &out);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(std::get<serve::ErrorChunk>(chunks[1]).text, "engine http error: ollama: connection refused");
  EXPECT_FALSE(out.success);
  // A failed serve reports zero tokens, no tool calls and default metrics, even though some text
  // had gone out.
  EXPECT_EQ(out.tokens, 0u);
  EXPECT_TRUE(out.tool_calls.empty());
  EXPECT_EQ(out.metrics, EngineMetrics{});
}

TEST(ServeFromJson, UnreadableRequest) {
  std::vector<base::Bytes> frames;
  // Set by the stub below, so the test can prove that a request that does not parse never reaches
  // the engine.
  bool called = false;
  serve::ChatFn chat = [&](const EngineRequest&, const OnChunk&) -> base::Result<ChatOutcome, std::string> {
    called = true;
    return ChatOutcome{};
  };
  const auto out = serve::serve_from_json(base::as_bytes("{\"reply_to\":1}"), chat,
                                          [&](base::BytesView f) { frames.emplace_back(f.begin(), f.end()); });
  EXPECT_FALSE(called);
  EXPECT_FALSE(out.success);
  // Zero rather than a measured time, as no generation took place.
  EXPECT_EQ(out.provider_serve_ns, 0u);
  // Has to come before the lines below, which index the first frame and skip its type byte.
  ASSERT_EQ(frames.size(), 1u);
  const std::string text(frames[0].begin() + 1, frames[0].end());
  EXPECT_EQ(frames[0][0], serve::kFrameError);
  // A prefix match that stops before the column number, so the test does not depend on where the
  // parser reports the fault.
  EXPECT_EQ(text.rfind("bad serve request: invalid type: integer `1`, expected a string at line 1 column ", 0), 0u)
      << text;
}

TEST(AutoRouting, FirstDetectedEngineWinsAndUnknownModelsFail) {
  auto one = std::make_shared<ScriptedEngine>();
  one->label = "one";
  one->pieces = {"from one"};
  auto two = std::make_shared<ScriptedEngine>();
  two->label = "two";
  two->pieces = {"from two"};
  // The order of this vector is what decides between engines: for a name that both list, the entry
  // at index 0 wins.
  std::vector<DetectedEngine> detected(2);
  detected[0].adapter = one;
  detected[0].models = {EngineModel{"shared", "", "", "", "", 0}, EngineModel{"a", "", "", "", "", 0}};
  detected[1].adapter = two;
  detected[1].models = {EngineModel{"b", "", "", "", "", 0}, EngineModel{"shared", "", "", "", "", 0}};
  provider::AutoRoutingTable table;
  table.replace_from(detected);
  // Names appear once, in the order first met: "shared" and "a" from the first engine, then "b"
  // from the second, whose own "shared" adds nothing.
  EXPECT_EQ(table.models(), (std::vector<std::string>{"shared", "a", "b"}));

  // The table is captured by reference, so the replacement further down takes effect for this same
  // function.
  serve::ChatFn routed = [&](const EngineRequest& r, const OnChunk& c) { return provider::route_auto_model(table, r, c); };
  serve::ServeOutcome out;
  auto chunks = run(request("b"), routed, &out);
  EXPECT_EQ(std::get<serve::TextChunk>(chunks[0]).text, "from two");
  chunks = run(request("shared"), routed, &out);
  EXPECT_EQ(std::get<serve::TextChunk>(chunks[0]).text, "from one");
  chunks = run(request("Shared"), routed, &out);  // exact text only
  // A routing failure gives a single error frame, with no text and no done frame.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(std::get<serve::ErrorChunk>(chunks[0]).text, "no local engine serves model 'Shared' (auto mode)");
  EXPECT_FALSE(out.success);

  // Replacing is not merging: "a" was in the table until now and has to be unknown afterwards.
  table.replace({}, {});
  chunks = run(request("a"), routed, &out);
  EXPECT_EQ(std::get<serve::ErrorChunk>(chunks[0]).text, "no local engine serves model 'a' (auto mode)");
}

TEST(AutoRouting, GenerationContinuesWhenTheTableDropsItsEngine) {
  auto e = std::make_shared<ScriptedEngine>();
  e->pieces = {"x"};
  ChatOutcome co;
  co.output_tokens = 1;
  e->end = co;
  provider::AutoRoutingTable table;
  // The table takes its own shared pointer to the engine, which becomes the important one once the
  // test gives up its own below.
  table.replace({"m"}, {{"m", e}});
  // The announce pass swaps in a table without the engine mid-generation.
  e->during = [&] { table.replace({}, {}); };
  // Observes the engine's lifetime without prolonging it.
  std::weak_ptr<ScriptedEngine> watch = e;
  // Without this reset the test would itself keep the engine alive, and neither its survival
  // during the swap nor its release at the end would be proved. After it, once the table is
  // emptied, the running generation has to hold a reference of its own.
  e.reset();
  serve::ServeOutcome out;
  const auto chunks = run(request("m"), [&](const EngineRequest& r, const OnChunk& c) {
    return provider::route_auto_model(table, r, c);
  }, &out);
  EXPECT_TRUE(out.success);
  // The text and the done frame both arrive, so the swap did not cut the generation short.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<serve::DoneChunk>(chunks[1]));
  EXPECT_TRUE(watch.expired());  // released once the generation ended
}

}  // namespace
}  // namespace agent
