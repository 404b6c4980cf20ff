// Buffered attempts and the recovery of a lost answer by its nonce: the
// fetch schedule, the one re-serve, and the texts of each way it ends.
#include <gtest/gtest.h>

#include "agent/tests/fakes/consumer_rig.hpp"

namespace VELTHORNE_UNITY_ID {

using fakes::Action;
using fakes::done_frame;
using fakes::Fail;
using fakes::Hold;
using fakes::Reply;
using fakes::text_frame;
using namespace std::chrono_literals;

// A complete body, text and then Done. It serves both as a direct reply and, behind a status byte,
// as a fetched one.
const base::Bytes kAnswer = fakes::body_of({text_frame("recovered"), done_frame(3)});

// A fetch reply starts with a status byte: 0x01 is ready and the stored body follows, 0x02
// pending, 0x03 unknown, 0x04 forbidden.
base::Bytes ready(const base::Bytes& body) {
  base::Bytes out{0x01};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Gives the text as the client sees it, including the prefix that to_string adds for this kind of
// error.
std::string http(const std::string& text) { return agent::EngineError::http(text).to_string(); }

// Answers serves and fetches from two lists, in order, starting over at
// their ends (so a second pass of the request meets the same provider).
fakes::PeerScript buffered_peer(std::vector<Action> serves, std::vector<Action> fetches) {
  // The two positions live behind a shared pointer, so copies of the script advance together and
  // the lambda need not be mutable.
  auto n = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);
  return [serves, fetches, n](base::BytesView payload) -> Action {
    if (fakes::kind_of(payload) == 0x10) return serves[n->first++ % serves.size()];
    // A case with an empty fetches list must never cause a fetch, as the index would be taken
    // modulo zero.
    if (fakes::kind_of(payload) == 0x11) return fetches[n->second++ % fetches.size()];
    return Fail{"unexpected kind"};
  };
}

struct Case {
  const char* name;
  std::vector<Action> serves, fetches;
  std::string text;
  std::optional<std::string> error;
  std::size_t serves_sent;  // 0x10 requests the provider received in the first pass
};

TEST(ConsumerBuffered, RecoveryEndsAsItShould) {
  // Once recovery has been tried, the error names both the first failure and what became of the
  // recovery.
  const std::string lost = "proxy_forward: connection reset; reconnect-fetch: ";
  const std::vector<Case> cases = {
      {"answered at once", {Reply{kAnswer}}, {}, "recovered", std::nullopt, 1},
      {"lost, pending twice, then ready",
       {Fail{"connection reset"}},
       {Reply{{0x02}}, Reply{{0x02}}, Reply{ready(kAnswer)}},
       "recovered", std::nullopt, 1},
      {"lost, fetches fail, then ready", {Fail{"connection reset"}}, {Fail{"timeout"}, Reply{ready(kAnswer)}},
       "recovered", std::nullopt, 1},
      {"lost and unknown: served once more", {Fail{"connection reset"}, Reply{kAnswer}}, {Reply{{0x03}}},
       "recovered", std::nullopt, 2},
      {"lost, unknown, the re-serve fails",
       {Fail{"connection reset"}, Fail{"refused"}},
       {Reply{{0x03}}},
       "", http(lost + "re-serve: refused"), 2},
      {"ready but empty", {Fail{"connection reset"}}, {Reply{{0x01}}}, "",
       http("serve response ended without a Done/Error frame"), 1},
      {"forbidden", {Fail{"connection reset"}}, {Reply{{0x04}}}, "", http(lost + "fetch forbidden"), 1},
      {"empty fetch reply",
       {Fail{"connection reset"}},
       {Reply{{}}},
       "",
       http(lost + "bad fetch response: " +
            agent::EngineError::parse("fetch response: bad/empty frame").to_string()),
       1},
      {"unknown fetch status", {Fail{"connection reset"}}, {Reply{{0x07}}}, "",
       http(lost + "bad fetch response: " +
            agent::EngineError::parse("fetch response: bad/empty frame").to_string()),
       1},
      {"fetches never answered", {Fail{"connection reset"}}, {Hold{}}, "",
       http(lost + "result not recovered before deadline"), 1},
      {"text without an end", {Reply{fakes::body_of({text_frame("half")})}}, {}, "half",
       http("serve response ended without a Done/Error frame"), 1},
      {"an undecodable body shows nothing", {Reply{{0x05, 0, 0}}}, {}, "",
       agent::EngineError::parse("serve response: truncated length prefix").to_string(), 1},
      {"the provider's Error frame", {Reply{fakes::body_of({fakes::error_frame("model busy")})}}, {}, "",
       http("model busy"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short limits keep the case whose fetches are never answered brief: each such fetch is given
    // up after 50 ms.
    auto t = fakes::quick_timings();
    t.attempt_timeout = 100ms;
    t.recovery_grace = 100ms;
    t.fetch_exchange = 50ms;
    fakes::ConsumerRig rig(t);
    // This makes the consumer use buffered requests, kind 0x10, for this peer. The script answers
    // any kind other than 0x10 and 0x11 with a failure.
    rig.state->buffered_only.insert("p2p-a");
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
    rig.net.peer("p2p-a", buffered_peer(c.serves, c.fetches));
    auto seen = rig.run(rig.request());
    EXPECT_EQ(seen.text(), c.text);
    EXPECT_EQ(seen.error, c.error);
    // The client gets exactly one ending, either Done or an error.
    EXPECT_EQ(seen.done.has_value(), !c.error);
    // Failures before any text run the request a second time; count the first pass.
    const auto kinds = rig.net.kinds("p2p-a");
    std::size_t serves = 0;
    for (auto k : kinds) serves += k == 0x10;
    // After text has reached the client, a new pass would show it again, so "half" is served once
    // only. When the re-serve fails without any text, 2 serves per pass make 4 in all, and the
    // wrapping lists replay the same failures.
    const bool second_pass = c.error && c.text.empty();
    EXPECT_EQ(serves, second_pass ? 2 * c.serves_sent : c.serves_sent);
    // Every fetch names the serve's nonce.
    const auto sent = rig.net.requests("p2p-a");
    // The first request is a serve, so starting at 1 guarantees that the backward search below
    // finds one.
    for (std::size_t i = 1; i < sent.size(); ++i) {
      if (fakes::kind_of(sent[i]) != 0x11) continue;
      auto nonce = agent::serve::parse_fetch_request(sent[i]);
      ASSERT_TRUE(nonce);
      // The search takes the nearest earlier serve, because a second pass may use another nonce
      // than the first.
      std::size_t j = i;
      while (fakes::kind_of(sent[j]) != 0x10) --j;  // the serve this fetch recovers
      auto req = agent::serve::serve_request_from_json(base::BytesView(sent[j]).subspan(1));
      ASSERT_TRUE(req.has_value());
      EXPECT_EQ(*nonce, req->nonce);
    }
  }
}

TEST(ConsumerBuffered, TheRoundTripIsTheLostSendAndTheReServeKeepsTheNonce) {
  auto t = fakes::quick_timings();
  t.attempt_timeout = 120ms;
  fakes::ConsumerRig rig(t);
  rig.state->buffered_only.insert("p2p-a");
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
  // The send is never answered, the first fetch says pending and the second unknown, which leads
  // to the one re-serve.
  rig.net.peer("p2p-a", buffered_peer({Hold{}, Reply{kAnswer}}, {Reply{{0x02}}, Reply{{0x03}}}));
  auto seen = rig.run(rig.request());
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.text(), "recovered");
  // The first send waited out its time-out; that wait is the measured round trip.
  EXPECT_GE(seen.done->proxy_roundtrip_ns, 120'000'000u);
  const auto sent = rig.net.requests("p2p-a");
  // Serve, two fetches, serve again: the whole recovery fits in one pass of the request.
  ASSERT_EQ(rig.net.kinds("p2p-a"), (std::vector<std::uint8_t>{0x10, 0x11, 0x11, 0x10}));
  EXPECT_EQ(sent.front(), sent.back());  // the same payload, so the same nonce
}

}  // namespace
