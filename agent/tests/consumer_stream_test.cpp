// Streamed attempts against scripted providers: what the client sees and how
// the attempt ends for each way a provider can behave on the stream.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "agent/src/consumer/attempt.hpp"
#include "agent/src/consumer/pacing.hpp"
#include "agent/src/ratelimit/rate_limiter.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"
#include "agent/tests/fakes/log_capture.hpp"

namespace VELTHORNE_UNITY_ID {

using fakes::Action;
using fakes::chunks_reply;
using fakes::done_frame;
using fakes::Fail;
using fakes::Reply;
using fakes::text_frame;
using namespace std::chrono_literals;

// Drives streamed consumer requests against scripted peers and checks the text, the final result
// and the requests sent on the wire. The largest test runs a table in which each row scripts the
// first provider and states how the request must end; the others look at wire contents, tool
// calls, the buffered fallback, frame collection and poll pacing. A stream starts with an open,
// then polls carry a cursor, and each reply names the index after its last frame, so its first
// frame sits at that index minus the number of frames carried. The acknowledgement below carries
// index 0 and no frames, which leaves the cursor at 0 and makes the client poll.
const Action kAck = Reply{chunks_reply(0, false, {})};

// Expected errors are built through the same display function the client's errors go through, so a
// change to the prefix wording does not break the table. It is applied twice where one error is
// quoted inside another.
std::string http(const std::string& text) { return agent::EngineError::http(text).to_string(); }

// Rows are filled by position, and the three flags in the middle are all bool, so a swapped pair
// compiles without complaint. A new field belongs after the existing ones, with a default, so that
// the shorter rows keep their meaning.
struct Case {
  const char* name;
  fakes::PeerScript first;           // the provider tried first
  std::string text;                  // what the client must have seen, in order
  std::optional<std::string> error;  // the final error's display text; nothing: success
  bool second_tried = false;         // the next provider was asked
  bool retried = false;              // the whole request ran again after a fresh discovery
  bool alone = false;                // the first provider is the only one
  // Runs on the quick timings before the rig is built, so a row changes only the limits it is
  // about and keeps the rest.
  std::function<void(agent::consumer::ConsumerTimings&)> timings = {};
};

// The rows pin down one rule about failures. While the client has seen no text, a failed attempt
// may be replaced, by the next provider if there is one or by a second run after fresh discovery
// if the first was alone. Once text has been shown the request ends with the error, even though
// another provider is available, because a new answer would be appended to half of the old one.
std::vector<Case> cases() {
  std::vector<Case> out;
  {
    fakes::ModelProvider p({text_frame("Hel"), text_frame("lo"), done_frame(2)});
    p.produce_on_poll(1);
    out.push_back({"streams piece by piece", p.script(), "Hello", std::nullopt});
  }
  // Index 2 with two frames and the end flag set means the open reply is the whole answer. The
  // poll script fails on purpose: a client that polled anyway would not end this cleanly.
  out.push_back({"open reply already holds the end",
                 fakes::stream_peer(Reply{chunks_reply(2, true, {text_frame("all"), done_frame(1)})},
                                    [](std::uint32_t, int) -> Action { return Fail{"no poll expected"}; }),
                 "all", std::nullopt});
  {
    fakes::ModelProvider p({text_frame("never")});
    p.produce_up_to(0);
    out.push_back({"stall before any text, then the fresh lookup stalls too", p.script(), "",
                   http("stream stalled (no progress before deadline)"), false, true, true});
  }
  {
    fakes::ModelProvider p({text_frame("a"), text_frame("b"), done_frame(2)});
    p.produce_up_to(1);
    // Same stall as in the row above, but "a" has already reached the client. The second provider
    // is available here and must stay unasked.
    out.push_back({"stall after text ends the request", p.script(), "a",
                   http("stream stalled (no progress before deadline)")});
  }
  out.push_back({"a replayed reply shows nothing twice",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t cursor, int nth) -> Action {
                                      // The first poll has cursor 0 and the second has cursor 2,
                                      // yet both get frames 0 and 1. The second reply must
                                      // therefore add nothing. The third carries frames 0 to 3, of
                                      // which the client drops the first two and shows only "c"
                                      // before the Done frame.
                                      if (cursor == 0 || nth == 2) {
                                        return Reply{chunks_reply(2, false, {text_frame("a"), text_frame("b")})};
                                      }
                                      return Reply{chunks_reply(
                                          4, true, {text_frame("a"), text_frame("b"), text_frame("c"), done_frame(3)})};
                                    }),
                 "abc", std::nullopt});
  out.push_back({"frames missing before the reply fail it",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t, int) -> Action {
                                      // Index 3 with two frames puts "c" at frame 1, while the
                                      // cursor is still 0. Frame 0 is the gap the error names, and
                                      // "c" must not be shown, since text with a hole in it would
                                      // look like a complete answer.
                                      return Reply{chunks_reply(3, true, {text_frame("c"), done_frame(1)})};
                                    }),
                 "", agent::EngineError::parse("stream reply is missing frames 0 to 0").to_string(), false, true,
                 true});
  out.push_back({"overloaded at the open: the next provider answers",
                 fakes::stream_peer(Reply{agent::serve::encode_stream_frame(agent::serve::StreamOverloaded{})},
                                    [](std::uint32_t, int) -> Action { return Fail{"no poll expected"}; }),
                 "second", std::nullopt, true});
  // Each status has its own text, at the open and mid-stream.
  const auto status_reply = [](auto status) -> Action { return Reply{agent::serve::encode_stream_frame(status)}; };
  // The first poll delivers "par" and moves the cursor to 1, so every later poll gets the given
  // action. This places the failure after visible text, where neither another provider nor a
  // second run is allowed.
  const auto after_text = [](Action then) {
    return fakes::stream_peer(kAck, [then](std::uint32_t cursor, int) -> Action {
      if (cursor == 0) return Reply{chunks_reply(1, false, {text_frame("par")})};
      return then;
    });
  };
  const auto no_poll = [](std::uint32_t, int) -> Action { return Fail{"no poll expected"}; };
  out.push_back({"not found at the open",
                 fakes::stream_peer(status_reply(agent::serve::StreamNotFound{}), no_poll), "",
                 http("stream missing at open"), false, true, true});
  out.push_back({"forbidden at the open",
                 fakes::stream_peer(status_reply(agent::serve::StreamForbidden{}), no_poll), "",
                 http("stream open forbidden"), false, true, true});
  out.push_back({"forbidden mid-stream after text", after_text(status_reply(agent::serve::StreamForbidden{})), "par",
                 http("stream poll forbidden")});
  // A poll the provider had no room for is sent again; the stream goes on.
  out.push_back({"overloaded mid-stream, then the stream goes on",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t cursor, int nth) -> Action {
                                      if (cursor == 0) return Reply{chunks_reply(1, false, {text_frame("par")})};
                                      // The count of polls starts at 1 and the first one delivered
                                      // "par", so polls 2, 3 and 4 are refused and the fifth
                                      // brings the rest. The refusals must leave the cursor at 1,
                                      // because the last reply starts at frame 1.
                                      if (nth <= 4) return Reply{agent::serve::encode_stream_frame(agent::serve::StreamOverloaded{})};
                                      return Reply{chunks_reply(3, true, {text_frame("t"), done_frame(2)})};
                                    }),
                 "part", std::nullopt});
  // A provider that refuses every poll makes no progress: the stall window
  // ends the attempt (well before the total cap), in either refusal form.
  const auto refuses_polls = [](Action refusal) {
    return fakes::stream_peer(kAck, [refusal](std::uint32_t, int) { return refusal; });
  };
  // One second keeps the rows short, but it must stay above the stall limit of the quick timings.
  // The rows without a second provider prove the order through their error text, since reaching
  // the cap first would report the total time instead of a stall.
  const auto short_cap = [](agent::consumer::ConsumerTimings& t) { t.stream_max_total = 1s; };
  const Action overloaded_poll = Reply{agent::serve::encode_stream_frame(agent::serve::StreamOverloaded{})};
  const Action overloaded_body = Reply{agent::serve::error_body(agent::serve::kProviderOverloaded)};
  out.push_back({"refuses every poll (0xF4): the next provider answers", refuses_polls(overloaded_poll), "second",
                 std::nullopt, true, false, false, short_cap});
  out.push_back({"refuses every poll (0xF4), alone", refuses_polls(overloaded_poll), "",
                 http("stream stalled (no progress before deadline)"), false, true, true, short_cap});
  out.push_back({"refuses every poll (one-body refusal), alone", refuses_polls(overloaded_body), "",
                 http("stream stalled (no progress before deadline)"), false, true, true, short_cap});
  {
    const base::Bytes garbage{0x7E, 0x01};
    // The decoder is asked for its own message, so the row checks how that message is wrapped and
    // not its wording. If these bytes ever became decodable, the placeholder text would end up in
    // the expected error and the row would fail visibly.
    auto decoded = agent::serve::decode_stream_frame(garbage);
    const std::string why = decoded ? std::string("(decoded)") : decoded.error().message;
    out.push_back({"an undecodable poll reply after text", after_text(Reply{garbage}), "par",
                   agent::EngineError::parse("bad stream poll reply: " + agent::EngineError::parse(why).to_string())
                       .to_string()});
  }
  out.push_back({"not found mid-stream after text",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t cursor, int) -> Action {
                                      if (cursor == 0) return Reply{chunks_reply(1, false, {text_frame("par")})};
                                      return Reply{agent::serve::encode_stream_frame(agent::serve::StreamNotFound{})};
                                    }),
                 "par", http("stream result not found (provider restarted)")});
  // Here the retry budget runs out before the stall window does, and the reported error quotes the
  // last transport failure inside its own text.
  out.push_back({"dies after some text",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t cursor, int) -> Action {
                                      if (cursor == 0) return Reply{chunks_reply(1, false, {text_frame("par")})};
                                      return Fail{"connection reset by peer"};
                                    }),
                 "par", http("stream poll dropped past retry budget: " + http("connection reset by peer"))});
  out.push_back({"five lost polls, then the stream goes on",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t cursor, int nth) -> Action {
                                      if (cursor == 0) return Reply{chunks_reply(1, false, {text_frame("a")})};
                                      // Polls 2 to 6 are lost, which is five in a row, and the
                                      // budget must still allow the next one. That reply does not
                                      // set the end flag, so the Done frame alone has to finish
                                      // the stream.
                                      if (nth <= 6) return Fail{"timeout"};
                                      return Reply{chunks_reply(3, false, {text_frame("b"), done_frame(2)})};
                                    }),
                 "ab", std::nullopt});
  out.push_back({"lost polls use up the stall window first",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t cursor, int) -> Action {
                                      if (cursor == 0) return Reply{chunks_reply(1, false, {text_frame("a")})};
                                      return Fail{"timeout"};
                                    }),
                 "a", http("stream stalled (no progress before deadline)"), false, false, false,
                 [](agent::consumer::ConsumerTimings& t) {
                   // The row above shows that five lost polls are tolerated. With 10 ms between
                   // tries those would take about 50 ms, so a 30 ms window closes first and the
                   // error is the stall, not the spent retry budget.
                   t.stall_limit = 30ms;
                   t.poll_retry_pause = 10ms;
                 }});
  out.push_back({"a lower index is no progress and keeps the cursor",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t cursor, int nth) -> Action {
                                      if (cursor == 0) {
                                        return Reply{chunks_reply(2, false, {text_frame("a"), text_frame("b")})};
                                      }
                                      // The cursor is 2 when this reply names index 1. Following
                                      // it back to 1 would make the next reply, which starts at
                                      // frame 2, look as if frame 1 were missing. Keeping 2 lets
                                      // "c" follow directly.
                                      if (nth == 2) return Reply{chunks_reply(1, false, {})};
                                      return Reply{chunks_reply(4, true, {text_frame("c"), done_frame(3)})};
                                    }),
                 "abc", std::nullopt});
  // The end flag says no more frames will come, but without a Done or Error frame the client
  // cannot tell a finished answer from a cut one, so it must report an error although "x" was
  // delivered.
  out.push_back({"an end without a Done or Error frame",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t, int) -> Action {
                                      return Reply{chunks_reply(1, true, {text_frame("x")})};
                                    }),
                 "x", http("serve response ended without a Done/Error frame")});
  out.push_back({"an Error frame after text",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t, int) -> Action {
                                      return Reply{
                                          chunks_reply(2, true, {text_frame("x"), fakes::error_frame("ollama: boom")})};
                                    }),
                 "x", http("ollama: boom")});
  out.push_back({"the total cap ends a stream that never stalls",
                 fakes::stream_peer(kAck,
                                    [](std::uint32_t cursor, int) -> Action {
                                      // Every poll moves the index on by one, so the stall window
                                      // restarts each time and only the 40 ms cap can stop the
                                      // stream. How many dots arrive depends on timing, so the
                                      // row's text stays empty and the test checks it separately.
                                      return Reply{chunks_reply(cursor + 1, false, {text_frame(".")})};
                                    }),
                 "", http("stream exceeded max total time"), false, false, false,
                 [](agent::consumer::ConsumerTimings& t) { t.stream_max_total = 40ms; }});
  return out;
}

TEST(ConsumerStream, EachProviderBehaviourEndsAsItShould) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto t = fakes::quick_timings();
    if (c.timings) c.timings(t);
    fakes::ConsumerRig rig(t);
    // The second provider's text differs from what the first ones send, so a row that expects
    // "second" proves who answered.
    fakes::ModelProvider second({text_frame("second"), done_frame(1)});
    // Equal scores keep the discovery order: "a" is tried first.
    std::vector<network::ProviderCandidate> found{fakes::candidate("a")};
    // The peer "p2p-b" is scripted for every row, but the client learns of it only through
    // discovery. Leaving it out of the list is what makes the first provider the only one.
    if (!c.alone) found.push_back(fakes::candidate("b"));
    rig.net.discovery("m", found);
    rig.net.peer("p2p-a", c.first);
    rig.net.peer("p2p-b", second.script());
    auto seen = rig.run(rig.request());
    // This row is recognised by its name, so renaming it in the table without changing the string
    // here sends it to the exact comparison, where its empty text fails.
    if (std::string(c.name) == "the total cap ends a stream that never stalls") {
      // Some dots arrived before the cap; the text is only dots.
      EXPECT_EQ(seen.text().find_first_not_of('.'), std::string::npos);
      EXPECT_FALSE(seen.text().empty());
    } else {
      EXPECT_EQ(seen.text(), c.text);
    }
    if (c.error) {
      EXPECT_EQ(seen.error, c.error);
      EXPECT_FALSE(seen.done);
    } else {
      // The streamed part is evaluated only when the expectation fails, which is exactly when an
      // error is present, so the dereference never touches an empty optional.
      EXPECT_FALSE(seen.error) << *seen.error;
      EXPECT_TRUE(seen.done);
    }
    // A request has one final event, and nothing may follow it. An attempt abandoned for another
    // provider must not leave a late event behind either.
    EXPECT_EQ(seen.after_final, 0);
    EXPECT_EQ(!rig.net.requests("p2p-b").empty(), c.second_tried);
    // Forgetting the discovery result for the model is the visible trace of a second run: one call
    // when the request was run again, none when it ended or moved on to the next provider.
    EXPECT_EQ(rig.net.forget_calls("m"), c.retried ? 1 : 0);
  }
}

TEST(ConsumerStream, OpenAndPollsOnTheWire) {
  fakes::ConsumerRig rig;
  fakes::ModelProvider p({text_frame("a"), text_frame("b"), done_frame(2)});
  p.produce_on_poll(1);
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
  rig.net.peer("p2p-a", p.script());
  auto req = rig.request();
  req.max_tokens = 7;
  req.temperature = 0.5;
  req.tools = {nlohmann::json{{"type", "function"}}};
  auto seen = rig.run(std::move(req));
  ASSERT_TRUE(seen.done);
  const auto sent = rig.net.requests("p2p-a");
  // One open and three polls, as the provider hands out one frame per poll and has three. The
  // check must stop the test, since the lines below index into the list.
  ASSERT_GE(sent.size(), 4u);
  ASSERT_EQ(fakes::kind_of(sent[0]), 0x13);
  // The first byte is the request kind checked above; the JSON starts after it.
  auto open = agent::serve::serve_request_from_json(base::BytesView(sent[0]).subspan(1));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->reply_to, rig.state->node.libp2p_peer_id);
  EXPECT_EQ(open->model_ref, "m");
  EXPECT_EQ(open->max_tokens, 7u);
  EXPECT_EQ(open->temperature, 0.5);
  EXPECT_EQ(open->tools.size(), 1u);
  EXPECT_FALSE(open->credential);
  // Polls carry the nonce and the cursor, which only grows with the frames received.
  std::vector<std::uint32_t> cursors;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    auto poll = agent::serve::parse_stream_poll(sent[i]);
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->nonce, open->nonce);
    cursors.push_back(poll->index);
  }
  EXPECT_EQ(cursors, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(ConsumerStream, ToolCallsFromAnEarlierReplyReachTheSummary) {
  fakes::ConsumerRig rig;
  agent::ToolCall call;
  call.id = "c1";
  call.function = {"lookup", "{\"q\":1}"};
  // The tool call and the Done frame arrive in separate replies. The calls must be gathered across
  // the whole stream, because a client that looked only at the last reply would report none.
  fakes::ModelProvider p({fakes::tool_calls_frame({call}), done_frame(4)});
  p.produce_on_poll(1);
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
  rig.net.peer("p2p-a", p.script());
  auto seen = rig.run(rig.request());
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.done->tool_calls, std::vector<agent::ToolCall>{call});
  EXPECT_EQ(seen.done->completion_tokens, 4u);
}

TEST(ConsumerStream, AProviderThatCannotStreamIsServedBufferedFromThenOn) {
  // Both requests must share this rig: what was learned about the peer is kept in its state, and a
  // new rig would start with a streamed open again.
  fakes::ConsumerRig rig;
  fakes::LogCapture logs("velthorne_agent::consumer");
  // An older provider answers the open in the buffered form.
  auto buffered = [](base::BytesView payload) -> Action {
    if (fakes::kind_of(payload) == 0x10) return Reply{fakes::body_of({text_frame("buffered"), done_frame(1)})};
    return Reply{agent::serve::error_body(agent::serve::kUnsupportedMethod)};
  };
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
  rig.net.peer("p2p-a", buffered);
  auto first = rig.run(rig.request());
  auto second = rig.run(rig.request());
  EXPECT_EQ(first.text(), "buffered");
  EXPECT_EQ(second.text(), "buffered");
  EXPECT_TRUE(first.done && second.done);
  // The first request tries the streamed open (0x13), is told the method is unsupported and falls
  // back to the buffered form (0x10). The second goes straight to 0x10, so the refused open is
  // paid for once per peer.
  EXPECT_EQ(rig.net.kinds("p2p-a"), (std::vector<std::uint8_t>{0x13, 0x10, 0x10}));
  EXPECT_TRUE(rig.state->buffered_only.contains("p2p-a"));
}

TEST(ConsumerStream, CollectSkipsFramesAlreadyHeld) {
  const base::Bytes body = fakes::body_of({text_frame("a"), text_frame("b"), text_frame("c")});
  struct Row {
    std::uint32_t cursor, next;
    std::string text;
    bool ok;
  };
  // The body holds three frames, so the first one's index is next minus 3. With next 3 the frames
  // are 0, 1 and 2, and a cursor of 2 leaves only "c". With next 4 they start at 1, which a cursor
  // of 0 cannot join up with, so nothing is delivered.
  const Row rows[] = {
      {0, 3, "abc", true},   // the usual reply
      {2, 3, "c", true},     // the first two again
      {3, 3, "", true},      // all of it again
      {5, 3, "", true},      // an index below the cursor
      {0, 4, "", false},     // frame 0 missing
  };
  for (const auto& r : rows) {
    std::string got;
    std::vector<agent::ToolCall> calls;
    auto res = agent::consumer::collect_stream_chunks(body, r.cursor, r.next, calls,
                                                      [&](std::string_view t) { got.append(t); });
    EXPECT_EQ(res.has_value(), r.ok) << r.cursor << "/" << r.next;
    EXPECT_EQ(got, r.text) << r.cursor << "/" << r.next;
  }
  // A cursor moved on with nothing carried would skip frames 2 and 3.
  std::vector<agent::ToolCall> calls;
  auto skipped = agent::consumer::collect_stream_chunks({}, 2, 4, calls, [](std::string_view) {});
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().text, "stream reply is missing frames 2 to 3");
  EXPECT_TRUE(agent::consumer::collect_stream_chunks({}, 2, 2, calls, [](std::string_view) {}).has_value());
}

TEST(ConsumerStream, PacerReservesSlotsInsideTheBudget) {
  using Clock = agent::consumer::PollPacer::Clock;
  // Time is passed in rather than read by the pacer, so the whole schedule is checked without
  // sleeping and does not depend on the machine's speed.
  const auto t0 = Clock::now();
  agent::consumer::PollPacer pacer({10, 3});  // 10 a second, 3 at once
  struct Row {
    const char* peer;
    std::chrono::milliseconds at;
    std::chrono::milliseconds wait;
  };
  // Each call takes a slot even when it has to wait, so the balance can go negative. After five
  // calls at 0 ms it is 3 - 5 = -2. By 150 ms 1.5 slots have come back, the next call brings it to
  // -1.5, and at 10 a second that is a wait of 150 ms. By 1000 ms the refill is stopped at 3,
  // hence three free calls and a fourth that waits 100 ms.
  const Row rows[] = {
      {"a", 0ms, 0ms},      {"a", 0ms, 0ms},     {"a", 0ms, 0ms},  // the burst
      {"a", 0ms, 100ms},    {"a", 0ms, 200ms},                     // then one slot per 100 ms, in turn
      {"b", 0ms, 0ms},                                             // another provider has its own budget
      {"a", 150ms, 150ms},                                         // 1.5 slots refilled of the 2 promised
      {"a", 1000ms, 0ms},                                          // refilled (to the burst, not beyond)
      {"a", 1000ms, 0ms},   {"a", 1000ms, 0ms},  {"a", 1000ms, 100ms},
  };
  for (const auto& r : rows) {
    const double wait_ms = std::chrono::duration<double>(pacer.reserve(r.peer, t0 + r.at)).count() * 1e3;
    EXPECT_NEAR(wait_ms, static_cast<double>(r.wait.count()), 0.01)
        << r.peer << " at " << r.at.count() << " ms";
  }
  // A default budget means no pacing at all, however many slots are taken at one instant.
  agent::consumer::PollPacer unpaced(agent::consumer::PollBudget{});
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(unpaced.reserve("a", t0), std::chrono::nanoseconds(0));
}

// Several streams to one provider that admits so many polls a second from
// one consumer and answers the rest as if nothing were new (its refusal).
// Paced, no poll is refused and every answer is whole; unpaced, the same
// streams overrun the budget (the control: the fixture sees refusals).
TEST(ConsumerStream, PollsOfManyStreamsStayInsideTheProvidersBudget) {
  constexpr int kStreams = 6;
  constexpr int kPieces = 8;
  struct Budgeted {
    std::mutex mu;
    std::map<agent::serve::Nonce, std::chrono::steady_clock::time_point> opened;
    std::shared_ptr<agent::ratelimit::RateLimiter> limiter =
        agent::ratelimit::rate_limiter_new({20, 6, 16, 0});  // 20 polls a second, 6 at once
    int refused = 0;
    Action operator()(base::BytesView payload) {
      // The lock covers the map of opens and the refusal count; the test takes the same lock
      // before it reads the count.
      std::lock_guard<std::mutex> lock(mu);
      const auto now = std::chrono::steady_clock::now();
      if (fakes::kind_of(payload) == 0x13) {
        auto r = agent::serve::serve_request_from_json(payload.subspan(1));
        if (!r) return Fail{"bad open"};
        opened[r->nonce] = now;
        return kAck;
      }
      auto poll = agent::serve::parse_stream_poll(payload);
      if (!poll || !opened.count(poll->nonce)) return Reply{agent::serve::encode_stream_frame(agent::serve::StreamNotFound{})};
      const auto wall_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      // All streams draw on the one key "consumer", so the budget holds for the consumer as a
      // whole and not for each stream.
      if (!agent::ratelimit::rate_limiter_acquire(limiter, "consumer", wall_ms)) {
        ++refused;
        // A refusal repeats the poll's own index with no frames. The cursor stays put and a later
        // poll asks for the same frames, so refusals delay an answer without losing any of it.
        return Reply{chunks_reply(poll->index, false, {})};
      }
      // One piece every 10 ms since the open, then the Done frame.
      const auto made = std::min<std::uint32_t>(
          kPieces + 1, static_cast<std::uint32_t>((now - opened[poll->nonce]) / 10ms));
      std::vector<base::Bytes> frames;
      // The clamp gives an empty range when the poll is ahead of what has been made, and the reply
      // then names the poll's index, so it never goes backwards.
      for (std::uint32_t i = std::min(poll->index, made); i < made; ++i) {
        frames.push_back(i < kPieces ? text_frame(std::to_string(i)) : done_frame(kPieces));
      }
      return Reply{chunks_reply(std::max(poll->index, made), made == kPieces + 1 && poll->index <= made, frames)};
    }
  };
  struct Row {
    const char* name;
    agent::consumer::PollBudget budget;
    bool refusals;
  };
  // The paced budget is lower than the provider's in both parts, 15 against 20 a second and 4
  // against 6 at once. Raising either above the provider's value could bring refusals into the
  // first row.
  const Row rows[] = {{"paced under the provider's budget", {15, 4}, false},
                      {"unpaced", {}, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = fakes::quick_timings();
    t.poll_budget = row.budget;
    t.stall_limit = 5s;  // refused polls must not end a stream here
    fakes::ConsumerRig rig(t);
    // The provider holds a mutex and cannot be copied, so the script captures a shared pointer.
    // The count read at the end is then the one the polls changed.
    auto provider = std::make_shared<Budgeted>();
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
    rig.net.peer("p2p-a", [provider](base::BytesView p) { return (*provider)(p); });
    boost::asio::io_context io;
    // Sized before the loop, because each collector keeps writing to its element while the streams
    // run; growing the vector later would move the elements away.
    std::vector<fakes::Seen> seen(kStreams);
    for (auto& s : seen) {
      auto [tx, rx] = agent::make_worker_channel();
      auto r = rig.request();
      r.events = std::move(tx);
      boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(r)), boost::asio::detached);
      boost::asio::co_spawn(io, fakes::ConsumerRig::collect(std::move(rx), s), boost::asio::detached);
    }
    // Nothing spawned above runs until here, so all six streams open at nearly the same moment and
    // compete for the budget. The call returns once every dispatch and collector has finished,
    // after which the results can be read.
    io.run();
    std::string whole;
    for (int i = 0; i < kPieces; ++i) whole += std::to_string(i);
    for (const auto& s : seen) {
      EXPECT_TRUE(s.done) << s.error.value_or("");
      EXPECT_EQ(s.text(), whole);
    }
    std::lock_guard<std::mutex> lock(provider->mu);
    EXPECT_EQ(provider->refused > 0, row.refusals) << provider->refused << " polls refused";
  }
}

}  // namespace
