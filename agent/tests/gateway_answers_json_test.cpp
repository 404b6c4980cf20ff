// The gateway's answer builders and small tables: error classes, rounding,
// the timing and usage objects, card-pinned candidates, model sightings.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "agent/src/gateway/answers.hpp"
#include "agent/src/gateway/card_candidates.hpp"
#include "agent/src/gateway/state.hpp"

namespace VELTHORNE_UNITY_ID {

using namespace agent::gateway;
using nlohmann::json;
using std::chrono::milliseconds;

// Matching ignores case ("No Provider", "TIMED OUT") and looks for words anywhere in the text. A
// text that names neither a lack of providers nor a time-out falls through to 502.
TEST(GatewayAnswers, UpstreamErrorClasses) {
  struct Case {
    const char* text;
    unsigned status;
    const char* type;
  };
  const Case cases[] = {
      {"engine http error: No Provider found", 503, "no_provider"},
      {"no provider ... timeout", 503, "no_provider"},  // the provider test comes first
      {"proxy_forward TIMED OUT after 30s", 504, "upstream_timeout"},
      {"read timeout", 504, "upstream_timeout"},
      {"engine response parse error: x", 502, "upstream_error"},
  };
  for (const auto& c : cases) {
    auto r = classify_upstream_error(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    // The type is a C string, so the characters are compared and not the pointers.
    EXPECT_STREQ(r.type, c.type) << c.text;
  }
  // Comparing whole strings pins the key order and the explicit null code; the Anthropic form has
  // no code and carries an outer type instead.
  EXPECT_EQ(error_body("m", "t"), R"({"error":{"code":null,"message":"m","type":"t"}})");
  EXPECT_EQ(anthropic_error_body("m", "api_error"), R"({"error":{"message":"m","type":"api_error"},"type":"error"})");
}

TEST(GatewayAnswers, RoundingAndUsage) {
  // 2.25 is exact in binary, so this is a true tie: 22.5 tenths goes to 23, away from zero, and
  // -22.5 goes to -23 in the same way.
  EXPECT_EQ(round1(2.25), 2.3);
  EXPECT_EQ(round1(2.24), 2.2);
  EXPECT_EQ(round1(-2.25), -2.3);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // A plain 64-bit sum of 1 and the maximum would wrap to 0; the total stays at the maximum
  // instead.
  EXPECT_EQ(usage_json(1, max)["total_tokens"].get<std::uint64_t>(), max);
  EXPECT_EQ(usage_json(2, 3).dump(), R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})");
}

TEST(GatewayAnswers, TimingFloorsItsDifferences) {
  agent::CompletionResult r;
  r.completion_tokens = 10;
  r.engine.total_duration_ns = 3'000'000'000;  // longer than the wall time
  r.engine.eval_count = 10;
  r.engine.eval_duration_ns = 0;               // an engine that reports no timing
  r.engine.prompt_eval_count = 4;
  r.engine.prompt_eval_duration_ns = 2'000'000'000;
  r.provider_serve_ns = 900'000'000;
  r.proxy_roundtrip_ns = 800'000'000;          // shorter than the serve
  r.discover_ns = 1'500'000'000;
  // The arguments are the wall time, then the time to the first token. The second is the larger
  // here, so ttft_ms has to be cut from 2500 to 2000.
  auto t = timing_json(r, milliseconds(2000), milliseconds(2500));
  // A zero evaluation time must give a rate of 0.0 and not a division by zero.
  EXPECT_EQ(t["engine"]["native_tps"], 0.0);
  // 4 prompt tokens over 2 s.
  EXPECT_EQ(t["engine"]["prefill_tps"], 2.0);
  // 2000 ms of wall time less 3000 ms of engine time would be negative, so it floors at 0.
  EXPECT_EQ(t["pipeline"]["overhead_ms"], 0);
  EXPECT_EQ(t["pipeline"]["ttft_ms"], 2000);  // never more than the wall time
  EXPECT_EQ(t["pipeline"]["wall_ms"], 2000);
  // 10 tokens over the 2 s of wall time, not over the engine's own time.
  EXPECT_EQ(t["pipeline"]["pipeline_tps"], 5.0);
  // 800 ms of round trip less 900 ms of serving floors at 0 as well.
  EXPECT_EQ(t["hops_ms"]["network_rtt"], 0);
  EXPECT_EQ(t["hops_ms"]["gateway_overhead"], 0);  // 2000 - 800 - 1500 floors at 0
  EXPECT_EQ(t["tokens"], 10);
  // The fractions stay numbers with a fraction on the wire.
  EXPECT_NE(t.dump().find("\"native_tps\":0.0"), std::string::npos);
}

TEST(GatewayAnswers, CompletionObjects) {
  agent::CompletionResult r;
  r.completion_tokens = 1;
  r.tool_calls.push_back(agent::ToolCall{"c1", "function", {"f", "{}"}});
  auto b = json::parse(chat_completion_json("chatcmpl-1", "m", 5, "ignored text", r, milliseconds(1), milliseconds(1)));
  // Once the result holds a tool call, the text argument is dropped and content is null.
  EXPECT_TRUE(b["choices"][0]["message"]["content"].is_null());
  EXPECT_EQ(b["choices"][0]["finish_reason"], "tool_calls");
  auto slash = json::parse(chat_completion_text_json("chatcmpl-2", "auto", 5, "R"));
  // A text answer is built without a completion result, so it has no timing object to show and its
  // usage is zero.
  EXPECT_FALSE(slash.contains("velthorne"));
  EXPECT_EQ(slash["usage"]["total_tokens"], 0);
  auto ant = json::parse(anthropic_message_json("msg_1", "m", "", agent::CompletionResult{}));
  // An empty model answer has no content block at all, while the text form below keeps one block
  // even for an empty string.
  EXPECT_EQ(ant["content"], json::array());
  EXPECT_EQ(ant["stop_reason"], "end_turn");
  EXPECT_EQ(json::parse(anthropic_text_message_json("msg_2", "m", ""))["content"].size(), 1u);
  // Keys in byte order, compact.
  EXPECT_EQ(chat_chunk_json("i", "m", 1, json::object(), "stop"),
            R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1,"id":"i","model":"m","object":"chat.completion.chunk"})");
}

TEST(GatewayAnswers, StreamedToolCallsCarryTheirIndex) {
  const std::vector<agent::ToolCall> calls = {{"c1", "function", {"f", "{\"a\":1}"}},
                                              {"c2", "function", {"g", ""}}};
  EXPECT_EQ(tool_call_deltas(calls).dump(),
            R"([{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c1","index":0,"type":"function"},)"
            R"({"function":{"arguments":"","name":"g"},"id":"c2","index":1,"type":"function"}])");
  // No calls must still serialise as an empty array, not as null.
  EXPECT_EQ(tool_call_deltas({}), json::array());
}

TEST(GatewayAnswers, EmbeddingEncodings) {
  EXPECT_EQ(embedding_encoding(std::nullopt), EmbeddingEncoding::kFloat);
  EXPECT_EQ(embedding_encoding("float"), EmbeddingEncoding::kFloat);
  EXPECT_EQ(embedding_encoding("base64"), EmbeddingEncoding::kBase64);
  // Names are matched exactly, case included, and an empty string is refused although an absent
  // value means floats.
  for (const char* other : {"", "Float", "BASE64", "int8", "binary"}) EXPECT_FALSE(embedding_encoding(other)) << other;
  const float inf = std::numeric_limits<float>::infinity();
  // 1.0f is 00 00 80 3f, -2.0f is 00 00 00 c0, +inf is 00 00 80 7f, little-endian.
  EXPECT_EQ(embedding_value({1.0f, -2.0f}, EmbeddingEncoding::kBase64), "AACAPwAAAMA=");
  // Base64 carries the bits of infinity unchanged. JSON has no number for it, so the float form
  // two lines down writes null in its place.
  EXPECT_EQ(embedding_value({inf}, EmbeddingEncoding::kBase64), "AACAfw==");
  EXPECT_EQ(embedding_value({}, EmbeddingEncoding::kBase64), "");
  EXPECT_EQ(embedding_value({1.5f, inf}, EmbeddingEncoding::kFloat), json::parse("[1.5,null]"));
}

TEST(GatewayCards, CurrentCardsAndTheirCandidates) {
  protocol::Card c;
  c.model_id = "org/model/8b/q4";
  c.expires_at = 1000;
  c.velthorne_peer_id = "vp";
  c.libp2p_peer_id = "12D3Koo";
  c.canonical_id = "canon";
  c.capability.context_length = 8192;
  c.capability.max_output_tokens = 512;
  c.swarm_public_key = "ab";
  c.addr_hints = {"/ip4/1.2.3.4/tcp/1"};
  c.public_key = "pk";
  EXPECT_TRUE(card_is_current("org/model/8b/q4", 999, c));
  EXPECT_FALSE(card_is_current("org/model/8b/q4", 1000, c));  // expiry is exclusive
  // The model id is compared byte for byte: a capital letter or a leading blank makes it a
  // different model.
  EXPECT_FALSE(card_is_current("Org/model/8b/q4", 999, c));
  EXPECT_FALSE(card_is_current(" org/model/8b/q4", 999, c));
  auto cand = candidate_from_card(c);
  EXPECT_EQ(cand.peer_id, "vp");
  EXPECT_EQ(cand.libp2p_peer_id, "12D3Koo");
  EXPECT_EQ(cand.canonical_model_id, "canon");
  EXPECT_EQ(cand.context_length, 8192u);
  EXPECT_EQ(cand.max_output_tokens, 512u);
  EXPECT_EQ(cand.swarm_public_key, "ab");
  // The card's key and address hints are set above but not carried over; both candidate fields
  // stay empty.
  EXPECT_EQ(cand.public_key, "");
  EXPECT_EQ(cand.address, "");
  EXPECT_EQ(cand.throughput_tok_s, 0);
}

TEST(GatewaySightings, KeptForTheirTimeToLiveThenDropped) {
  ModelSightings s(std::chrono::seconds(300));
  const auto t0 = ModelSightings::Clock::now();
  // Names come back once each in byte order, so the capital B sorts before a. Time is passed in,
  // so nothing here has to sleep.
  EXPECT_EQ(s.update({"b", "B", "a"}, t0), (std::vector<std::string>{"B", "a", "b"}));
  // An age of exactly 300 s is still inside the time to live, and an empty update removes nothing
  // by itself.
  EXPECT_EQ(s.update({}, t0 + std::chrono::seconds(300)), (std::vector<std::string>{"B", "a", "b"}));
  // B and b were last seen 301 s ago and go; a is sighted again in this very call and stays.
  EXPECT_EQ(s.update({"a"}, t0 + std::chrono::seconds(301)), (std::vector<std::string>{"a"}));
}

}  // namespace
