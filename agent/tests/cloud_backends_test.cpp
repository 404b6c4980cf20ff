// Bring-your-own-key back-ends (Anthropic, Gemini) and the embeddings
// back-end, each pointed at a local fake of its service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "agent/src/adapters/byok.hpp"
#include "agent/src/adapters/embeddings.hpp"
#include "agent/tests/fakes/fake_http.hpp"

namespace VELTHORNE_UNITY_ID {

using fakes::Conn;
using fakes::Request;

struct Run {
  std::vector<std::string> texts;
  std::optional<agent::CompletionResult> done;
  std::optional<std::string> error;
  // Counts results and errors together. A call must end with exactly one of them, which the
  // optionals alone could not show, as a second event would just overwrite the first.
  int finals = 0;
};

// Builds a call that exercises the translation of messages: two system texts with a user turn
// between them, an assistant turn with a tool call but no text, and the tool's answer. Neither
// service's expected body has a system or tool role among its messages.
agent::CloudCall make_call(const std::string& url, agent::ByokService svc, std::shared_ptr<agent::GenerationLimit> lim,
                           agent::WorkerEventSender tx) {
  agent::CloudCall call;
  call.model = "claude-x";
  // The surplus slashes must be dropped; the tests later expect targets such as "/v1/messages"
  // with a single one.
  call.base_url = url + "//";
  call.api_key = "sk-test";
  call.service = svc;
  call.messages = {{"system", "s1", std::nullopt, std::nullopt, std::nullopt},
                   {"user", "u", std::nullopt, std::nullopt, std::nullopt},
                   {"system", "s2", std::nullopt, std::nullopt, std::nullopt},
                   {"assistant", "", std::vector<agent::ToolCall>{{"c", "function", {"f", ""}}}, std::nullopt, std::nullopt},
                   {"tool", "r", std::nullopt, std::string("c"), std::nullopt}};
  // The permit travels inside the call, so it is given back when the call is done with, whichever
  // way it ends.
  call.permit = lim->acquire();
  call.events = std::move(tx);
  call.http.stream_timeout = std::chrono::milliseconds(1000);
  return call;
}

// Runs one call to its end on a second thread while this one drains the channel. tweak is applied
// after the defaults and so can replace any of them.
Run run_call(const std::string& url, agent::ByokService svc, std::function<void(agent::CloudCall&)> tweak = {}) {
  auto lim = agent::GenerationLimit::create(1);
  auto [tx, rx] = agent::make_worker_channel();
  auto call = make_call(url, svc, lim, std::move(tx));
  if (tweak) tweak(call);
  std::thread t(agent::byok_cloud_call, std::move(call));
  Run out;
  // recv returns nothing once the sender is gone, which ends the loop. The sender was moved into
  // the call, so none is left here to keep the channel open.
  while (auto ev = rx.recv()) {
    if (auto* txt = std::get_if<agent::WorkerText>(&*ev)) out.texts.push_back(txt->text);
    if (auto* d = std::get_if<agent::WorkerDone>(&*ev)) {
      out.done = d->result;
      ++out.finals;
    }
    if (auto* e = std::get_if<agent::WorkerError>(&*ev)) {
      out.error = e->text;
      ++out.finals;
    }
  }
  t.join();
  // Checked after the join, when the call can no longer hold the single permit.
  EXPECT_EQ(lim->available(), 1u);  // the permit came back
  return out;
}

std::string data(const std::string& p) { return "data: " + p; }

TEST(Anthropic, StreamRequestAndCounts) {
  fakes::Server s;
  s.route("POST", "/v1/messages", [](const Request&, Conn& c) {
    // Mixes in what a reader of event streams must cope with: event names, a comment line, a blank
    // line, and "data:" without a space after it. A delta without text, here the partial tool
    // input, must produce no event, which leaves "Hel" and "lo".
    fakes::stream_lines(c,
                        {"event: message_start", data(R"({"type":"message_start","message":{"usage":{"input_tokens":9}}})"),
                         ": ping", "", data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})"),
                         "data:" R"({"type":"content_block_delta","delta":{"text":"lo"}})",
                         data(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})"),
                         data(R"({"type":"message_delta","usage":{"output_tokens":4}})"), data(R"({"type":"message_stop"})")},
                        "text/event-stream");
  });
  auto r = run_call(s.url(), agent::ByokService::Anthropic);
  EXPECT_EQ(r.texts, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_TRUE(r.done) << r.error.value_or("");
  EXPECT_EQ(r.finals, 1);
  EXPECT_EQ(r.done->completion_tokens, 4u);
  // The two counts come from different events: the prompt's 9 from message_start, the output's 4
  // from message_delta.
  EXPECT_EQ(r.done->engine.prompt_eval_count, 9u);
  EXPECT_EQ(r.done->engine.eval_count, 4u);

  auto req = s.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.headers["x-api-key"], "sk-test");
  EXPECT_EQ(req.headers["anthropic-version"], "2023-06-01");
  // System texts are lifted out and joined with a newline, the tool's answer becomes a user turn,
  // and the tool call is dropped, leaving an empty assistant turn. 4096 is what max_tokens becomes
  // when the call sets none. Keys are in alphabetical order.
  EXPECT_EQ(req.body,
            R"({"max_tokens":4096,"messages":[{"content":"u","role":"user"},{"content":"","role":"assistant"},)"
            R"({"content":"r","role":"user"}],"model":"claude-x","stream":true,"system":"s1\ns2"})");
}

TEST(Gemini, StreamRequestAndCounts) {
  fakes::Server s;
  s.route("POST", "/v1beta/models/*", [](const Request&, Conn& c) {
    // The first event has two candidates and a part without text; the texts are passed on in order
    // and the other part is skipped. The empty text of the last event must not become an event of
    // its own.
    fakes::stream_lines(
        c,
        {data(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"inlineData":{}}]}},{"content":{"parts":[{"text":"b"}]}}],)"
              R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":1}})"),
         data(R"({"candidates":[{"content":{"parts":[{"text":""}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})")},
        "text/event-stream");
  });
  auto r = run_call(s.url(), agent::ByokService::Gemini, [](agent::CloudCall& c) {
    // Sets the optional limits so that they appear under generationConfig. 0.25 has an exact
    // binary form and so prints without rounding digits.
    c.max_tokens = 10;
    c.temperature = 0.25;
    c.model = "gemini-pro";
  });
  EXPECT_EQ(r.texts, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r.done) << r.error.value_or("");
  // Usage is reported with each event and the latest figures replace the earlier ones: 2 and 5,
  // not the sums 3 and 8.
  EXPECT_EQ(r.done->completion_tokens, 2u);
  EXPECT_EQ(r.done->engine.prompt_eval_count, 5u);
  auto req = s.requests().at(0);
  // The model is part of the path and not of the body, and alt=sse asks for an event stream.
  EXPECT_EQ(req.target, "/v1beta/models/gemini-pro:streamGenerateContent?alt=sse");
  EXPECT_EQ(req.headers["x-goog-api-key"], "sk-test");
  EXPECT_EQ(req.body,
            R"({"contents":[{"parts":[{"text":"u"}],"role":"user"},{"parts":[{"text":""}],"role":"model"},)"
            R"({"parts":[{"text":"r"}],"role":"user"}],"generationConfig":{"maxOutputTokens":10,"temperature":0.25},)"
            R"("systemInstruction":{"parts":[{"text":"s1\ns2"}]}})");

  // With no system text and no limits set, the matching sections are left out entirely and not
  // sent as null or empty.
  agent::CloudCall bare;
  bare.messages = {{"user", "x", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(agent::gemini::request_body(bare), R"({"contents":[{"parts":[{"text":"x"}],"role":"user"}]})");
}

TEST(CloudBackends, Failures) {
  struct Case {
    const char* name;
    agent::ByokService svc;
    fakes::Handler h;
    const char* error_start;
    // Text that must have been delivered before the failure; an error does not take back what was
    // already streamed.
    std::vector<std::string> texts;
  };
  const std::string delta = data(R"({"type":"content_block_delta","delta":{"text":"t"}})");
  // The cases fall into three groups: the service reports an error by status or inside the stream,
  // the stream stops without its end marker, or its content cannot be parsed. "[DONE]" belongs to
  // the last, as this protocol ends with message_stop.
  Case cases[] = {
      {"401", agent::ByokService::Anthropic, [](const Request&, Conn& c) { c.respond(401, "application/json", "{}"); },
       "engine http error: HTTP status 401", {}},
      {"[DONE]", agent::ByokService::Anthropic,
       [&](const Request&, Conn& c) { fakes::stream_lines(c, {delta, "data: [DONE]"}, "text/event-stream"); },
       "engine response parse error: ", {"t"}},
      {"error event", agent::ByokService::Anthropic,
       [&](const Request&, Conn& c) {
         // The message quotes the error object re-serialised, so its keys come out in alphabetical
         // order, "message" before "type", unlike in the event itself.
         fakes::stream_lines(c, {delta, data(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})")},
                             "text/event-stream");
       },
       R"(engine http error: anthropic: {"message":"busy","type":"overloaded_error"})", {"t"}},
      {"no message_stop", agent::ByokService::Anthropic,
       [&](const Request&, Conn& c) { fakes::stream_lines(c, {delta}, "text/event-stream"); },
       "engine http error: stream ended before completion", {"t"}},
      {"cut", agent::ByokService::Anthropic,
       [&](const Request&, Conn& c) { fakes::stream_lines(c, {delta}, "text/event-stream", false); },
       "engine http error: ", {"t"}},
      {"gemini error", agent::ByokService::Gemini,
       [](const Request&, Conn& c) {
         fakes::stream_lines(c, {data(R"({"error":{"code":429}})")}, "text/event-stream");
       },
       R"(engine http error: gemini: {"code":429})", {}},
      {"gemini no finish", agent::ByokService::Gemini,
       [](const Request&, Conn& c) {
         // Text alone does not complete a reply: without a finishReason, the end of the stream
         // counts as a failure.
         fakes::stream_lines(c, {data(R"({"candidates":[{"content":{"parts":[{"text":"g"}]}}]})")}, "text/event-stream");
       },
       "engine http error: stream ended before completion", {"g"}},
      {"gemini null parts", agent::ByokService::Gemini,
       [](const Request&, Conn& c) {
         fakes::stream_lines(c, {data(R"({"candidates":[{"content":{"parts":null}}]})")}, "text/event-stream");
       },
       "engine response parse error: ", {}},
      {"redirect", agent::ByokService::Anthropic,
       [](const Request&, Conn& c) {
         c.write("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.2:9/steal\r\nContent-Length: 0\r\n\r\n");
       },
       "engine http error: redirect not followed", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Server s;
    // The wildcard lets one handler serve both services, whose paths differ.
    s.route("POST", "*", c.h);
    auto r = run_call(s.url(), c.svc);
    EXPECT_EQ(r.texts, c.texts);
    EXPECT_FALSE(r.done);
    // A failed call must yield its error once, with no result before or after it.
    EXPECT_EQ(r.finals, 1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind(c.error_start, 0), 0u) << *r.error;
  }
}

TEST(CloudBackends, StopsWhenTheHandlerIsGone) {
  // The service would stream for minutes and stops only when the client hangs
  // up. Once nobody listens the call must hang up: the service itself checks
  // that its connection closed within 2 s of the receiver going, and ends the
  // stream otherwise. The call gives its permit back either way.
  fakes::Server s;
  // Written by one thread and read by another, hence atomic: the test sets the first flag, the
  // service's handler the second.
  std::atomic<bool> receiver_gone{false}, closed_in_time{false};
  s.route("POST", "/v1/messages", [&](const Request&, Conn& c) {
    using Clock = std::chrono::steady_clock;
    c.begin_chunked(200, "text/event-stream");
    // Upper bound on the stream, so the handler ends even if the flag is never raised.
    const auto end = Clock::now() + std::chrono::minutes(3);
    std::optional<Clock::time_point> gone_at;
    while (Clock::now() < end) {
      // A failed write is how the service notices that the client has hung up.
      if (!c.chunk(data(R"({"type":"ping"})") + "\n") ||
          !c.chunk(data(R"({"type":"content_block_delta","delta":{"text":"t"}})") + "\n")) {
        closed_in_time = true;
        return;
      }
      // The two seconds are counted from when this loop first sees the flag, so the handler needs
      // no time stamp from the test's thread.
      if (receiver_gone && !gone_at) gone_at = Clock::now();
      if (gone_at && Clock::now() - *gone_at > std::chrono::seconds(2)) break;
      c.pause_ms(2);
    }
    c.end_chunked();
  });
  auto lim = agent::GenerationLimit::create(1);
  auto [tx, rx] = agent::make_worker_channel();
  auto call = make_call(s.url(), agent::ByokService::Anthropic, lim, std::move(tx));
  // Far longer than the two seconds allowed, so the stream time-out cannot be what closes the
  // connection.
  call.http.stream_timeout = std::chrono::milliseconds(60'000);
  std::thread t(agent::byok_cloud_call, std::move(call));
  // Waiting for a first text makes sure that the stream is running before the receiver goes away.
  auto first = rx.recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<agent::WorkerText>(*first));
  // Raised just before the receiver is destroyed, so the service cannot miss the moment. Moving rx
  // into a local of the inner block destroys it at the closing brace.
  receiver_gone = true;
  { auto gone = std::move(rx); }  // the handler stops listening
  t.join();
  EXPECT_EQ(lim->available(), 1u);
  // The join covers the client side alone. The service learns of the hang-up at its next write, so
  // it is stopped before its flag is read.
  s.stop();
  EXPECT_TRUE(closed_in_time.load()) << "the service was still streaming 2 s after the receiver went";
}

// ------------------------------------------------------------ embeddings ----

TEST(Embeddings, CallAndReply) {
  fakes::Server s;
  // The entries arrive in the order 2, 0, 1, so the vectors must be placed by their index field.
  // An empty vector is kept, and three vectors for one input are not an error.
  s.route("POST", "/v1/embeddings", [](const Request&, Conn& c) {
    c.respond(200, "application/json",
              R"({"object":"list","data":[{"embedding":[2],"index":2},{"embedding":[0.5,1],"index":0},{"embedding":[],"index":1}],)"
              R"("model":"e","usage":{"prompt_tokens":7,"total_tokens":7}})");
  });
  // The base address may be given with or without "/v1" and a closing slash; the four forms must
  // lead to the same target.
  for (const char* suffix : {"", "/", "/v1", "/v1/"}) {
    agent::EmbeddingsJob job;
    job.base_url = s.url() + suffix;
    job.api_key = "k";
    job.model = "e";
    job.input = {"only"};
    auto r = agent::embeddings_call(job);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->vectors.size(), 3u);
    EXPECT_EQ(r->vectors[0], (std::vector<float>{0.5f, 1.0f}));
    EXPECT_TRUE(r->vectors[1].empty());
    EXPECT_EQ(r->vectors[2], std::vector<float>{2.0f});
    EXPECT_EQ(r->prompt_tokens, 7u);
  }
  for (const auto& req : s.requests()) {
    EXPECT_EQ(req.target, "/v1/embeddings");
    EXPECT_EQ(req.body, R"({"input":["only"],"model":"e"})");
    EXPECT_EQ(req.headers.at("authorization"), "Bearer k");
  }
}

// The key is for the service named, never for wherever it redirects: the
// redirect is an error and its target hears nothing.
TEST(Embeddings, RedirectToAnotherOriginIsNotFollowed) {
  fakes::Server elsewhere;
  // Would answer with a valid embedding, so following the redirect would make the call succeed and
  // fail the check below.
  elsewhere.route("POST", "*", [](const Request&, Conn& c) {
    c.respond(200, "application/json", R"({"data":[{"embedding":[1]}]})");
  });
  fakes::Server s;
  const std::string redirect = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url() +
                               "/v1/embeddings\r\nContent-Length: 0\r\n\r\n";
  s.route("POST", "/v1/embeddings", [&](const Request&, Conn& c) { c.write(redirect); });
  agent::EmbeddingsJob job;
  job.base_url = s.url();
  job.api_key = "sk-embed";
  job.model = "e";
  job.input = {"x"};
  auto r = agent::embeddings_call(job);
  EXPECT_FALSE(r) << "the redirect was followed";
  // The error may be read just when there is one, and the check above does not end the test.
  if (!r) {
    EXPECT_EQ(r.error().to_string().rfind("engine http error: redirect not followed", 0), 0u) << r.error().to_string();
  }
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].headers.at("authorization"), "Bearer sk-embed");
  // Stopped before counting, so that the count is taken once the server has finished.
  elsewhere.stop();
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST(Embeddings, Failures) {
  struct Case {
    const char* body;
    int status;
    const char* error_start;
  } cases[] = {
      {R"({"error":{"message":"bad key"},"data":[]})", 200, R"(engine http error: embeddings: {"message":"bad key"})"},
      {"", 200, "engine response parse error: "},
      {R"({"data":[{"embedding":["x"]}]})", 200, "engine response parse error: "},
      {R"({"data":null})", 200, "engine response parse error: "},
      {"{}", 500, "engine http error: HTTP status 500"},
  };
  for (const auto& c : cases) {
    fakes::Server s;
    s.route("POST", "/v1/embeddings",
            [&](const Request&, Conn& conn) { conn.respond(c.status, "application/json", c.body); });
    agent::EmbeddingsJob job;
    job.base_url = s.url();
    auto r = agent::embeddings_call(job);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().to_string().rfind(c.error_start, 0), 0u) << r.error().to_string();
  }
  fakes::Server order;
  // Without index fields the vectors keep the order of arrival, and without a usage section the
  // token count is 0.
  order.route("POST", "/v1/embeddings", [](const Request&, Conn& conn) {
    conn.respond(200, "application/json", R"({"data":[{"embedding":[1]},{"embedding":[2]}]})");
  });
  agent::EmbeddingsJob job;
  job.base_url = order.url();
  auto r = agent::embeddings_call(job);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vectors, (std::vector<std::vector<float>>{{1.0f}, {2.0f}}));
  EXPECT_EQ(r->prompt_tokens, 0u);
}

}  // namespace
