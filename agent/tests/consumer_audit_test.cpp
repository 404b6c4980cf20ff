// The redundant-execution audit: who is probed, how the vote falls, what it
// does to reputation — and that one usable answer alone proves nothing.
#include <gtest/gtest.h>

#include "agent/src/consumer/audit.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"
#include "agent/tests/fakes/log_capture.hpp"

namespace VELTHORNE_UNITY_ID {

using fakes::Action;
using fakes::Fail;
using fakes::Reply;

// A provider that answers the probe: `shape` gets the challenge and returns the text.
fakes::PeerScript prober(std::function<std::string(const std::string& challenge)> shape) {
  // The script outlives this call, so it keeps its own copy of shape.
  return [shape](base::BytesView payload) -> Action {
    // The first payload byte is the request kind and the JSON follows it, hence subspan(1) below.
    if (fakes::kind_of(payload) != 0x10) return Fail{"only buffered probes expected"};
    auto req = agent::serve::serve_request_from_json(payload.subspan(1));
    if (!req || req->messages.size() != 1 || req->max_tokens != 64u) return Fail{"not a probe"};
    const std::string& text = req->messages[0].content;
    const std::string lead = "Verification probe ";
    // The 32 characters after the lead are taken as the challenge, then the whole probe text is
    // rebuilt from them and compared. A probe with different wording therefore fails here instead
    // of being answered.
    const std::string challenge = text.substr(lead.size(), 32);
    if (text != agent::consumer::audit_probe_text(challenge)) return Fail{"not the probe text"};
    return Reply{fakes::body_of({fakes::text_frame(shape(challenge)), fakes::done_frame(20)})};
  };
}

const std::string kPassage = "\nA peer joins the distributed network by dialing a bootstrap node it knows.";
const std::string kOther = "\nA peer joins the distributed network by guessing, which rarely works at all.";

fakes::PeerScript honest() { return prober([](const std::string& c) { return c + kPassage; }); }
fakes::PeerScript different() { return prober([](const std::string& c) { return c + kOther; }); }
// The exchange itself succeeds, but the body holds an Error frame, so the audit has to count it as
// a failed answer.
fakes::PeerScript broken() {
  return [](base::BytesView) -> Action { return Reply{agent::serve::error_body("provider overloaded, retry")}; };
}

// One audit of model "m", run to its end.
agent::consumer::AuditReport audit(const fakes::ConsumerRig& rig) {
  // The coroutine writes to report by reference. That works because run() returns only when the
  // coroutine has finished, while report is still alive.
  boost::asio::io_context io;
  agent::consumer::AuditReport report;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        report = co_await agent::consumer::redundant_exec_audit(rig.state, rig.runtime, agent::consumer::audit_task("m"));
      },
      boost::asio::detached);
  io.run();
  return report;
}

struct Case {
  const char* name;
  std::vector<fakes::PeerScript> providers;  // ranked in this order
  std::string verdict;                       // as logged; empty: skipped
  std::map<std::string, double> scores;      // reputation after; absent peers have none
  std::size_t probed;                        // providers asked
};

TEST(ConsumerAudit, TheVoteAndWhatItDoes) {
  // The expected scores follow from the role a provider played: 53 for agreeing, 20 for being
  // outvoted, 30 for giving no usable answer. A usable answer that could not be compared writes
  // nothing, so that peer must be absent. The index in Outliers counts from 0 in ranking order:
  // [1] is vel-p1.
  const std::vector<Case> cases = {
      {"two agree", {honest(), honest()}, "Agree", {{"vel-p0", 53}, {"vel-p1", 53}}, 2},
      {"two differ, a third decides",
       {honest(), different(), honest()},
       "Outliers([1])",
       {{"vel-p0", 53}, {"vel-p1", 20}, {"vel-p2", 53}},
       3},
      {"two differ, nobody else", {honest(), different()}, "Inconclusive", {}, 2},
      {"one failed answer and one usable: nothing compared", {broken(), honest()}, "Inconclusive", {{"vel-p0", 30}}, 2},
      {"one failed, the third agrees with the usable one",
       {honest(), broken(), honest()},
       "Agree",
       {{"vel-p0", 53}, {"vel-p1", 30}, {"vel-p2", 53}},
       3},
      {"a reasoning block before the challenge counts",
       {prober([](const std::string& c) { return "<think>hmm, a probe</think>" + c + kPassage; }), honest()},
       "Agree",
       {{"vel-p0", 53}, {"vel-p1", 53}},
       2},
      {"a challenge echoed too late is no answer",
       {prober([](const std::string& c) { return std::string(70, 'x') + c + kPassage; }), honest()},
       "Inconclusive",
       {{"vel-p0", 30}},
       2},
      {"both fail", {broken(), broken()}, "Inconclusive", {{"vel-p0", 30}, {"vel-p1", 30}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new rig, since reputation left by an earlier case would shift the scores.
    fakes::ConsumerRig rig;
    // The capture has to exist before the audit runs, or the completion line would be missed.
    fakes::LogCapture logs("velthorne_agent::consumer");
    std::vector<network::ProviderCandidate> found;
    for (std::size_t i = 0; i < c.providers.size(); ++i) {
      auto cand = fakes::candidate("p" + std::to_string(i));
      cand.queue_depth = static_cast<std::uint32_t>(i);  // ranks them in list order
      found.push_back(cand);
      rig.net.peer(cand.libp2p_peer_id, c.providers[i]);
    }
    rig.net.discovery("m", found);
    const auto report = audit(rig);
    // skipped holds a reason only when no audit took place; an Inconclusive verdict still counts
    // as a completed audit.
    EXPECT_FALSE(report.skipped);
    EXPECT_EQ(report.verdict.to_string(), c.verdict);
    EXPECT_TRUE(logs.contains("redundant-exec audit complete model=m verdict=" + c.verdict));
    std::size_t probed = 0;
    for (std::size_t i = 0; i < c.providers.size(); ++i) {
      const std::string peer = "vel-p" + std::to_string(i);
      // A provider goes by two names: requests are filed under its p2p- id and reputation under
      // its vel- id. Each provider adds at most 1 here, however many requests it got.
      probed += rig.net.requests("p2p-p" + std::to_string(i)).empty() ? 0 : 1;
      auto rep = rig.state->reputation.provider_reputation(peer, 0);
      auto want = c.scores.find(peer);
      if (want == c.scores.end()) {
        // No entry at all is expected, which is stricter than a neutral score: the audit must not
        // have written anything for this peer.
        EXPECT_FALSE(rep) << peer;
      } else {
        ASSERT_TRUE(rep) << peer;
        EXPECT_NEAR(*rep, want->second, 1e-9) << peer;
      }
    }
    // The third provider costs an extra probe, so it is asked only when the first two leave the
    // vote open. Two that agree, for instance, stop at 2.
    EXPECT_EQ(probed, c.probed);
  }
}

TEST(ConsumerAudit, SkippedWithoutTwoProviders) {
  struct Case {
    network::CandidatesResult found;
    std::string why;
  };
  // One provider, none, and a failed discovery. The last must pass on the discovery error rather
  // than report 0 providers found.
  const std::vector<Case> cases = {
      {std::vector<network::ProviderCandidate>{fakes::candidate("only")},
       "redundant-exec audit needs ≥2 providers for 'm', found 1"},
      {std::vector<network::ProviderCandidate>{}, "redundant-exec audit needs ≥2 providers for 'm', found 0"},
      {network::CandidatesResult(base::err(std::string("swarm not running"))), "discover: swarm not running"},
  };
  for (const auto& c : cases) {
    fakes::ConsumerRig rig;
    rig.net.discovery("m", c.found);
    // The peer is reachable in every case, so an empty request list proves that the audit chose
    // not to ask it.
    rig.net.peer("p2p-only", honest());
    const auto report = audit(rig);
    EXPECT_EQ(report.skipped, c.why);
    EXPECT_TRUE(rig.net.requests("p2p-only").empty());
    // A skipped audit must leave no trace in anyone's reputation.
    EXPECT_TRUE(rig.state->reputation.entries().empty());
  }
}

TEST(ConsumerAudit, HowOftenAProviderIsAudited) {
  // The rows fit a straight line from 0.5 at reputation 0 to 0.02 at 100: for 75 that is 0.5 -
  // 0.48 * 0.75 = 0.14. Values outside 0 to 100 are clamped, and an unknown provider is treated
  // like one at 50.
  const std::pair<std::optional<double>, double> rows[] = {
      {0.0, 0.5}, {std::nullopt, 0.26}, {50.0, 0.26}, {100.0, 0.02}, {150.0, 0.02}, {-5.0, 0.5}, {75.0, 0.14},
  };
  for (const auto& [rep, p] : rows) EXPECT_NEAR(agent::consumer::audit_probability(rep), p, 1e-12);
  // Fresh challenges: 32 lower-case hex digits, never the same twice.
  auto a = agent::consumer::audit_task("m");
  auto b = agent::consumer::audit_task("m");
  EXPECT_EQ(a.challenge.size(), 32u);
  EXPECT_EQ(a.challenge.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two audits of the same model must differ, so that an answer to an earlier probe cannot serve
  // for a later one.
  EXPECT_NE(a.challenge, b.challenge);
  ASSERT_EQ(a.probe.size(), 1u);
  EXPECT_EQ(a.probe[0].role, "user");
  // The wording is pinned in full. The challenge appears twice, and the prober above relies on the
  // first one following the lead directly.
  EXPECT_EQ(a.probe[0].content,
            "Verification probe " + a.challenge +
                ". Respond with no preamble or explanation. Line 1: output exactly the token " + a.challenge +
                ". From line 2 onward: deterministically continue this passage — \"A peer joins the distributed "
                "network by\"");
}

}  // namespace
