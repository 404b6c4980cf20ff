// The gateway's HTTP face against scripted network workers: routing, the
// two layers, body refusals, chat and messages answers (buffered and
// streamed), the ends of truncated streams, disconnects, slow readers,
// permits and model resolution.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/src/gateway/dispatch.hpp"
#include "agent/src/gateway/server.hpp"
#include "agent/tests/fakes/gateway_harness.hpp"
#include "agent/tests/fakes/raw_tcp.hpp"

namespace VELTHORNE_UNITY_ID {

namespace asio = boost::asio;
using agent::consumer::WorkerRequest;
using fakes::GatewayHarness;
using nlohmann::json;

// ---- worker scripts ----

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  // Waiting on a timer suspends the coroutine and leaves its executor free; a thread sleep here
  // would hold up the gateway work that runs on the same executor.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sends the pieces, then Done (or the error), then ends.
asio::awaitable<void> answer(WorkerRequest w, std::vector<std::string> pieces, std::optional<std::string> error,
                             std::vector<agent::ToolCall> calls) {
  for (auto& p : pieces) w.events.send(agent::WorkerText{p});
  if (error) {
    w.events.send(agent::WorkerError{*error});
    co_return;
  }
  // The token count is the number of pieces, so {"Hel", "lo"} reports 2, which the messages test
  // reads back as output_tokens.
  auto r = fakes::done_with(pieces.size());
  r.tool_calls = std::move(calls);
  w.events.send(agent::WorkerDone{r});
}

// The captures are copies because the script runs later, once for each worker, when the arguments
// are gone. The lambda is not a coroutine itself: it calls one that takes its arguments by value,
// so nothing in the coroutine's frame points back into the lambda. The other scripts keep to the
// same pattern.
fakes::WorkerScript answering(std::vector<std::string> pieces, std::optional<std::string> error = std::nullopt,
                              std::vector<agent::ToolCall> calls = {}) {
  return [=](WorkerRequest w) { return answer(std::move(w), pieces, error, calls); };
}

// Sends the pieces and ends without an outcome (a worker cut short).
asio::awaitable<void> truncate(WorkerRequest w, std::vector<std::string> pieces) {
  // Neither WorkerDone nor WorkerError is sent; the channel just ends when the request goes away
  // with the coroutine.
  for (auto& p : pieces) w.events.send(agent::WorkerText{p});
  co_return;
}

// One piece, then works on (a piece every 20 ms) until nobody listens or
// 10 s pass; records when it noticed.
struct Abandon {
  // Atomic because the worker writes on the gateway's side while the test polls. Held by
  // shared_ptr, so a worker that is still running keeps it alive.
  std::atomic<bool> noticed{false};
  std::atomic<int> pieces{0};
};
asio::awaitable<void> until_abandoned(WorkerRequest w, std::shared_ptr<Abandon> a) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // A false result from send is how the worker learns that its listener is gone; nothing else
    // tells it. A worker that ignored it would go on until its time limit with its permit held.
    if (!w.events.send(agent::WorkerText{"x"})) {
      a->noticed = true;
      co_return;
    }
    a->pieces.fetch_add(1);
    co_await pause_for(std::chrono::milliseconds(20));
  }
}

// Sends 16 KiB a millisecond, more than a client that reads nothing can
// take, until nobody listens.
asio::awaitable<void> flood(WorkerRequest w, std::shared_ptr<Abandon> a) {
  const std::string piece(16 * 1024, 'y');
  // The bound keeps a failed test from flooding without end; the tests expect the refused send
  // long before it.
  for (int i = 0; i < 100000; ++i) {
    if (!w.events.send(agent::WorkerText{piece})) {
      a->noticed = true;
      co_return;
    }
    co_await pause_for(std::chrono::milliseconds(1));
  }
}

// Sends nothing during the wait, not even an empty piece, so whatever the client receives in that
// time comes from the gateway itself.
asio::awaitable<void> silent_then(WorkerRequest w, std::chrono::milliseconds d) {
  co_await pause_for(d);
  w.events.send(agent::WorkerText{"late"});
  w.events.send(agent::WorkerDone{fakes::done_with(1)});
}

// The extra members are added to the text, not to the json object: the closing brace is cut off,
// then a comma, the extra and a new brace follow. With "max_tokens":50 the body ends in
// ,"max_tokens":50}. The caller passes the members without a leading comma.
std::string chat_body(const std::string& model, const std::string& content, bool stream, std::string extra = "") {
  // The extra pair of braces around role and content makes messages an array that holds one
  // object.
  json b = {{"model", model}, {"messages", {{{"role", "user"}, {"content", content}}}}, {"stream", stream}};
  std::string s = b.dump();
  if (!extra.empty()) s = s.substr(0, s.size() - 1) + "," + extra + "}";
  return s;
}

// The fixed max_tokens is not needed for acceptance: TranslationReachesTheWorker sends none and is
// answered 200.
std::string messages_body(const std::string& model, const std::string& content, bool stream) {
  json b = {{"model", model},
            {"max_tokens", 64},
            {"messages", {{{"role", "user"}, {"content", content}}}},
            {"stream", stream}};
  return b.dump();
}

// Works for both error shapes, since each keeps its error object under the same key. A body that
// is not JSON throws and fails the test.
json error_of(const fakes::HttpReply& r) { return json::parse(r.body)["error"]; }

// ---- routes and layers ----

TEST(GatewayRoutes, UnknownPathsMethodsAndHead) {
  GatewayHarness h;
  auto r = fakes::http_get(h.port(), "/v2/anything");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  r = fakes::http_get(h.port(), "/v1/chat/completions");
  EXPECT_EQ(r.status, 405);
  // A known path with the wrong method is a 405 that names the right one, not a 404.
  EXPECT_EQ(r.headers["allow"], "POST");
  EXPECT_EQ(r.body, "");
  // Connection: close lets the raw client read to the end of the connection without waiting for a
  // time-out.
  r = fakes::http_raw(h.port(), "HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The length of the body a GET would get: {"status":"ok"} is 15 bytes, though a HEAD answer
  // carries none of them.
  EXPECT_EQ(r.headers["content-length"], "15");
  r = fakes::http_get(h.port(), "/health");
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}");
  r = fakes::http_get(h.port(), "/v1/models");
  EXPECT_EQ(r.body, "{\"data\":[],\"object\":\"list\"}");
}

TEST(GatewayLayers, ApiKeyChecks) {
  GatewayHarness h([](agent::gateway::GatewayConfig& c) { c.api_key = "K3y"; });
  h.set_models({"m"});
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // An exact Bearer header decides alone, so a wrong one is refused even beside a right x-api-key.
  // K3z and K3 cover a key that differs in its last character and one that is a mere prefix.
  const std::vector<Case> cases = {
      {{}, 401},
      {{"Authorization: Bearer K3y"}, 200},
      {{"x-api-key: K3y"}, 200},
      {{"Authorization: bearer K3y"}, 401},                   // the scheme is matched exactly
      {{"Authorization: bearer K3y", "x-api-key: K3y"}, 200},  // not a bearer value: x-api-key counts
      {{"Authorization: Bearer wrong", "x-api-key: K3y"}, 401},
      {{"Authorization: Bearer K3z"}, 401},
      {{"Authorization: Bearer K3"}, 401},
      {{"x-api-key: K3y\xc3\xa9"}, 401},
  };
  for (const auto& c : cases) {
    auto r = fakes::http_get(h.port(), "/v1/models", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "(none)" : c.headers[0]);
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":{"code":null,"message":"missing or invalid API key","type":"invalid_request_error"}})");
    }
  }
  // Health and metrics answer without a key even when one is configured.
  EXPECT_EQ(fakes::http_get(h.port(), "/health").status, 200);
  EXPECT_EQ(fakes::http_get(h.port(), "/metrics").status, 200);
  // Only the requests that passed the key check were counted.
  EXPECT_EQ(h.state()->metrics.models_requests.load(), 3u);
}

// A burst of 1 is spent by the first request, and at one token a second the next one, sent at
// once, finds the bucket empty.
TEST(GatewayLayers, RateLimitAnswers429AndSparesHealth) {
  GatewayHarness h([](agent::gateway::GatewayConfig& c) {
    c.rate_limit.rps = 1;
    c.rate_limit.burst = 1;
  });
  EXPECT_EQ(fakes::http_get(h.port(), "/v1/models").status, 200);
  auto r = fakes::http_get(h.port(), "/v1/models");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers["retry-after"], "1");
  EXPECT_EQ(error_of(r)["type"], "rate_limit_exceeded");
  EXPECT_EQ(error_of(r)["message"], "rate limit exceeded");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fakes::http_get(h.port(), "/health").status, 200);
  // One refusal, one count: the five health requests neither take a token nor add to it.
  EXPECT_EQ(h.state()->metrics.rate_limited.load(), 1u);
}

// The first request spends the only token. The second is refused for the rate and not for the key,
// which shows that both headers lead to the same identity.
TEST(GatewayLayers, KeyHoldersShareOneBucketWhicheverHeaderCarriesTheKey) {
  GatewayHarness h([](agent::gateway::GatewayConfig& c) {
    c.api_key = "K";
    c.rate_limit.rps = 1;
    c.rate_limit.burst = 1;
  });
  EXPECT_EQ(fakes::http_get(h.port(), "/v1/models", {"Authorization: Bearer K"}).status, 200);
  // Same key, other header, same address: the same caller, so the same bucket.
  EXPECT_EQ(fakes::http_get(h.port(), "/v1/models", {"x-api-key: K"}).status, 429);
  // A refused key never costs the bucket anything.
  EXPECT_EQ(fakes::http_get(h.port(), "/v1/models", {"x-api-key: nope"}).status, 401);
}

TEST(GatewayLayers, AdmissionIdentities) {
  struct Case {
    std::optional<std::string> key;
    bool trusted;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string identity;
  };
  // A key becomes the identity only where the gateway has one to check it against; on an open
  // gateway the Bearer value is ignored and the address counts. Behind a trusted proxy the first
  // entry of x-forwarded-for is taken with its blanks trimmed, and an empty first entry falls back
  // to the peer address. Without that setting the header is ignored.
  const std::vector<Case> cases = {
      {std::nullopt, false, {{"authorization", "Bearer K"}}, "ip:127.0.0.9"},
      {"K", false, {{"authorization", "Bearer K"}}, "key:K"},
      {"K", false, {{"x-api-key", "K"}}, "key:K"},
      {std::nullopt, true, {{"x-forwarded-for", "  10.0.0.7 , 1.2.3.4"}}, "ip:10.0.0.7"},
      {std::nullopt, true, {{"x-forwarded-for", ",1.2.3.4"}}, "ip:127.0.0.9"},
      {std::nullopt, true, {{"x-forwarded-for", "none"}}, "ip:none"},
      {std::nullopt, false, {{"x-forwarded-for", "10.0.0.7"}}, "ip:127.0.0.9"},
  };
  for (const auto& c : cases) {
    GatewayHarness h([&](agent::gateway::GatewayConfig& cfg) {
      cfg.api_key = c.key;
      cfg.trusted_proxy = c.trusted;
    });
    // Built by hand and passed straight to the function, so the peer can be any address and no
    // connection is involved.
    agent::gateway::Request req;
    req.peer = asio::ip::make_address("127.0.0.9");
    for (const auto& [k, v] : c.headers) req.headers.set(k, v);
    EXPECT_EQ(agent::gateway::admission_identity(*h.state(), req), c.identity);
  }
}

TEST(GatewayLayers, SessionKeys) {
  struct Case {
    std::optional<std::string> key;  // the gateway's
    bool trusted;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string session;
  };
  // Session keys follow looser rules than admission identities. A Bearer value names a session
  // even on an open gateway, and a request without any such header gets the one shared session
  // "local". An x-api-key names a session only where the gateway's own key confirms it.
  const std::vector<Case> cases = {
      {std::nullopt, false, {}, "local"},
      {std::nullopt, false, {{"authorization", "Bearer xyz"}}, "key:xyz"},
      // Nothing vouches for an x-api-key on an open gateway: the client's address.
      {std::nullopt, false, {{"x-api-key", "abc"}}, "ip:127.0.0.9"},
      {std::nullopt, false, {{"x-api-key", "abc"}, {"authorization", "bearer xyz"}}, "ip:127.0.0.9"},
      {std::nullopt, true, {{"x-api-key", "abc"}, {"x-forwarded-for", "10.0.0.7"}}, "ip:10.0.0.7"},
      {"abc", false, {{"x-api-key", "abc"}}, "key:abc"},
      {"xyz", false, {{"x-api-key", "abc"}, {"authorization", "Bearer xyz"}}, "key:xyz"},
  };
  for (const auto& c : cases) {
    GatewayHarness h([&](agent::gateway::GatewayConfig& cfg) {
      cfg.api_key = c.key;
      cfg.trusted_proxy = c.trusted;
    });
    agent::gateway::Request req;
    req.peer = asio::ip::make_address("127.0.0.9");
    for (const auto& [k, v] : c.headers) req.headers.set(k, v);
    // The Bearer value has priority when both headers are present, as the last row shows.
    EXPECT_EQ(agent::gateway::session_key(*h.state(), req), c.session) << c.session;
  }
}

// Random x-api-key values on an open gateway all land on the client's one
// pin instead of adding a pin each.
TEST(GatewayLayers, MadeUpApiKeysShareTheClientsPin) {
  GatewayHarness h;
  h.set_models({"m1", "m2"});
  // Sends one command under the given key and returns the reply text. The key changes from call to
  // call while the address stays the same.
  auto say = [&](const std::string& key, const std::string& command) {
    auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("auto", command, false),
                              {"x-api-key: " + key});
    return json::parse(r.body)["choices"][0]["message"]["content"].get<std::string>();
  };
  // Alternates between m1 and m2. The last round has i = 19, so 1 + 19 % 2 = 2 and the pin left
  // behind is m2.
  for (int i = 0; i < 20; ++i) say("random-" + std::to_string(i), "/model m" + std::to_string(1 + i % 2));
  EXPECT_EQ(h.state()->session_pins.size(), 1u);
  // A key that was never used before still sees the pin, so it belongs to the address.
  EXPECT_EQ(say("another", "/model").rfind("Current model: `m2`.", 0), 0u);
}

// ---- bad bodies ----

TEST(GatewayBodies, RefusalsAndTheGatewayGoesOn) {
  GatewayHarness h;
  // The script would answer any request that got through, so a refusal can only come from the body
  // checks.
  h.set_script(answering({"ok"}));
  struct Case {
    std::string name, body, content_type, message_prefix;
  };
  // The rows cover three stages: the content type, then the syntax (bad UTF-8, text after the
  // value), then the fields. A repeated key is refused by name and does not let the last value
  // win, and null is not accepted for stream.
  const std::vector<Case> cases = {
      {"no json type", "{}", "text/plain", "Expected request with `Content-Type: application/json`"},
      {"duplicate key", R"({"model":"a","model":"b","messages":[]})", "application/json",
       "Failed to deserialize the JSON body into the target type: duplicate field `model`"},
      {"wrong type", R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":1.5})", "application/json",
       "Failed to deserialize the JSON body into the target type: max_tokens: invalid type"},
      {"stream null", R"({"model":"m","stream":null})", "application/json",
       "Failed to deserialize the JSON body into the target type: stream: invalid type: null"},
      {"invalid utf-8", "{\"model\":\"m\xff\xfe\",\"messages\":[]}", "application/json",
       "Failed to parse the request body as JSON"},
      {"trailing", R"({"model":"m"} {})", "application/json", "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    // Written out by hand so that the content type and the exact bytes are the test's own. The
    // length counts bytes, which matters for the row with invalid UTF-8.
    std::string raw = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.content_type +
                      "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      c.body;
    auto r = fakes::http_raw(h.port(), raw);
    ASSERT_EQ(r.status, 400) << c.name;
    const std::string msg = error_of(r)["message"];
    EXPECT_EQ(msg.rfind(c.message_prefix, 0), 0u) << c.name << ": " << msg;
    EXPECT_EQ(error_of(r)["type"], "invalid_request_error");
  }
  // Refused bodies are not counted and start nothing.
  EXPECT_EQ(h.state()->metrics.chat_requests.load(), 0u);
  EXPECT_EQ(h.workers_started(), 0);
  // The same gateway still answers a good request after all the refusals.
  EXPECT_EQ(fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", false)).status, 200);
}

TEST(GatewayBodies, BodiesOverTheCapAreRefusedUnread) {
  GatewayHarness h;
  h.set_script(answering({"ok"}));
  // 10 MiB of JSON with its length declared: refused from the head alone.
  const std::string big = "{\"model\":\"m\",\"pad\":\"" + std::string(10 * 1024 * 1024, 'a') + "\"}";
  auto r = fakes::http_post(h.port(), "/v1/chat/completions", big);
  ASSERT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r)["message"], "Failed to buffer the request body: length limit exceeded");
  // The same over chunked encoding, refused when the cap is crossed.
  std::string raw =
      "POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 1 MiB is 0x100000 bytes, which is the chunk size written in hex below; the two must change
  // together. Three such chunks are 3 MiB against a cap of 2 MiB.
  const std::string piece(1024 * 1024, 'b');
  for (int i = 0; i < 3; ++i) raw += "100000\r\n" + piece + "\r\n";
  raw += "0\r\n\r\n";
  r = fakes::http_raw(h.port(), raw);
  ASSERT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r)["message"], "Failed to buffer the request body: length limit exceeded");
  // Exactly the cap is read.
  std::string at_cap = chat_body("m", "hi", false);
  // Cutting the brace takes 1 byte, ,"pad":" adds 8 and "} adds 2, a net 9 beside the filler. The
  // filler is therefore the cap less the old size less 9.
  at_cap = at_cap.substr(0, at_cap.size() - 1) + ",\"pad\":\"" +
           std::string(2 * 1024 * 1024 - at_cap.size() - 9, 'c') + "\"}";
  // Guards the arithmetic above: one byte off and the request below would no longer sit exactly at
  // the limit.
  ASSERT_EQ(at_cap.size(), 2u * 1024 * 1024);
  EXPECT_EQ(fakes::http_post(h.port(), "/v1/chat/completions", at_cap).status, 200);
  // Messages refusals use the Anthropic body.
  r = fakes::http_raw(h.port(),
                      "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  // Two bytes of body but no content type: the refusal is the same as for chat, in the Messages
  // error shape.
  ASSERT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["type"], "error");
  EXPECT_EQ(json::parse(r.body)["error"]["message"], "Expected request with `Content-Type: application/json`");
}

TEST(GatewayBodies, ValidationAfterReading) {
  GatewayHarness h;
  // A name of blanks only counts as missing, and the model is checked before the empty messages.
  auto r = fakes::http_post(h.port(), "/v1/chat/completions", R"({"model":"  ","messages":[]})");
  EXPECT_EQ(error_of(r)["message"], "missing required field: model");
  r = fakes::http_post(h.port(), "/v1/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(error_of(r)["message"], "missing or empty field: messages");
  // These bodies were well formed, so they count as chat requests although both are refused.
  // Bodies that fail to parse are not counted.
  EXPECT_EQ(h.state()->metrics.chat_requests.load(), 2u);
  r = fakes::http_post(h.port(), "/v1/messages", R"({"model":"m"})");
  EXPECT_EQ(json::parse(r.body)["error"]["message"], "missing or empty field: messages");
}

// ---- chat completions ----

TEST(GatewayChat, BufferedAnswers) {
  GatewayHarness h;
  struct Case {
    fakes::WorkerScript script;
    int status;
    std::string type_or_content;
  };
  // The whole outcome is known before anything is sent, so an error can still set the status, and
  // a piece that came before it ("partial") is dropped. The worker that ends without an outcome
  // gets a 500.
  const std::vector<Case> cases = {
      {answering({"Hel", "lo"}), 200, "Hello"},
      {answering({"partial"}, "stream timed out"), 504, "upstream_timeout"},
      {answering({}, "No provider for model m"), 503, "no_provider"},
      {answering({}, "engine http error: boom"), 502, "upstream_error"},
      {[](WorkerRequest w) { return truncate(std::move(w), {"half"}); }, 500, "internal_error"},
  };
  for (const auto& c : cases) {
    h.set_script(c.script);
    auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", false));
    ASSERT_EQ(r.status, c.status) << r.body;
    auto b = json::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(b["choices"][0]["message"]["content"], c.type_or_content);
      EXPECT_EQ(b["choices"][0]["finish_reason"], "stop");
      // Two of these are the completion tokens, one per piece; the rest come from the prompt count
      // in done_with.
      EXPECT_EQ(b["usage"]["total_tokens"], 9);
      EXPECT_TRUE(b["velthorne"].contains("pipeline"));
      EXPECT_EQ(b["model"], "m");
    } else {
      EXPECT_EQ(b["error"]["type"], c.type_or_content);
    }
  }
  auto& m = h.state()->metrics;
  EXPECT_EQ(m.completions.load(), 1u);
  // Four rows fail but three count: the worker that ended without an outcome gives a 500 and does
  // not touch this counter.
  EXPECT_EQ(m.completion_errors.load(), 3u);
  // Every worker gave its permit back.
  EXPECT_TRUE(fakes::eventually([&] { return h.state()->completion_permits->available() == 512; }));
}

TEST(GatewayChat, StreamedAnswer) {
  GatewayHarness h;
  h.set_script(answering({"Hel", "lo"}));
  auto r = fakes::http_post(h.port(), "/v1/chat/completions",
                            chat_body("m", "hi", true, R"("stream_options":{"include_usage":true})"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  EXPECT_EQ(r.headers["cache-control"], "no-cache");
  auto data = fakes::sse_data(r.body);
  // The role chunk, one chunk per piece, the final chunk and the [DONE] marker.
  ASSERT_EQ(data.size(), 5u) << r.body;
  EXPECT_EQ(json::parse(data[0])["choices"][0]["delta"], json({{"role", "assistant"}}));
  EXPECT_EQ(json::parse(data[1])["choices"][0]["delta"]["content"], "Hel");
  EXPECT_EQ(json::parse(data[2])["choices"][0]["delta"]["content"], "lo");
  auto last = json::parse(data[3]);
  EXPECT_EQ(last["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(last.contains("velthorne"));
  // The usage was asked for with include_usage, and it rides on the final chunk and not on one of
  // its own.
  EXPECT_EQ(last["usage"]["total_tokens"], 9);
  EXPECT_EQ(data[4], "[DONE]");
  // One id across the stream.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(json::parse(data[i])["id"], "chatcmpl-1");
  EXPECT_EQ(h.state()->metrics.completions.load(), 1u);
}

TEST(GatewayChat, StreamEndsOfFailedAndCutShortWorkers) {
  GatewayHarness h;
  struct Case {
    fakes::WorkerScript script;
    std::string message, type;
  };
  // By the time these workers fail the status is already sent, so the failure has to show inside
  // the stream.
  const std::vector<Case> cases = {
      {answering({"a"}, "proxy_forward timed out after 30s"), "proxy_forward timed out after 30s", "upstream_timeout"},
      // A worker that ends without an outcome must not look like a whole answer.
      {[](WorkerRequest w) { return truncate(std::move(w), {"a"}); }, "gateway worker produced no result",
       "internal_error"},
      {[](WorkerRequest w) { return truncate(std::move(w), {}); }, "gateway worker produced no result",
       "internal_error"},
  };
  for (const auto& c : cases) {
    h.set_script(c.script);
    auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", true));
    auto data = fakes::sse_data(r.body);
    // Even the worker that sends nothing yields three: the role chunk, the error chunk and [DONE].
    ASSERT_GE(data.size(), 3u) << r.body;
    EXPECT_EQ(data.back(), "[DONE]");
    // The error chunk is the last but one, because [DONE] closes failed streams too.
    auto err = json::parse(data[data.size() - 2]);
    EXPECT_EQ(err["choices"][0]["finish_reason"], "error");
    EXPECT_EQ(err["error"]["message"], c.message);
    EXPECT_EQ(err["error"]["type"], c.type);
  }
  // Unlike the buffered case, a stream cut short is counted as an error, so all three rows add up
  // here.
  EXPECT_EQ(h.state()->metrics.completion_errors.load(), 3u);
  EXPECT_EQ(h.state()->metrics.completions.load(), 0u);
}

// A worker that reports on after its outcome (a second answer, more text)
// must not have any of it appended to the answer the client already has.
asio::awaitable<void> two_outcomes(WorkerRequest w) {
  w.events.send(agent::WorkerText{"first"});
  w.events.send(agent::WorkerDone{fakes::done_with(1)});
  w.events.send(agent::WorkerText{"second"});
  w.events.send(agent::WorkerError{"late failure"});
  co_return;
}

TEST(GatewayChat, TheFirstOutcomeEndsTheAnswer) {
  GatewayHarness h;
  // The messages path replaces a model nobody serves, so m must be listed for the third request;
  // chat would pass it on as it is.
  h.set_models({"m"});
  h.set_script([](WorkerRequest w) { return two_outcomes(std::move(w)); });
  auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", false));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], "first");
  r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", true));
  auto data = fakes::sse_data(r.body);
  // The role, "first", the final chunk and [DONE]; a fifth entry would mean that something after
  // the outcome got through.
  ASSERT_EQ(data.size(), 4u) << r.body;
  EXPECT_EQ(json::parse(data[2])["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(r.body.find("second"), std::string::npos);
  r = fakes::http_post(h.port(), "/v1/messages", messages_body("m", "hi", true));
  EXPECT_EQ(r.body.find("second"), std::string::npos);
  EXPECT_EQ(fakes::sse_events(r.body).back().first, "message_stop");
  // The late WorkerError must not turn an answer that is already finished into a failure: three
  // requests, three completions, no errors.
  EXPECT_EQ(h.state()->metrics.completion_errors.load(), 0u);
  EXPECT_EQ(h.state()->metrics.completions.load(), 3u);
}

TEST(GatewayChat, ToolCallsEndTheAnswer) {
  GatewayHarness h;
  // No text pieces, just one call in the outcome.
  h.set_script(answering({}, std::nullopt, {agent::ToolCall{"call_1", "function", {"get", "{\"a\":1}"}}}));
  auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", false));
  auto b = json::parse(r.body);
  EXPECT_EQ(b["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(b["choices"][0]["message"]["content"].is_null());
  EXPECT_EQ(b["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "get");
  // Streamed, each call's delta carries its index beside id, type and name.
  for (std::size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    std::vector<agent::ToolCall> calls;
    for (std::size_t i = 0; i < n; ++i) {
      // Each call gets its own id, name and arguments, so a mix-up between two of them would show
      // below.
      calls.push_back(agent::ToolCall{"call_" + std::to_string(i), "function",
                                      {"fn" + std::to_string(i), "{\"i\":" + std::to_string(i) + "}"}});
    }
    h.set_script(answering({}, std::nullopt, calls));
    r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", true));
    auto data = fakes::sse_data(r.body);
    ASSERT_GE(data.size(), 3u) << r.body;
    // The calls arrive whole in the final chunk, next to the finish reason, and not spread over
    // several chunks.
    auto last = json::parse(data[data.size() - 2]);
    EXPECT_EQ(last["choices"][0]["finish_reason"], "tool_calls");
    const auto& deltas = last["choices"][0]["delta"]["tool_calls"];
    ASSERT_EQ(deltas.size(), n) << last;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(deltas[i]["index"], i);
      EXPECT_EQ(deltas[i]["id"], calls[i].id);
      EXPECT_EQ(deltas[i]["type"], "function");
      EXPECT_EQ(deltas[i]["function"]["name"], calls[i].function.name);
      EXPECT_EQ(deltas[i]["function"]["arguments"], calls[i].function.arguments);
    }
  }
}

TEST(GatewayChat, MaxCompletionTokensIsTheNewerSpellingOfMaxTokens) {
  GatewayHarness h;
  // Shared with the script, which runs for the gateway and outlives a single request. The worker
  // writes before it answers, so the value is there once the post returns.
  auto seen = std::make_shared<std::optional<std::uint32_t>>();
  h.set_script([seen](WorkerRequest w) {
    *seen = w.max_tokens;
    return answer(std::move(w), {"ok"}, std::nullopt, {});
  });
  struct Case {
    std::string extra;
    std::optional<std::uint32_t> limit;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {R"("max_tokens":50)", 50},
      {R"("max_completion_tokens":40)", 40},
      {R"("max_tokens":50,"max_completion_tokens":40)", 40},  // the smaller wins, either way round
      {R"("max_completion_tokens":60,"max_tokens":30)", 30},
      {R"("max_tokens":null,"max_completion_tokens":20)", 20},
  };
  for (const auto& c : cases) {
    *seen = 12345;
    auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", false, c.extra));
    ASSERT_EQ(r.status, 200) << c.extra << " " << r.body;
    // The value is set to 12345 before each request, so a limit left over from the previous row
    // cannot pass for this one's, not even where no limit is expected.
    EXPECT_EQ(*seen, c.limit) << c.extra;
  }
}

// 400 ms of silence at one comment per 60 ms makes room for 6; asking for 3 leaves slack for a
// slow machine.
TEST(GatewayChat, KeepAliveWhileTheWorkerIsSilent) {
  GatewayHarness h([](agent::gateway::GatewayConfig& c) { c.options.keep_alive = std::chrono::milliseconds(60); });
  h.set_script([](WorkerRequest w) { return silent_then(std::move(w), std::chrono::milliseconds(400)); });
  auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", true));
  EXPECT_GE(fakes::sse_comments(r.body), 3);
  EXPECT_EQ(fakes::sse_data(r.body).back(), "[DONE]");
}

TEST(GatewayChat, SlashCommandsNeedNoProvider) {
  GatewayHarness h;
  h.set_models({"b-model", "A-model"});
  // The blanks around the command are trimmed, and a command is answered as a stream when the
  // request asked for one.
  auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("velthorne/auto", " /help ", true));
  auto data = fakes::sse_data(r.body);
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(json::parse(data[1])["choices"][0]["delta"]["content"].get<std::string>().rfind("Velthorne gateway commands:", 0),
            0u);
  EXPECT_EQ(json::parse(data[1])["model"], "velthorne/auto");
  // The filter ignores case, so MODEL matches both names.
  r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("auto", "/models MODEL", false));
  EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"],
            "Models on the network — auto-selecting:\n• A-model\n• b-model\n\nPin one with `/model <id>`, or "
            "`/model auto` for automatic.");
  r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("auto", "/model b-model", false));
  EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], "Now using `b-model`.");
  // The total in the reply is the number of served models, not the number of matches.
  r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("auto", "/models zzz", false));
  EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"],
            "No served model matches 'zzz'. Use `/models` to see all 2 live model(s).");
  EXPECT_EQ(h.workers_started(), 0);
  // The fourth request of this gateway: answers to commands draw their ids from the same counter
  // as model answers, streamed or not.
  EXPECT_EQ(json::parse(r.body)["id"], "chatcmpl-4");
}

// One conversation per row, in order: the session (its key header, none
// for "local"), the command, the reply. Pins are per session.
TEST(GatewayChat, SlashRepliesAndSessionPins) {
  GatewayHarness h;
  h.set_models({"llama-3", "Qwen-7B", "qwen-14b"});
  struct Step {
    std::string session, command, reply;
  };
  // On an open gateway this header proves nothing, so the session is really the client's address.
  // The Bearer value below names a session by itself, and a request with neither header falls into
  // "local". That gives three separate sessions from one client.
  const std::string s1 = "x-api-key: s1";
  const std::string s2 = "Authorization: Bearer s2";
  // The rows depend on each other: each reply reflects the pins set by the rows above it, so they
  // cannot be reordered or run alone.
  const std::vector<Step> steps = {
      {s1, "/model",
       "No model pinned — requests use `velthorne/auto` (automatic selection).\nPin one with `/model <id>`; list with "
       "`/models`."},
      {s1, "/model qwen-14b", "Now using `qwen-14b`."},
      {s1, "/model", "Current model: `qwen-14b`.\nChange with `/model <id>`, list with `/models`, reset with `/model auto`."},
      {s1, "/models QWEN",
       "Models on the network — `qwen-14b` pinned:\n• Qwen-7B\n• qwen-14b  ● (current)\n\nPin one with `/model <id>`, "
       "or `/model auto` for automatic."},
      // Another session has no pin of its own.
      {s2, "/models llama",
       "Models on the network — auto-selecting:\n• llama-3\n\nPin one with `/model <id>`, or `/model auto` for "
       "automatic."},
      {"", "/model", "No model pinned — requests use `velthorne/auto` (automatic selection).\nPin one with `/model <id>`; list with `/models`."},
      // A pin nobody serves is kept, and shown only in the header.
      {s2, "/model gone-model",
       "Pinned `gone-model`, but it isn't in the current served list — requests will try it and fall back to "
       "`velthorne/auto` if no provider is found. `/models` shows what's live"},
      {s2, "/models",
       "Models on the network — `gone-model` pinned:\n• Qwen-7B\n• llama-3\n• qwen-14b\n\nPin one with `/model <id>`, or "
       "`/model auto` for automatic."},
      {s1, "/model AUTO", "Now using `velthorne/auto` — the gateway picks a served model automatically."},
      {s1, "/model",
       "No model pinned — requests use `velthorne/auto` (automatic selection).\nPin one with `/model <id>`; list with "
       "`/models`."},
      {s1, "/models mistral", "No served model matches 'mistral'. Use `/models` to see all 3 live model(s)."},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.session + " " + st.command);
    std::vector<std::string> headers;
    if (!st.session.empty()) headers.push_back(st.session);
    auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("auto", st.command, false), headers);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], st.reply);
  }
  // Setting, showing and clearing pins is done in the gateway; no worker runs, not even for the
  // pin nobody serves.
  EXPECT_EQ(h.workers_started(), 0);
}

// Only the last message, from the user, and not a tool answer, is read as a command.
TEST(GatewayChat, WhatIsNotASlashCommand) {
  GatewayHarness h;
  h.set_models({"m"});
  h.set_script(answering({"model answer"}));
  // Each row comes close to a command but misses one condition: it is not the last message, it has
  // the wrong role, it answers a tool call, or its argument has two words. All of them must go to
  // the model.
  const std::vector<std::pair<std::string, json>> cases = {
      {"earlier message", json::array({{{"role", "user"}, {"content", "/help"}}, {{"role", "user"}, {"content", "hi"}}})},
      {"tool role", json::array({{{"role", "tool"}, {"content", "/help"}, {"tool_call_id", "c1"}}})},
      {"user with tool_call_id", json::array({{{"role", "user"}, {"content", "/help"}, {"tool_call_id", "c1"}}})},
      {"argument with a blank", json::array({{{"role", "user"}, {"content", "/model a b"}}})},
  };
  int started = 0;
  for (const auto& [name, messages] : cases) {
    SCOPED_TRACE(name);
    auto r = fakes::http_post(h.port(), "/v1/chat/completions", json{{"model", "m"}, {"messages", messages}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["choices"][0]["message"]["content"], "model answer");
    // Exactly one new worker per row, so the text was handed on and not answered by the gateway.
    EXPECT_EQ(h.workers_started(), ++started);
  }
}

// ---- resolution and permits ----

asio::awaitable<void> echo_model(WorkerRequest w) {
  // Answers with the model name the worker was given, that is, the name after resolution.
  w.events.send(agent::WorkerText{w.model});
  w.events.send(agent::WorkerDone{fakes::done_with(1)});
  co_return;
}

TEST(GatewayResolution, AliasPinEnvironmentSmallest) {
  auto env = std::make_shared<std::optional<std::string>>();
  GatewayHarness h([env](agent::gateway::GatewayConfig& c) {
    // The callback returns the same value whatever variable it is asked for. The test changes that
    // value between requests, and the gateway sees the change because it asks again each time.
    c.options.env = [env](const char*) { return *env; };
  });
  h.set_script([](WorkerRequest w) { return echo_model(std::move(w)); });
  // The x-api-key is sent on all of these, so they share a session with the pin set further down.
  // A failure comes back as text, so one comparison covers both outcomes.
  auto model_of = [&](const std::string& requested, const std::string& path = "/v1/chat/completions") {
    auto body = path == "/v1/messages" ? messages_body(requested, "hi", false) : chat_body(requested, "hi", false);
    auto r = fakes::http_post(h.port(), path, body, {"x-api-key: s1"});
    auto b = json::parse(r.body);
    return r.status == 200 ? b["model"].get<std::string>() : "status " + std::to_string(r.status);
  };
  // Nothing is served yet, so the alias has nothing to resolve to.
  EXPECT_EQ(model_of("AUTO"), "status 503");
  h.set_models({"b", "a10", "a9"});
  // The alias is trimmed and matched without regard to case. Among the three, a10 is smallest
  // because names are compared as text and 1 sorts before 9.
  EXPECT_EQ(model_of(" Auto "), "a10");
  *env = "b";
  EXPECT_EQ(model_of("velthorne/auto"), "b");
  // The model in this body does not matter, since the command is answered before a model is
  // needed.
  fakes::http_post(h.port(), "/v1/chat/completions", chat_body("x", "/model a9", false), {"x-api-key: s1"});
  EXPECT_EQ(model_of("auto"), "a9");  // the pin wins over the variable
  EXPECT_EQ(model_of("nobody-serves-this"), "nobody-serves-this");                // chat passes it on
  // The unknown name is treated like the alias, so the pin from above decides; a name that is
  // served, as on the next line, is kept.
  EXPECT_EQ(model_of("nobody-serves-this", "/v1/messages"), "a9");                 // messages resolves it
  EXPECT_EQ(model_of("a10", "/v1/messages"), "a10");
}

// What velthorne/auto takes when nothing pins it: one advert from one new
// node must not decide it, whatever its id sorts like.
TEST(GatewayResolution, AutoIsNotWonByOneAdvert) {
  using agent::gateway::AutoPreferences;
  using network::ServedModel;
  // `first` orders the sightings: smaller was known first.
  auto served = [](std::string id, std::vector<std::string> nodes, std::uint64_t first) {
    ServedModel m;
    m.model_id = std::move(id);
    // Each node gets a peer id (vel-) and a libp2p id (p2p-) from one short name, so the
    // preferences below can name it by either.
    for (auto& n : nodes) m.providers.push_back({m.model_id, "vel-" + n, "p2p-" + n});
    m.first_known = first;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::vector<ServedModel> known;
    AutoPreferences prefs;
    std::optional<std::string> want;
  };
  // The order of the rules: drop ids of the wrong shape, then prefer this machine's provider, then
  // one the user chose, then the most providers, then the model known longest. For example b with
  // two nodes beats a with one although a was known first. When b's two records name the same node
  // the count is 1 to 1, and the older a wins.
  const std::vector<Case> cases = {
      {"an id that sorts first but is no model id",
       {"!", "tinyfake:1b"}, {served("!", {"evil"}, 2), served("tinyfake:1b", {"honest"}, 1)}, {}, "tinyfake:1b"},
      {"a newcomer's id that sorts first loses the tie to the model known longer",
       {"0", "tinyfake:1b"}, {served("0", {"evil"}, 2), served("tinyfake:1b", {"honest"}, 1)}, {}, "tinyfake:1b"},
      {"more providers beat an older sighting",
       {"a", "b"}, {served("a", {"x"}, 1), served("b", {"y", "z"}, 2)}, {}, "b"},
      {"one node's two records count once",
       {"a", "b"}, {served("a", {"x"}, 1), ServedModel{"b", {{"b", "vel-y", "p2p-y"}, {"b", "vel-y", "p2p-y"}}, 2}}, {},
       "a"},
      {"this machine's provider comes first",
       {"a", "mine"}, {served("a", {"x", "y", "z"}, 1), served("mine", {"self"}, 9)}, {"p2p-self", {}}, "mine"},
      {"then a provider the user chose (by libp2p id)",
       {"a", "carded"}, {served("a", {"x", "y"}, 1), served("carded", {"card"}, 9)}, {std::nullopt, {"p2p-card"}},
       "carded"},
      {"then a provider the user chose (by peer id)",
       {"a", "member"}, {served("a", {"x", "y"}, 1), served("member", {"m"}, 9)}, {std::nullopt, {"vel-m"}}, "member"},
      {"a chosen provider's hostile id is still refused",
       {"-x", "a"}, {served("-x", {"card"}, 1), served("a", {"y"}, 2)}, {std::nullopt, {"p2p-card"}}, "a"},
      {"without details: the smallest id of a sane shape",
       {"b", "a10", "a9", "!"}, {}, {}, "a10"},
      {"nothing of a sane shape", {"!", " x"}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result means that no listed id was acceptable; the function does not fall back to
    // an odd one.
    EXPECT_EQ(agent::gateway::choose_auto_model(c.listed, c.known, c.prefs), c.want);
  }
}

// Keeps its permit until the test sets the flag, and sleeps between looks so that the executor can
// serve the other requests meanwhile.
asio::awaitable<void> hold_until_released(WorkerRequest w, std::shared_ptr<std::atomic<bool>> release) {
  while (!release->load()) co_await pause_for(std::chrono::milliseconds(5));
  w.events.send(agent::WorkerDone{fakes::done_with(0)});
}

TEST(GatewayResolution, PermitsAreTakenWithoutWaiting) {
  // With a single permit, one held worker is enough to fill the gateway.
  GatewayHarness h([](agent::gateway::GatewayConfig& c) { c.options.completion_permits = 1; });
  h.set_models({"m"});
  auto release = std::make_shared<std::atomic<bool>>(false);
  h.set_script([release](WorkerRequest w) { return hold_until_released(std::move(w), release); });
  // On its own thread because the post does not return until the worker is released.
  std::thread first([&] { fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", false)); });
  // The next request must not be sent before the first holds the permit, or it could take the
  // permit itself and wait.
  ASSERT_TRUE(fakes::eventually([&] { return h.state()->completion_permits->available() == 0; }));
  auto r = fakes::http_post(h.port(), "/v1/chat/completions", chat_body("m", "hi", false));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(error_of(r)["type"], "server_overloaded");
  auto a = fakes::http_post(h.port(), "/v1/messages", messages_body("m", "hi", false));
  // The messages path answers with 529, the status Anthropic's API uses for overload, where chat
  // uses 503.
  EXPECT_EQ(a.status, 529);
  // Both refusals for want of a permit are counted here, though no rate limit was involved.
  EXPECT_EQ(h.state()->metrics.rate_limited.load(), 2u);
  // Must come before the join: the first request cannot end until its worker is released.
  release->store(true);
  first.join();
  EXPECT_TRUE(fakes::eventually([&] { return h.state()->completion_permits->available() == 1; }));
}

// ---- clients that go away ----

TEST(GatewayClients, DisconnectMidStreamLetsTheWorkerGo) {
  for (const std::string path : {"/v1/chat/completions", "/v1/messages"}) {
    // A new gateway for each path, so the counters and permits start from their defaults.
    GatewayHarness h;
    h.set_models({"m"});
    auto a = std::make_shared<Abandon>();
    h.set_script([a](WorkerRequest w) { return until_abandoned(std::move(w), a); });
    {
      fakes::RawTcp c(h.port());
      const std::string body = path == "/v1/messages" ? messages_body("m", "hi", true) : chat_body("m", "hi", true);
      c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
      // The stream does not end by itself, so this returns after 300 ms with the head and the
      // pieces so far.
      auto first = c.read_all(std::chrono::milliseconds(300));
      ASSERT_NE(first.bytes.find("200 OK"), std::string::npos) << path;
    }  // the client closes here
    // The worker gives up by itself only after 10 s and without setting the flag, so a flag within
    // 2 s means that it saw the listener go.
    EXPECT_TRUE(fakes::eventually([&] { return a->noticed.load(); }, std::chrono::seconds(2))) << path;
    EXPECT_TRUE(fakes::eventually([&] { return h.state()->completion_permits->available() == 512; })) << path;
    // An abandoned stream is not a completed answer.
    EXPECT_EQ(h.state()->metrics.completions.load(), 0u);
    EXPECT_EQ(fakes::http_get(h.port(), "/health").status, 200);
  }
}

TEST(GatewayClients, DisconnectDuringABufferedWaitLetsTheWorkerGo) {
  GatewayHarness h;
  auto a = std::make_shared<Abandon>();
  h.set_script([a](WorkerRequest w) { return until_abandoned(std::move(w), a); });
  {
    fakes::RawTcp c(h.port());
    const std::string body = chat_body("m", "hi", false);
    c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    // The client gets no bytes in a buffered wait, so the worker's own count is the sign that the
    // request is running. The connection closes at the end of this block, while the gateway is
    // still collecting.
    ASSERT_TRUE(fakes::eventually([&] { return a->pieces.load() > 2; }));
  }
  EXPECT_TRUE(fakes::eventually([&] { return a->noticed.load(); }, std::chrono::seconds(2)));
  EXPECT_TRUE(fakes::eventually([&] { return h.state()->completion_permits->available() == 512; }));
}

TEST(GatewayClients, AStreamingClientThatNeverReadsIsDropped) {
  GatewayHarness h([](agent::gateway::GatewayConfig& c) {
    // Short, so that a write stuck on the full connection is given up soon. With one admission
    // slot, the last check can pass only when the slow client's slot has come back.
    c.options.write_timeout = std::chrono::milliseconds(300);
    c.rate_limit.max_inflight = 1;
  });
  auto a = std::make_shared<Abandon>();
  h.set_script([a](WorkerRequest w) { return flood(std::move(w), a); });
  fakes::RawTcp c(h.port());
  // A small receive buffer fills quickly, so the gateway's writes stall early on.
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string body = chat_body("m", "hi", true);
  c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  // The client stays connected all the while, so it is the write time-out and not a disconnect
  // that ends the worker.
  EXPECT_TRUE(fakes::eventually([&] { return a->noticed.load(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(fakes::eventually([&] { return h.state()->completion_permits->available() == 512; }));
  // Others are served meanwhile, and the slow client's admission slot comes back once its
  // session has unwound (a moment after the worker's permit).
  EXPECT_TRUE(fakes::eventually([&] { return fakes::http_get(h.port(), "/v1/models").status == 200; }));
}

// ---- connections ----

// Answers with its model's name after `d`.
asio::awaitable<void> model_after(WorkerRequest w, std::chrono::milliseconds d) {
  // The delay keeps a request in progress long enough for the ones pipelined behind it to arrive.
  co_await pause_for(d);
  w.events.send(agent::WorkerText{w.model});
  w.events.send(agent::WorkerDone{fakes::done_with(1)});
}

// No Connection: close here, so the connection stays open for the next request.
std::string chat_request(const std::string& model, bool stream) {
  const std::string body = chat_body(model, "hi", stream);
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads until `done` holds for what arrived, the server closes, or 3 s pass.
std::string read_until(fakes::RawTcp& c, std::string& seen, const std::function<bool(const std::string&)>& done) {
  // Everything that arrived is added to the caller's string and the condition looks at all of it,
  // so text split across reads is still found. The short reads of 20 ms only set how often the
  // condition is tried.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done(seen) && std::chrono::steady_clock::now() < end) {
    auto r = c.read_all(std::chrono::milliseconds(20));
    seen += r.bytes;
    if (r.closed) break;
  }
  return seen;
}

std::size_t count_of(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  // Moves on by one character after a match, so overlapping matches would count too; the texts
  // searched for here cannot overlap themselves.
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// One connection carries many requests, each answered in order, whether the
// next came after the last answer, in two pieces, or pipelined behind a
// request still being answered; an idle connection is closed after the head
// time-out, not before.
TEST(GatewayConnections, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  // Long enough to outlast the 50 ms between the two halves of a split request, short enough to
  // see the idle close at the end.
  GatewayHarness h([](agent::gateway::GatewayConfig& c) { c.options.head_timeout = std::chrono::milliseconds(500); });
  h.set_script([](WorkerRequest w) { return model_after(std::move(w), std::chrono::milliseconds(30)); });
  fakes::RawTcp c(h.port());
  std::string seen;
  struct Step {
    const char* name;
    std::vector<std::string> sends;  // sent 50 ms apart
    std::vector<std::string> models;  // whose answers must follow, in order
  };
  // Cut at 20 bytes, in the middle of the path, so the first piece is not even a whole request
  // line.
  const std::string split = chat_request("c", false);
  const std::vector<Step> steps = {
      {"buffered", {chat_request("a", false)}, {"a"}},
      {"streamed", {chat_request("b", true)}, {"b"}},
      {"in two pieces", {split.substr(0, 20), split.substr(20)}, {"c"}},
      {"pipelined", {chat_request("d", false) + chat_request("e", true) + chat_request("f", false)}, {"d", "e", "f"}},
  };
  // Counted over all steps, because the received text is kept for the whole connection and not
  // cleared.
  std::size_t answers = 0;
  std::size_t from = 0;  // where this step's answers begin
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (std::size_t i = 0; i < step.sends.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(c.send(step.sends[i]));
    }
    answers += step.models.size();
    const std::string last = "\"" + step.models.back() + "\"";
    read_until(c, seen, [&](const std::string& s) {
      // Three conditions, because the head alone is not the answer: the number of heads, the last
      // model's name, and an ending, which is a brace for a buffered body or the zero chunk for a
      // streamed one. Stopping earlier would leave the rest of an answer to the next step.
      return count_of(s, "HTTP/1.1 200 OK") == answers && s.rfind(last) != std::string::npos &&
             (s.back() == '}' || s.ends_with("0\r\n\r\n"));
    });
    ASSERT_EQ(count_of(seen, "HTTP/1.1 200 OK"), answers) << seen;
    std::size_t at = from;
    for (const auto& m : step.models) {
      // Each search starts where the previous match was found, so an answer out of order is not
      // found and fails the step.
      const auto p = seen.find("\"content\":\"" + m + "\"", at);
      ASSERT_NE(p, std::string::npos) << m << " in order in " << seen;
      at = p;
    }
    from = at;
  }
  // Well below the 500 ms head time-out, so the idle connection must still be open here.
  EXPECT_FALSE(c.closed_within(std::chrono::milliseconds(100)));
  EXPECT_TRUE(c.closed_within(std::chrono::seconds(3)));
  // One worker for each of the first three steps and three for the pipelined one.
  EXPECT_EQ(h.workers_started(), 6);
}

// A body on a request whose answer does not need one (a GET or HEAD, or any
// request refused before its body is read) is read and dropped: none of it
// is ever taken for a request of its own. The body here is itself a whole
// request, so a gateway that parsed it would answer three times.
TEST(GatewayConnections, BodiesNobodyReadsAreNeverTakenForARequest) {
  const std::string smuggled = "GET /v1/models HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n";
  // Ends the connection after its answer, so the read below stops at once and the count of answers
  // is final.
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto keyed = [](agent::gateway::GatewayConfig& c) { c.api_key = "K"; };
  auto limited = [](agent::gateway::GatewayConfig& c) {
    // One token in 1000 s: the bucket does not refill while the test runs.
    c.rate_limit.rps = 0.001;
    c.rate_limit.burst = 1;
  };
  struct Case {
    const char* name;
    std::function<void(agent::gateway::GatewayConfig&)> tweak;
    std::string head;  // request line and headers, without the framing and the blank line
    int status;
    bool spend_bucket = false;
  };
  // Each row is answered without its body being used, at a different point: after routing, at the
  // method, at the content type, at the key, at the rate limit. Whichever point it is, the body
  // must still be taken off the connection.
  const std::vector<Case> cases = {
      {"GET /v1/models", {}, "GET /v1/models HTTP/1.1\r\nHost: x", 200},
      {"HEAD /v1/models", {}, "HEAD /v1/models HTTP/1.1\r\nHost: x", 200},
      {"GET /health", {}, "GET /health HTTP/1.1\r\nHost: x", 200},
      {"HEAD /metrics", {}, "HEAD /metrics HTTP/1.1\r\nHost: x", 200},
      {"unknown path", {}, "GET /nowhere HTTP/1.1\r\nHost: x", 404},
      {"wrong method", {}, "GET /v1/chat/completions HTTP/1.1\r\nHost: x", 405},
      {"no json type", {}, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain", 400},
      {"wrong key", keyed, "GET /v1/models HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope", 401},
      {"right key", keyed, "GET /v1/models HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer K", 200},
      {"rate limited", limited, "GET /v1/models HTTP/1.1\r\nHost: x", 429, true},
  };
  for (const auto& c : cases) {
    for (const bool chunked : {false, true}) {
      for (const bool split : {false, true}) {  // the body with the head, or after it
        SCOPED_TRACE(std::string(c.name) + (chunked ? " chunked" : " with a length") + (split ? " split" : ""));
        GatewayHarness h(c.tweak);
        if (c.spend_bucket) {
          // Takes the only token over a separate connection, so the request under test is the one
          // that gets the 429.
          ASSERT_EQ(fakes::http_get(h.port(), "/v1/models").status, 200);
        }
        char size[16];
        // Chunk sizes are written in hex, hence the x in the format.
        std::snprintf(size, sizeof size, "%zx", smuggled.size());
        const std::string framing = chunked ? "\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            : "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n";
        const std::string body = chunked ? std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n" : smuggled;
        fakes::RawTcp conn(h.port());
        if (split) {
          ASSERT_TRUE(conn.send(c.head + framing));
          // Gives the gateway time to answer from the head alone, so the body arrives when the
          // answer may already be out. It must be dropped all the same.
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          ASSERT_TRUE(conn.send(body + next));
        } else {
          ASSERT_TRUE(conn.send(c.head + framing + body + next));
        }
        const std::string seen = conn.read_all().bytes;
        // One answer for the row and one for the health request behind it.
        EXPECT_EQ(count_of(seen, "HTTP/1.1 "), 2u) << seen;
        EXPECT_EQ(seen.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << seen;
        // The health answer comes last, so the gateway found the next request exactly where the
        // body ended.
        EXPECT_TRUE(seen.ends_with("{\"status\":\"ok\"}")) << seen;
      }
    }
  }
}

// A body over the cap on a GET is answered 400 and the connection ends;
// nothing after it is read as a request.
TEST(GatewayConnections, GetBodiesOverTheCapEndTheConnection) {
  GatewayHarness h;
  // Without Connection: close, so if the connection ends it is the gateway that ended it.
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string piece(1024 * 1024, 'b');
  std::string chunked;
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  // The first row declares 3000000 bytes, above the cap of 2097152, and sends none of them, so it
  // must be refused from the head. The second declares nothing and passes the cap during its third
  // chunk.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"declared", "GET /v1/models HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" + next},
      {"chunked", "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + next},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    fakes::RawTcp conn(h.port());
    // The result is not checked: the gateway may close before it has taken all 3 MiB, and send
    // then returns false.
    conn.send(raw);
    auto r = conn.read_all();
    EXPECT_TRUE(r.closed);
    // A second answer would mean that the health request behind the body had been read.
    EXPECT_EQ(count_of(r.bytes, "HTTP/1.1 "), 1u) << r.bytes.substr(0, 400);
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 400 ", 0), 0u) << r.bytes.substr(0, 400);
    EXPECT_NE(r.bytes.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
  }
  // The declared row asked for /v1/models, but it was refused before it counted as a model
  // request.
  EXPECT_EQ(h.state()->metrics.models_requests.load(), 0u);
}

// An IPv4 client of a dual-stack listener is known by its dotted quad, as
// it would be on an IPv4 listener.
TEST(GatewayConnections, IPv4ClientsOfADualStackListenerAreDottedQuads) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"::ffff:10.1.2.3", "10.1.2.3"}, {"10.1.2.3", "10.1.2.3"}, {"::1", "::1"}, {"2001:db8::1", "2001:db8::1"}};
  // The mapped form is unwrapped to its dotted quad; true IPv6 addresses, loopback included, stay
  // as they are.
  for (const auto& c : cases) {
    EXPECT_EQ(agent::gateway::plain_peer_address(asio::ip::make_address(c.in)).to_string(), c.out) << c.in;
  }
  // End to end: one request over IPv4 spends the bucket of "ip:127.0.0.1".
  asio::io_context io{1};
  // Answers the one command this test needs, the model listing, with an empty list.
  network::testing::FakeNode node([](network::SwarmCommand c) {
    if (auto* l = std::get_if<network::cmd::ListNetworkModels>(&c)) l->reply.send(std::vector<std::string>{});
  });
  agent::gateway::GatewayConfig cfg;
  cfg.node = node.handle();
  cfg.economy = std::make_shared<agent::status::EconomyCell>();
  cfg.agent_metrics = std::make_shared<agent::metrics::AgentMetrics>();
  cfg.options.env = [](const char*) { return std::optional<std::string>(); };
  // Without a refill during the test, the bucket's state afterwards shows who was charged.
  cfg.rate_limit.rps = 0.001;
  cfg.rate_limit.burst = 1;
  cfg.rate_limit.max_tracked = 16;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v6(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Lets the IPv6 socket take IPv4 clients as well, which then appear as ::ffff: addresses. It
  // must be set before the bind.
  acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), 0), ec);
  ASSERT_FALSE(ec) << ec.message();
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  auto state = agent::gateway::build_gateway_state(std::move(cfg), io.get_executor());
  // Spawned before the thread starts, so run has work to do and does not return at once.
  asio::co_spawn(io, agent::gateway::serve_http(std::move(acceptor), state), asio::detached);
  std::thread runner([&] { io.run(); });
  EXPECT_EQ(fakes::http_get(port, "/v1/models").status, 200);  // RawTcp speaks IPv4 to 127.0.0.1
  // The single token of the dotted quad was spent by the request above. The mapped spelling on the
  // next line still has its own, so the gateway did not charge that name.
  EXPECT_FALSE(state->rate_limiter->acquire("ip:127.0.0.1", agent::gateway::unix_ms()));
  EXPECT_TRUE(state->rate_limiter->acquire("ip:::ffff:127.0.0.1", agent::gateway::unix_ms()));
  // The accept loop never runs out of work, so without the stop the join would wait for good.
  io.stop();
  runner.join();
}

// Past the connection cap a newcomer is closed at accept; the ones held go
// on, and a freed slot takes the next.
TEST(GatewayConnections, OverTheCapClosedAtAcceptThenRoomAgain) {
  GatewayHarness h([](agent::gateway::GatewayConfig& c) { c.options.max_connections = 2; });
  // Held by pointer so that it can be closed before the test ends.
  auto held1 = std::make_unique<fakes::RawTcp>(h.port());
  fakes::RawTcp held2(h.port());
  // Both are counted once each has been answered once.
  for (auto* c : {held1.get(), &held2}) {
    // A connect can succeed before the gateway has accepted it. An answer proves that the
    // connection has been accepted and takes up a slot.
    ASSERT_TRUE(c->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string seen;
    read_until(*c, seen, [](const std::string& s) { return s.ends_with("{\"status\":\"ok\"}"); });
    ASSERT_NE(seen.find("200 OK"), std::string::npos) << seen;
  }
  fakes::RawTcp over(h.port());
  // The connect itself may succeed, since the system completes it; being over the cap shows as a
  // close without a request.
  EXPECT_TRUE(over.closed_within(std::chrono::seconds(2)));
  ASSERT_TRUE(held2.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string seen;
  read_until(held2, seen, [](const std::string& s) { return s.ends_with("{\"status\":\"ok\"}"); });
  EXPECT_NE(seen.find("200 OK"), std::string::npos) << seen;
  // Closes the first connection. The gateway has to notice that before the slot is free, hence the
  // repeated tries below.
  held1.reset();
  EXPECT_TRUE(fakes::eventually([&] { return fakes::http_get(h.port(), "/health").status == 200; }));
}

// ---- Anthropic messages ----

TEST(GatewayMessages, StreamedEvents) {
  GatewayHarness h;
  h.set_models({"m"});
  h.set_script(answering({"Hel", "lo"}));
  auto r = fakes::http_post(h.port(), "/v1/messages", messages_body("m", "hi", true));
  auto ev = fakes::sse_events(r.body);
  std::vector<std::string> names;
  for (auto& e : ev) names.push_back(e.first);
  // Each text piece is one delta between a start and a stop of the same block.
  EXPECT_EQ(names, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_delta", "content_block_stop", "message_delta",
                                             "message_stop"}))
      << r.status << " " << r.body;
  EXPECT_EQ(json::parse(ev[0].second)["message"]["id"], "msg_1");
  // The token count is in message_delta, the last event but one, because it is not known when the
  // message starts.
  EXPECT_EQ(json::parse(ev[5].second)["usage"]["output_tokens"], 2);
  EXPECT_EQ(h.state()->metrics.completions.load(), 1u);
}

// Waits until the test has seen the response head (at most 5 s), then
// answers; records when its first piece went out.
struct HeadGate {
  std::atomic<bool> head_seen{false};
  // Zero stands for not sent yet, which the test checks before it compares times.
  std::atomic<std::int64_t> piece_sent_ns{0};
};
asio::awaitable<void> after_the_head(WorkerRequest w, std::shared_ptr<HeadGate> gate) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The limit keeps a gateway that waits for the first piece from hanging the test: the client
  // stops waiting after 3 s, the worker answers after 5 s, and the check of the status line fails
  // in between.
  while (!gate->head_seen.load() && std::chrono::steady_clock::now() < end) {
    co_await pause_for(std::chrono::milliseconds(5));
  }
  // Taken just before the send and on the same clock as the client's time, so the two can be
  // compared across threads.
  gate->piece_sent_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  w.events.send(agent::WorkerText{"late"});
  w.events.send(agent::WorkerDone{fakes::done_with(1)});
}

// The 200 head of a stream goes out when the request is admitted, not with
// the first piece: a client's time-outs start from the right moment.
TEST(GatewayMessages, TheStreamsHeadComesBeforeTheFirstPiece) {
  for (const std::string path : {"/v1/messages", "/v1/chat/completions"}) {
    SCOPED_TRACE(path);
    GatewayHarness h;
    h.set_models({"m"});
    auto gate = std::make_shared<HeadGate>();
    h.set_script([gate](WorkerRequest w) { return after_the_head(std::move(w), gate); });
    fakes::RawTcp c(h.port());
    const std::string body = path == "/v1/messages" ? messages_body("m", "hi", true) : chat_body("m", "hi", true);
    c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string seen;
    // The blank line ends the head, so nothing of the body is needed to go on.
    read_until(c, seen, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    // Must be read before the flag is set. The other way round the worker could send its piece
    // first and the comparison would fail for a gateway that is right.
    const auto head_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    gate->head_seen = true;
    ASSERT_EQ(seen.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen;
    seen += c.read_all().bytes;
    ASSERT_NE(gate->piece_sent_ns.load(), 0);
    EXPECT_LT(head_ns, gate->piece_sent_ns.load()) << "the head came with the first piece";
    EXPECT_NE(seen.find("late"), std::string::npos) << seen;
    if (path == "/v1/messages") {
      EXPECT_NE(seen.find("event: message_stop"), std::string::npos) << seen;
    }
  }
}

TEST(GatewayMessages, ToolUseBlocksAndBufferedShape) {
  GatewayHarness h;
  h.set_models({"m"});
  h.set_script(answering({}, std::nullopt,
                         {agent::ToolCall{"t1", "function", {"get", "{\"a\":1}"}},
                          agent::ToolCall{"t2", "function", {"put", "not json"}}}));
  auto r = fakes::http_post(h.port(), "/v1/messages", messages_body("m", "hi", true));
  auto ev = fakes::sse_events(r.body);
  // message_start, a start and a stop for the empty text block, then start, delta and stop for
  // each of the two calls, then message_delta and message_stop: 1 + 2 + 6 + 2 = 11.
  ASSERT_EQ(ev.size(), 11u) << r.body;
  // An empty text block 0 first, then the tool blocks from index 1.
  EXPECT_EQ(json::parse(ev[2].second), json::parse(R"({"index":0,"type":"content_block_stop"})"));
  EXPECT_EQ(json::parse(ev[3].second)["content_block"]["type"], "tool_use");
  EXPECT_EQ(json::parse(ev[3].second)["index"], 1);
  EXPECT_EQ(json::parse(ev[4].second)["delta"]["partial_json"], "{\"a\":1}");
  // Streamed arguments are passed on as text, so even arguments that are not JSON go through
  // unchanged.
  EXPECT_EQ(json::parse(ev[7].second)["delta"]["partial_json"], "not json");
  EXPECT_EQ(json::parse(ev[9].second)["delta"]["stop_reason"], "tool_use");
  r = fakes::http_post(h.port(), "/v1/messages", messages_body("m", "hi", false));
  auto b = json::parse(r.body);
  EXPECT_EQ(b["stop_reason"], "tool_use");
  // The buffered form has no empty text block, just the two calls.
  ASSERT_EQ(b["content"].size(), 2u);
  EXPECT_EQ(b["content"][0]["input"], json({{"a", 1}}));
  // Here the input has to be an object, so arguments that do not parse become an empty one.
  EXPECT_EQ(b["content"][1]["input"], json::object());
}

TEST(GatewayMessages, FailedAndCutShortStreamsEndWithAnError) {
  GatewayHarness h;
  h.set_models({"m"});
  struct Case {
    fakes::WorkerScript script;
    std::vector<std::string> names;
  };
  // message_start waits for the first piece, so a worker that fails before any text gives a lone
  // error event. After text has gone out, the open block and message are not closed; the error is
  // the last event.
  const std::vector<Case> cases = {
      {answering({}, "no provider for m"), {"error"}},
      {answering({"a"}, "boom"), {"message_start", "content_block_start", "content_block_delta", "error"}},
      {[](WorkerRequest w) { return truncate(std::move(w), {}); }, {"error"}},
      {[](WorkerRequest w) { return truncate(std::move(w), {"a"}); },
       {"message_start", "content_block_start", "content_block_delta", "error"}},
  };
  for (const auto& c : cases) {
    h.set_script(c.script);
    auto r = fakes::http_post(h.port(), "/v1/messages", messages_body("m", "hi", true));
    // The status went out before the failure, so it stays 200 and clients have to look at the
    // events.
    EXPECT_EQ(r.status, 200);
    auto ev = fakes::sse_events(r.body);
    std::vector<std::string> names;
    for (auto& e : ev) names.push_back(e.first);
    EXPECT_EQ(names, c.names) << r.body;
    EXPECT_EQ(json::parse(ev.back().second)["error"]["type"], "api_error");
  }
  h.set_script([](WorkerRequest w) { return truncate(std::move(w), {"a"}); });
  auto r = fakes::http_post(h.port(), "/v1/messages", messages_body("m", "hi", false));
  // In buffered form the same worker can still get a status of its own.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error"]["message"], "gateway worker produced no result");
  // The four streamed rows; the buffered request just above adds nothing, as in the chat test.
  EXPECT_EQ(h.state()->metrics.completion_errors.load(), 4u);
}

TEST(GatewayMessages, TranslationReachesTheWorker) {
  GatewayHarness h;
  h.set_models({"m"});
  // Filled by the script and read after the post has returned, by which time the worker has
  // answered.
  auto seen = std::make_shared<std::vector<agent::ChatMessage>>();
  auto tools = std::make_shared<std::vector<json>>();
  h.set_script([seen, tools](WorkerRequest w) {
    *seen = w.messages;
    *tools = w.tools;
    return answer(std::move(w), {"ok"}, std::nullopt, {});
  });
  // The input has a system list with an entry that is no block (7) and one without a type, an
  // assistant turn with text, a tool call and an image, and a user turn that mixes a tool result
  // with text.
  const std::string body = R"({"model":"m","system":[{"type":"text","text":"S1"},7,{"text":"S2"}],
    "tools":[{"name":"get","input_schema":{"type":"object"}}],
    "messages":[{"role":"user","content":"q"},
      {"role":"assistant","content":[{"type":"text","text":"let me"},{"type":"tool_use","id":"t1","name":"get","input":{"k":"v"}},{"type":"image","source":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"R"}]},{"type":"text","text":"more"}]}]})";
  auto r = fakes::http_post(h.port(), "/v1/messages", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The system text, the question, the assistant turn, and two messages from the last turn, since
  // the tool result is split off from the text beside it.
  ASSERT_EQ(seen->size(), 5u);
  EXPECT_EQ((*seen)[0].role, "system");
  EXPECT_EQ((*seen)[0].content, "S1S2");
  // The image block leaves no trace in the text.
  EXPECT_EQ((*seen)[2].content, "let me");
  ASSERT_TRUE((*seen)[2].tool_calls);
  // The input object becomes a string of compact JSON.
  EXPECT_EQ((*seen)[2].tool_calls->at(0).function.arguments, "{\"k\":\"v\"}");
  // The tool result comes before the text of the same turn, so it directly follows the assistant
  // message with the call it answers.
  EXPECT_EQ((*seen)[3].role, "tool");
  EXPECT_EQ((*seen)[3].tool_call_id, "t1");
  EXPECT_EQ((*seen)[3].content, "R");
  EXPECT_EQ((*seen)[4].role, "user");
  EXPECT_EQ((*seen)[4].content, "more");
  ASSERT_EQ(tools->size(), 1u);
  // The schema moves to parameters, and a description that was not given becomes an empty string.
  EXPECT_EQ((*tools)[0], json::parse(R"({"type":"function","function":{"name":"get","description":"","parameters":{"type":"object"}}})"));
}

TEST(GatewayMessages, SlashHelpStreamsSixEvents) {
  GatewayHarness h;
  // The command sits inside a content block and not in a plain string, and it is recognised all
  // the same. No models are set, so the reply needs none.
  const std::string body =
      R"({"model":"claude-x","stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"/help"}]}]})";
  auto r = fakes::http_post(h.port(), "/v1/messages", body);
  auto ev = fakes::sse_events(r.body);
  // message_start, the start, delta and stop of one block, message_delta and message_stop: the
  // whole reply is a single delta.
  ASSERT_EQ(ev.size(), 6u);
  // The requested name is echoed as it came, although nobody serves it.
  EXPECT_EQ(json::parse(ev[0].second)["message"]["model"], "claude-x");
  EXPECT_EQ(json::parse(ev[2].second)["delta"]["text"].get<std::string>().rfind("Velthorne gateway commands:", 0), 0u);
  EXPECT_EQ(h.workers_started(), 0);
}

}  // namespace
