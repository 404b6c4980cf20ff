// Inbound requests through the provider loop, as a remote peer sends them:
// raw payloads of every kind, each answered exactly once in its kind's reply
// form; the stream open's 6-byte acknowledgement and the polls; the reply-to
// binding; buffered serves and fetches; overload; engines that die, stall or
// send garbage; and a served request whose receipt ends in the ledger.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "agent/src/adapters/ollama.hpp"
#include "agent/src/provider/jobs.hpp"
#include "agent/tests/fakes/client.hpp"
#include "agent/tests/fakes/fake_http.hpp"
#include "agent/tests/fakes/log_capture.hpp"
#include "agent/tests/fakes/provider_rig.hpp"
#include "agent/tests/fakes/receipts.hpp"
#include "protocol/tests/store_test_util.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

using fakes::LoopRig;
using serve::ServeChunk;

const base::Bytes kAck{0xF1, 0, 0, 0, 0, 0};

std::string error_text(const base::Bytes& body) {
  auto chunks = serve::decode_serve_response(body);
  if (!chunks || chunks->size() != 1 || !std::holds_alternative<serve::ErrorChunk>(chunks->front())) return "<no error>";
  return std::get<serve::ErrorChunk>(chunks->front()).text;
}

// The error text of a final stream reply (F1, index 1, done 1, one Error frame).
std::string final_error(const base::Bytes& reply) {
  auto r = serve::decode_stream_frame(reply);
  if (!r) return "<undecodable>";
  const auto* c = std::get_if<serve::StreamChunks>(&*r);
  if (c == nullptr || c->next_index != 1 || !c->done) return "<not a final reply>";
  return error_text(c->body);
}

ChatOutcome outcome(std::uint64_t tokens) {
  ChatOutcome o;
  o.output_tokens = tokens;
  o.metrics.eval_count = tokens;
  o.metrics.eval_duration_ns = 1'000'000'000;
  return o;
}

TEST(ProviderDispatch, RawPayloadsAreEachAnsweredOnceInTheirKindsForm) {
  LoopRig rig;
  rig.start();
  const std::string unsupported = "unsupported method";
  struct Case {
    std::string what;
    base::Bytes payload;
    std::function<void(const base::Bytes&)> check;
  };
  auto is = [](base::Bytes want) { return [want](const base::Bytes& got) { EXPECT_EQ(got, want); }; };
  auto error_is = [](std::string text) {
    return [text](const base::Bytes& got) { EXPECT_EQ(error_text(got), text); };
  };
  auto starts = [](std::string prefix, bool stream) {
    return [prefix, stream](const base::Bytes& got) {
      const std::string text = stream ? final_error(got) : error_text(got);
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    };
  };
  const serve::Nonce n{};
  auto sized = [](std::uint8_t kind, std::size_t len) {
    base::Bytes p(len, 0);
    p[0] = kind;
    return p;
  };
  const std::vector<Case> cases{
      {"empty", {}, error_is(unsupported)},
      {"kind 0x42", {0x42, 1, 2, 3}, error_is(unsupported)},
      {"kind 0xFF alone", {0xFF}, error_is(unsupported)},
      {"0x10 not JSON", {0x10, '{'}, starts("bad serve request: ", false)},
      {"0x13 not JSON", {0x13, 'x'}, starts("bad serve request: ", true)},
      {"0x13 alone", {0x13}, starts("bad serve request: ", true)},
      {"0x11 of 16 bytes", sized(0x11, 16), is({0x03})},
      {"0x11 of 18 bytes", sized(0x11, 18), is({0x03})},
      {"0x11 unknown nonce", serve::encode_fetch_request(n), is({0x03})},
      {"0x14 of 20 bytes", sized(0x14, 20), is({0xF2})},
      {"0x14 of 22 bytes", sized(0x14, 22), is({0xF2})},
      {"0x14 unknown nonce", serve::encode_stream_poll(n, 0), is({0xF2})},
      {"0x12 truncated", sized(0x12, 100), is(base::to_bytes("\x01receipt request truncated"))},
      {"0x15 without swarms", {0x15, '{', '}'},
       is(base::to_bytes(R"J({"Refused":"this provider is not a swarm owner (no rig control)"})J"))},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(rig.node.push(rig.consumer(), c.payload));
    const auto reply = rig.node.wait_reply(ids.back());
    ASSERT_TRUE(reply.has_value()) << c.what;
    SCOPED_TRACE(c.what);
    c.check(*reply);
  }
  rig.finish();  // every job has run: nothing more can arrive
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(rig.node.replies_for(ids[i]), 1u) << cases[i].what;
  EXPECT_TRUE(rig.engine->seen().empty());
}

TEST(ProviderDispatch, StreamOpenAcknowledgesThenPollsCollectTheAnswer) {
  LoopRig rig;
  rig.engine->pieces = {"Hel", "", "lo"};
  rig.engine->end = outcome(3);
  rig.start();
  const auto req = fakes::serve_request(rig.consumer(), "m", 5);
  const auto id = rig.node.push(rig.consumer(), fakes::serve_payload(0x13, req));
  EXPECT_EQ(rig.node.wait_reply(id), kAck);
  const auto got = fakes::poll_to_end(rig.node, rig.consumer(), req.nonce);
  ASSERT_TRUE(got.done);
  ASSERT_EQ(got.chunks.size(), 4u);
  EXPECT_EQ(std::get<serve::TextChunk>(got.chunks[0]).text, "Hel");
  EXPECT_EQ(std::get<serve::TextChunk>(got.chunks[2]).text, "lo");
  EXPECT_EQ(std::get<serve::DoneChunk>(got.chunks[3]).tokens, 3u);
  // Polls of another peer are refused; the serve left its commitment.
  EXPECT_EQ(rig.node.exchange(rig.other(), serve::encode_stream_poll(req.nonce, 0)), base::Bytes{0xF3});
  EXPECT_EQ(rig.ctx->commitments.lock()->at(req.nonce).tokens, 3u);
  rig.finish();
  EXPECT_EQ(rig.node.replies_for(id), 1u);  // the ack is the open's only reply
  const auto snap = rig.ctx->metrics->metrics_snapshot();
  EXPECT_EQ(snap.requests_served, 1u);
  EXPECT_DOUBLE_EQ(snap.per_model.at("m").avg_native_tps, 3.0);
}

TEST(ProviderDispatch, ReplyToMustBeTheSender) {
  fakes::LogCapture log("velthorne_agent::provider");
  ::unsetenv("VELTHORNE_DISABLE_REPLYTO_BIND");
  LoopRig rig;
  rig.engine->end = outcome(1);
  rig.start();
  // A peer asking for the answer to go to someone else.
  auto foreign = fakes::serve_request(rig.other(), "m", 6);
  EXPECT_EQ(final_error(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x13, foreign))),
            "reply_to must equal the authenticated sender");
  EXPECT_TRUE(log.contains("serve_stream: reply_to does not match the authenticated sender — rejecting"));
  EXPECT_TRUE(log.contains(rig.other()));
  EXPECT_FALSE(rig.ctx->streams.contains(foreign.nonce));
  foreign.nonce.fill(7);
  EXPECT_EQ(error_text(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x10, foreign))),
            "reply_to must equal the authenticated sender");
  EXPECT_TRUE(rig.engine->seen().empty());

  ::setenv("VELTHORNE_DISABLE_REPLYTO_BIND", "1", 1);
  EXPECT_EQ(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x13, foreign)), kAck);
  ::unsetenv("VELTHORNE_DISABLE_REPLYTO_BIND");
}

TEST(ProviderDispatch, BufferedServeIsKeptForFetches) {
  LoopRig rig;
  fakes::Gate gate;
  rig.engine->script = [&](const EngineRequest&, const OnChunk& on_chunk) -> EngineResult<ChatOutcome> {
    gate.wait();
    on_chunk("answer");
    return outcome(2);
  };
  rig.start();
  const auto req = fakes::serve_request(rig.consumer(), "m", 8);
  const auto id = rig.node.push(rig.consumer(), fakes::serve_payload(0x10, req));
  ASSERT_TRUE(gate.held(1));
  const auto fetch = serve::encode_fetch_request(req.nonce);
  EXPECT_EQ(rig.node.exchange(rig.consumer(), fetch), base::Bytes{0x02});  // pending
  EXPECT_EQ(rig.node.exchange(rig.other(), fetch), base::Bytes{0x04});     // not the owner's
  gate.open();
  const auto body = rig.node.wait_reply(id);
  ASSERT_TRUE(body.has_value());
  auto chunks = serve::decode_serve_response(*body);
  ASSERT_TRUE(chunks && chunks->size() == 2);
  EXPECT_EQ(std::get<serve::TextChunk>((*chunks)[0]).text, "answer");
  base::Bytes ready{0x01};
  ready.insert(ready.end(), body->begin(), body->end());
  EXPECT_EQ(rig.node.exchange(rig.consumer(), fetch), ready);
}

TEST(ProviderDispatch, FullPoolIsAnsweredOverloadedByTheLoop) {
  LoopRig rig;
  fakes::Gate gate;
  rig.engine->script = [&](const EngineRequest&, const OnChunk&) -> EngineResult<ChatOutcome> {
    gate.wait();
    return outcome(1);
  };
  rig.start(1);  // one worker, a queue of 8
  std::vector<std::string> held;
  held.push_back(rig.node.push(rig.consumer(), fakes::serve_payload(0x10, fakes::serve_request(rig.consumer(), "m", 100))));
  ASSERT_TRUE(gate.held(1));
  for (std::uint8_t i = 0; i < 8; ++i) {
    held.push_back(rig.node.push(rig.consumer(), fakes::serve_payload(0x10, fakes::serve_request(rig.consumer(), "m", i))));
  }
  const auto stream = rig.node.push(rig.consumer(), fakes::serve_payload(0x13, fakes::serve_request(rig.consumer(), "m", 50)));
  const auto buffered = rig.node.push(rig.consumer(), fakes::serve_payload(0x10, fakes::serve_request(rig.consumer(), "m", 51)));
  const auto poll = rig.node.push(rig.consumer(), serve::encode_stream_poll(serve::Nonce{}, 0));
  EXPECT_EQ(rig.node.wait_reply(stream), base::Bytes{0xF4});
  const auto over = rig.node.wait_reply(buffered);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->size(), 31u);
  EXPECT_EQ(error_text(*over), "provider overloaded, retry");
  // A poll waits for no worker: answered at once (its nonce is unknown).
  EXPECT_EQ(rig.node.wait_reply(poll), base::Bytes{0xF2});
  gate.open();
  for (const auto& id : held) {
    const auto r = rig.node.wait_reply(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<serve::DoneChunk>(serve::decode_serve_response(*r)->back()));
  }
  rig.finish();
  for (const auto& id : held) EXPECT_EQ(rig.node.replies_for(id), 1u);
  EXPECT_EQ(rig.node.replies_for(stream), 1u);
}

// Both pools full: each kind that waits for a worker is turned away in its
// own reply form, and polls and fetches are still answered on the spot.
TEST(ProviderDispatch, AFullLaneRefusesEachKindInItsOwnForm) {
  LoopRig rig;  // its loop is not started: the test submits itself
  fakes::Gate gate;
  auto generation = workpool::WorkPool::create(1, 1);
  auto control = workpool::WorkPool::create(1, 1);
  ASSERT_TRUE(generation && control);
  // Each pool: one job running (held at the gate), then one waiting.
  int running = 0;
  for (workpool::WorkPool* pool : {generation->get(), control->get()}) {
    workpool::PoolJob hold([&gate] { gate.wait(); });
    ASSERT_TRUE(pool->try_submit(hold));
    ASSERT_TRUE(gate.held(++running));
    workpool::PoolJob wait([] {});
    ASSERT_TRUE(pool->try_submit(wait));
  }
  const base::Bytes overloaded_body = serve::error_body("provider overloaded, retry");
  base::Bytes receipt(163, 0);
  receipt[0] = 0x12;
  const struct {
    std::string what;
    base::Bytes payload;
    base::Bytes reply;
  } cases[] = {
      {"stream open", fakes::serve_payload(0x13, fakes::serve_request(rig.consumer(), "m", 1)), {0xF4}},
      {"buffered serve", fakes::serve_payload(0x10, fakes::serve_request(rig.consumer(), "m", 2)), overloaded_body},
      {"receipt", receipt, base::to_bytes("\x01provider overloaded, retry")},
      {"remote scope", {0x15, '{', '}'}, base::to_bytes(R"J({"Refused":"provider overloaded, retry"})J")},
      {"unknown kind", {0x42}, overloaded_body},
      {"empty", {}, overloaded_body},
      {"poll, on the spot", serve::encode_stream_poll(serve::Nonce{}, 0), {0xF2}},
      {"fetch, on the spot", serve::encode_fetch_request(serve::Nonce{}), {0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "r-" + c.what;
    submit_inbound(**generation, **control, rig.ctx, network::InboundProxyRequest{id, rig.consumer(), c.payload}, 1);
    EXPECT_EQ(rig.node.wait_reply(id), c.reply);
  }
  gate.open();
  EXPECT_TRUE(rig.engine->seen().empty());
}

// Receipts run on a control lane of their own: with every generation worker
// held by a long answer and the generation queue full, a receipt is still
// co-signed at once.
TEST(ProviderDispatch, AReceiptIsAnsweredWhileGenerationsFillThePool) {
  LoopRig rig;
  fakes::Gate gate;
  rig.engine->script = [&](const EngineRequest& r, const OnChunk& on_chunk) -> EngineResult<ChatOutcome> {
    if (r.model == "long") gate.wait();
    on_chunk("a");
    return outcome(3);
  };
  rig.start(2);  // two generation workers, a queue of 8
  const auto served = fakes::serve_request(rig.consumer(), "m", 60);
  ASSERT_EQ(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x13, served)), kAck);
  ASSERT_TRUE(fakes::poll_to_end(rig.node, rig.consumer(), served.nonce).done);

  std::vector<std::string> generations;
  for (std::uint8_t i = 0; i < 2; ++i) {
    generations.push_back(
        rig.node.push(rig.consumer(), fakes::serve_payload(0x10, fakes::serve_request(rig.consumer(), "long", 70 + i))));
  }
  ASSERT_TRUE(gate.held(2));
  for (std::uint8_t i = 0; i < 8; ++i) {
    generations.push_back(
        rig.node.push(rig.consumer(), fakes::serve_payload(0x10, fakes::serve_request(rig.consumer(), "long", 80 + i))));
  }
  // The generation lane is full: one more is turned away.
  const auto refused = rig.node.push(rig.consumer(), fakes::serve_payload(0x10, fakes::serve_request(rig.consumer(), "long", 90)));
  const auto over = rig.node.wait_reply(refused);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(error_text(*over), "provider overloaded, retry");

  fakes::ReceiptFields f{fakes::key_of(*rig.provider_id), "m", 3, served.nonce, now_unix_ms()};
  const auto receipt = rig.node.push(rig.consumer(), fakes::receipt_payload(*rig.consumer_id, f));
  const auto reply = rig.node.wait_reply(receipt, std::chrono::seconds(5));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 65u) << std::string(reply->begin(), reply->end());
  EXPECT_EQ((*reply)[0], 0x00);
  EXPECT_EQ(rig.node.replies_for(generations.back()), 0u);  // the generations were still held
  gate.open();
  rig.finish();
}

// A stream open that got a worker only after its consumer had given it up
// is turned away unrun.
TEST(ProviderDispatch, AStreamOpenThatWaitedTooLongForAWorkerIsShed) {
  LoopRig rig;
  auto offset = std::make_shared<std::atomic<std::uint64_t>>(0);
  rig.ctx->clock = [offset] { return now_unix_ms() + offset->load(); };
  fakes::Gate gate;
  rig.engine->script = [&](const EngineRequest& r, const OnChunk&) -> EngineResult<ChatOutcome> {
    if (r.model == "hold") gate.wait();
    return outcome(1);
  };
  rig.start(1);
  const auto held = rig.node.push(rig.consumer(), fakes::serve_payload(0x10, fakes::serve_request(rig.consumer(), "hold", 1)));
  ASSERT_TRUE(gate.held(1));
  const auto soon = fakes::serve_request(rig.consumer(), "m", 2);
  const auto late = fakes::serve_request(rig.consumer(), "m", 3);
  // A poll behind an open is answered once the loop has queued the open.
  auto queued = [&] { rig.node.exchange(rig.consumer(), serve::encode_stream_poll(serve::Nonce{}, 0)); };
  const auto soon_id = rig.node.push(rig.consumer(), fakes::serve_payload(0x13, soon));
  queued();
  offset->store(kStreamOpenMaxWaitMs - 1000);
  const auto late_id = rig.node.push(rig.consumer(), fakes::serve_payload(0x13, late));
  queued();
  offset->store(kStreamOpenMaxWaitMs + 1);  // `soon` has waited too long now, `late` not
  gate.open();
  ASSERT_TRUE(rig.node.wait_reply(held).has_value());
  EXPECT_EQ(rig.node.wait_reply(soon_id), base::Bytes{0xF4});
  EXPECT_EQ(rig.node.wait_reply(late_id), kAck);
  rig.finish();
  EXPECT_FALSE(rig.ctx->streams.contains(soon.nonce));
  EXPECT_EQ(rig.engine->seen().size(), 2u);  // "hold" and `late`
}

// A consumer whose room in the stream table is taken by answers it has not
// collected yet: a further open is turned away unrun, and the open answers
// keep their frames.
TEST(ProviderDispatch, StreamOpenBeyondTheOwnersRoomIsOverloadedAndRunsNothing) {
  LoopRig rig;
  int chats = 0;
  rig.engine->script = [&](const EngineRequest&, const OnChunk&) -> EngineResult<ChatOutcome> {
    ++chats;
    return outcome(1);
  };
  rig.start();
  const auto now = rig.ctx->now_ms();
  for (std::uint32_t i = 0; i < kMaxStreamsPerOwner; ++i) {
    ASSERT_TRUE(rig.ctx->streams.open(fakes::nonce_of(1000 + i), rig.consumer(), now));
  }
  rig.ctx->streams.append(fakes::nonce_of(1000), serve::encode_serve_frame(serve::TextChunk{"kept"}), now);
  const auto req = fakes::serve_request(rig.consumer(), "m", 5);
  const auto id = rig.node.push(rig.consumer(), fakes::serve_payload(0x13, req));
  EXPECT_EQ(rig.node.wait_reply(id), base::Bytes{0xF4});
  rig.finish();
  EXPECT_EQ(chats, 0);
  EXPECT_FALSE(rig.ctx->streams.contains(req.nonce));
  EXPECT_EQ(rig.ctx->commitments.lock()->count(req.nonce), 0u);
  EXPECT_TRUE(rig.ctx->streams.contains(fakes::nonce_of(1000)));
}

TEST(ProviderDispatch, EngineThatFaultsGivesTheGenerationFailedFrame) {
  LoopRig rig;
  rig.engine->script = [](const EngineRequest& r, const OnChunk& on_chunk) -> EngineResult<ChatOutcome> {
    on_chunk("partial");
    if (r.model == "throws") throw std::runtime_error("engine bug");
    return outcome(1);
  };
  rig.start();
  auto req = fakes::serve_request(rig.consumer(), "throws", 9);
  const auto body = rig.node.exchange(rig.consumer(), fakes::serve_payload(0x10, req));
  auto chunks = serve::decode_serve_response(body);
  ASSERT_TRUE(chunks && chunks->size() == 2);
  EXPECT_EQ(std::get<serve::ErrorChunk>((*chunks)[1]).text, "provider generation failed");
  EXPECT_EQ(rig.ctx->commitments.size(), 0u);

  req.nonce.fill(10);
  EXPECT_EQ(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x13, req)), kAck);
  const auto got = fakes::poll_to_end(rig.node, rig.consumer(), req.nonce);
  ASSERT_TRUE(got.done);
  ASSERT_EQ(got.chunks.size(), 2u);
  EXPECT_EQ(std::get<serve::ErrorChunk>(got.chunks[1]).text, "provider generation failed");
  EXPECT_EQ(rig.ctx->metrics->metrics_snapshot().serve_errors, 2u);
}

// A real Ollama adapter against a fake engine that misbehaves per model.
TEST(ProviderDispatch, EngineThatDiesStallsOrSendsGarbageEndsTheStreamWithAnError) {
  fakes::Server engine;
  const std::string first = R"({"message":{"content":"kept"}})";
  engine.route("POST", "/api/chat", [&](const fakes::Request& r, fakes::Conn& c) {
    const auto model = nlohmann::json::parse(r.body).at("model").get<std::string>();
    if (model == "dies") {
      fakes::stream_lines(c, {first}, "application/x-ndjson", false);
    } else if (model == "stalls") {
      fakes::stream_lines(c, {first}, "application/x-ndjson", false);
      c.stall();
    } else if (model == "garbage") {
      fakes::stream_lines(c, {first, "\x01\x02 not json"}, "application/x-ndjson");
    } else {
      fakes::stream_lines(c, {first, R"({"message":{"content":"!"},"done":true,"eval_count":2})"},
                          "application/x-ndjson");
    }
  });
  LoopRig rig(ProviderEngine(std::make_shared<OllamaAdapter>(engine.url(), fakes::test_client(std::chrono::milliseconds(700)))));
  rig.start(2);
  std::uint8_t tag = 20;
  for (const std::string model : {"dies", "stalls", "garbage", "fine"}) {
    SCOPED_TRACE(model);
    const auto req = fakes::serve_request(rig.consumer(), model, tag++);
    ASSERT_EQ(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x13, req)), kAck);
    const auto got = fakes::poll_to_end(rig.node, rig.consumer(), req.nonce);
    ASSERT_TRUE(got.done);
    ASSERT_GE(got.chunks.size(), 2u);
    EXPECT_EQ(std::get<serve::TextChunk>(got.chunks[0]).text, "kept");
    if (model == "fine") {
      EXPECT_EQ(std::get<serve::DoneChunk>(got.chunks.back()).tokens, 2u);
      continue;
    }
    for (const auto& ch : got.chunks) EXPECT_FALSE(std::holds_alternative<serve::DoneChunk>(ch));
    const auto* err = std::get_if<serve::ErrorChunk>(&got.chunks.back());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->text.rfind("engine ", 0), 0u) << err->text;
  }
  EXPECT_EQ(rig.ctx->commitments.size(), 1u);  // only the finished serve
  engine.stop();
}

// The frames of one engine read are appended together once the read is
// handled: they must reach a poll while the engine is still silent, not wait
// for its next read.
TEST(ProviderDispatch, PiecesOfOneReadReachThePollsBeforeTheEngineSendsMore) {
  fakes::Server engine;
  std::atomic<bool> polled{false}, gave_up{false};
  engine.route("POST", "/api/chat", [&](const fakes::Request&, fakes::Conn& c) {
    c.begin_chunked(200, "application/x-ndjson");
    c.chunk(R"({"message":{"content":"a"}})" "\n" R"({"message":{"content":"b"}})" "\n");
    for (int i = 0; i < 1000 && !polled; ++i) c.pause_ms(5);
    gave_up = !polled;
    c.chunk(R"({"message":{"content":""},"done":true,"eval_count":2})" "\n");
    c.end_chunked();
  });
  LoopRig rig(ProviderEngine(std::make_shared<OllamaAdapter>(engine.url(), fakes::test_client(std::chrono::seconds(10)))));
  rig.start(2);
  const auto req = fakes::serve_request(rig.consumer(), "m", 40);
  ASSERT_EQ(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x13, req)), kAck);
  std::vector<std::string> texts;
  std::uint32_t index = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (texts.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    auto reply = serve::decode_stream_frame(rig.node.exchange(rig.consumer(), serve::encode_stream_poll(req.nonce, index)));
    ASSERT_TRUE(reply);
    const auto* c = std::get_if<serve::StreamChunks>(&*reply);
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(c->done);  // the engine has not finished
    const auto chunks = serve::decode_serve_response(c->body);
    ASSERT_TRUE(chunks);
    for (const auto& ch : *chunks) texts.push_back(std::get<serve::TextChunk>(ch).text);
    index = c->next_index;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  polled = true;
  const auto rest = fakes::poll_to_end(rig.node, rig.consumer(), req.nonce);
  ASSERT_TRUE(rest.done);
  EXPECT_FALSE(gave_up);
  engine.stop();
}

TEST(ProviderDispatch, ServedRequestsReceiptEndsInTheLedger) {
  LoopRig rig;
  const std::string db = (rig.dir.path / "ledger.db").string();
  rig.ctx->store = *protocol::open_ledger_store(db);
  rig.engine->pieces = {"a", "b"};
  rig.engine->end = outcome(7);
  rig.start();
  const auto req = fakes::serve_request(rig.consumer(), "m", 30);
  ASSERT_EQ(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x13, req)), kAck);
  ASSERT_TRUE(fakes::poll_to_end(rig.node, rig.consumer(), req.nonce).done);

  fakes::ReceiptFields f{fakes::key_of(*rig.provider_id), "m", 7, req.nonce, now_unix_ms()};
  const auto reply = rig.node.exchange(rig.consumer(), fakes::receipt_payload(*rig.consumer_id, f));
  ASSERT_EQ(reply.size(), 65u);
  EXPECT_EQ(reply[0], 0x00);
  EXPECT_TRUE(rig.said("ledgered receipt (7 tokens)"));
  protocol::testing::RawDb raw(db);
  const auto rows = raw.rows("SELECT key, value FROM receipts");
  ASSERT_EQ(rows.size(), 1u);
  auto stored = protocol::receipt_decode(rows[0].second);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->tokens, 7u);
  EXPECT_TRUE(protocol::receipt_verify(*stored).has_value());  // both signatures
  EXPECT_TRUE(std::equal(reply.begin() + 1, reply.end(), stored->provider_sig.begin()));
}

// A consumer sends its receipt the moment it sees the end of an answer (the
// stream's Done, a fetch that finds the result ready): the serve's
// commitment must be there by then, however slowly the job goes on after the
// engine returned. Here every clock read of the job after the engine is slow.
TEST(ProviderDispatch, AnswerEndsOnlyAfterItsCommitmentIsRecorded) {
  for (const bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "stream" : "buffered");
    LoopRig rig;
    std::atomic<std::thread::id> slow_thread{};
    rig.engine->pieces = {"a"};
    rig.engine->end = outcome(4);
    rig.engine->during = [&] { slow_thread = std::this_thread::get_id(); };
    rig.ctx->clock = [&] {
      if (slow_thread.load() == std::this_thread::get_id()) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return now_unix_ms();
    };
    rig.start();
    const auto req = fakes::serve_request(rig.consumer(), "m", stream ? 40 : 41);
    if (stream) {
      ASSERT_EQ(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x13, req)), kAck);
      ASSERT_TRUE(fakes::poll_to_end(rig.node, rig.consumer(), req.nonce).done);
    } else {
      rig.node.push(rig.consumer(), fakes::serve_payload(0x10, req));
      const auto fetch = serve::encode_fetch_request(req.nonce);
      base::Bytes got;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((got.empty() || got[0] != 0x01) && std::chrono::steady_clock::now() < deadline) {
        got = rig.node.exchange(rig.consumer(), fetch);
      }
      ASSERT_FALSE(got.empty());
      ASSERT_EQ(got[0], 0x01);  // ready
    }
    slow_thread = std::thread::id{};
    fakes::ReceiptFields f{fakes::key_of(*rig.provider_id), "m", 4, req.nonce, now_unix_ms()};
    const auto reply = rig.node.exchange(rig.consumer(), fakes::receipt_payload(*rig.consumer_id, f));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 0x00) << std::string(reply.begin() + 1, reply.end());
  }
}

// Between requests the loop re-announces on a network change and on the
// period; a failed pass is reported and still restarts the period.
TEST(ProviderLoop, ReannouncesOnNetworkChangeAndPeriod) {
  LoopRig rig;
  rig.engine->set_models({fakes::model("m")});
  rig.start(2, 3600);
  // A generation raised before the loop read its own would not be a change.
  ASSERT_TRUE(rig.wait_running());
  EXPECT_TRUE(rig.node.announces().empty());  // the hour-long period is not due
  rig.node.handle().network_generation->store(7);
  ASSERT_TRUE(rig.node.wait_announces(1, std::chrono::seconds(3)));
  EXPECT_TRUE(rig.wait_said("re-announced 1 model(s)"));
  EXPECT_TRUE(rig.said("network change (generation 7) — re-announcing"));
  rig.finish();
  EXPECT_EQ(rig.node.announces().size(), 1u);  // once per change, not every pass

  // Period 0: every idle pass announces, and a failed pass is retried on the
  // next one.
  LoopRig failing;
  failing.engine->fail_listing(EngineError::http("ollama: connection refused"));
  failing.start(2, 0);
  EXPECT_TRUE(failing.wait_said("re-announce failed: engine http error: ollama: connection refused", 2));
  failing.finish();
}

// An engine whose model listing takes `delay`.
struct SlowListing : fakes::ScriptedEngine {
  std::chrono::milliseconds delay{0};
  mutable std::atomic<int> listings{0};
  EngineResult<std::vector<EngineModel>> list_models() const override {
    ++listings;
    std::this_thread::sleep_for(delay);
    return ScriptedEngine::list_models();
  }
};

// The re-announce lists the engine, which may be slow; the polls of a
// running stream are answered meanwhile. The largest gap between two poll
// replies with a 3 s listing every second stays that of the same run with a
// listing that takes no time.
TEST(ProviderLoop, ASlowEngineListingNeverHoldsUpPolls) {
  auto largest_gap = [](std::chrono::milliseconds listing) {
    auto engine = std::make_shared<SlowListing>();
    engine->delay = listing;
    engine->set_models({fakes::model("m")});
    engine->script = [](const EngineRequest&, const OnChunk& on_chunk) -> EngineResult<ChatOutcome> {
      for (int i = 0; i < 100; ++i) {  // a piece every 50 ms for 5 s
        on_chunk("x");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return outcome(100);
    };
    LoopRig rig{ProviderEngine(engine)};
    rig.start(2, 1);  // re-announce every second
    const auto req = fakes::serve_request(rig.consumer(), "m", 1);
    EXPECT_EQ(rig.node.exchange(rig.consumer(), fakes::serve_payload(0x13, req)), kAck);
    std::chrono::steady_clock::duration largest{0};
    auto last = std::chrono::steady_clock::now();
    std::uint32_t index = 0;
    bool done = false;
    while (!done) {
      const auto reply = serve::decode_stream_frame(rig.node.exchange(rig.consumer(), serve::encode_stream_poll(req.nonce, index)));
      const auto now = std::chrono::steady_clock::now();
      largest = std::max(largest, now - last);
      last = now;
      if (!reply || !std::holds_alternative<serve::StreamChunks>(*reply)) {
        ADD_FAILURE() << "the stream ended without its answer";
        break;
      }
      const auto& chunks = std::get<serve::StreamChunks>(*reply);
      index = chunks.next_index;
      done = chunks.done;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(engine->listings.load(), 1) << "no re-announce ran while the stream did";
    rig.finish();
    return largest;
  };
  const auto quick = largest_gap(std::chrono::milliseconds(0));
  const auto slow = largest_gap(std::chrono::milliseconds(3000));
  EXPECT_LT(slow, 10 * quick) << "largest gap " << std::chrono::duration_cast<std::chrono::milliseconds>(slow).count()
                              << " ms with the slow listing, "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(quick).count() << " ms without";
}

}  // namespace
}  // namespace agent::provider
