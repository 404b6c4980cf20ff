// Candidate ranking: score terms, reputation sources, path-known partition,
// ties, duplicate peer ids, model compatibility.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "agent/src/consumer/ranking.hpp"

namespace agent::consumer {
namespace VELTHORNE_UNITY_ID {

// Each text field is built from the peer id with its own prefix, so a ranking that swaps or mixes
// fields shows up in a comparison. The connected flag is left alone; tests that need it set it
// themselves.
ProviderCandidate cand(std::string peer, double load, double tps, double rep, std::uint32_t queue) {
  ProviderCandidate c;
  c.peer_id = peer;
  c.libp2p_peer_id = "12D3-" + peer;
  c.public_key = "pk-" + peer;
  c.model_id = "m-" + peer;
  c.load_pct = load;
  c.throughput_tok_s = tps;
  c.reputation_score = rep;
  c.queue_depth = queue;
  return c;
}

// Stands in for the node's own reputation records. The map is captured by value, so the lookup
// outlives the argument; the time is ignored, and nullopt means the peer is unknown, which leaves
// the announced score in force.
ReputationLookup table(std::map<std::string, double> known) {
  return [known](std::string_view peer, std::uint64_t) -> std::optional<double> {
    auto it = known.find(std::string(peer));
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<std::string> order(const std::vector<RankedCandidate>& r) {
  std::vector<std::string> out;
  for (const auto& c : r) out.push_back(c.peer_id);
  return out;
}

TEST(Ranking, ScoreTerms) {
  // The reputation used is the second argument, not the candidate's field. Full load still leaves
  // 0.0018 of the 0.18 load term, 200 tok/s earns 0.15, and an empty queue earns 0.1.
  EXPECT_NEAR(candidate_score(cand("a", 100, 200, 0, 0), 50), 0.335 + 0.0018 + 0.075 + 0.15 + 0.1, 1e-12);
  // Three queued requests cut the queue term to a quarter: 0.1 / (1 + 3) = 0.025.
  EXPECT_NEAR(candidate_score(cand("b", 0, 0, 0, 3), 50), 0.335 + 0.18 + 0.075 + 0 + 0.025, 1e-12);
  // Out-of-range inputs are clamped: a load below 0 scores as 0, and reputation is held to 0..100.
  EXPECT_NEAR(candidate_score(cand("c", -20, 0, 0, 0), 50), candidate_score(cand("d", 0, 0, 0, 0), 50), 1e-12);
  EXPECT_NEAR(candidate_score(cand("e", 0, 0, 0, 0), 150), candidate_score(cand("f", 0, 0, 0, 0), 100), 1e-12);
  EXPECT_NEAR(candidate_score(cand("g", 0, 0, 0, 0), -5), candidate_score(cand("h", 0, 0, 0, 0), 0), 1e-12);
}

TEST(Ranking, OrderCases) {
  struct Case {
    const char* name;
    std::vector<ProviderCandidate> in;
    std::map<std::string, double> known;
    std::vector<std::string> expected;
  };
  // The busy case follows from the sums above: 0.6618 for full load with 200 tok/s against 0.615
  // for idle with three queued. In the override case x announces 90, but the table's 10 puts it
  // below y's default of 50.
  const std::vector<Case> cases = {
      {"empty queue wins", {cand("q1", 0, 0, 0, 1), cand("q0", 0, 0, 0, 0)}, {}, {"q0", "q1"}},
      {"busy but fast beats idle slow queued", {cand("idle", 0, 0, 0, 3), cand("busy", 100, 200, 0, 0)}, {},
       {"busy", "idle"}},
      {"announced 0 counts as 50", {cand("r0", 0, 0, 0, 0), cand("r49", 0, 0, 49, 0)}, {}, {"r0", "r49"}},
      {"announced 80 counts", {cand("r50", 0, 0, 0, 0), cand("r80", 0, 0, 80, 0)}, {}, {"r80", "r50"}},
      {"own reputation overrides announced", {cand("x", 0, 0, 90, 0), cand("y", 0, 0, 0, 0)}, {{"x", 10}},
       {"y", "x"}},
      {"card-pinned ties keep input order", {cand("c1", 0, 0, 0, 0), cand("c2", 0, 0, 0, 0), cand("c3", 0, 0, 0, 0)},
       {}, {"c1", "c2", "c3"}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(rank_candidates(c.in, table(c.known), 0)), c.expected) << c.name;
  }
}

// A connected candidate precedes every unconnected one, however poor its score: low has full load
// and 50 queued, yet beats top. Low is passed before mid, so their swapped order shows that score
// still decides inside the group.
TEST(Ranking, PathKnownGoesFirstAndKeepsScoreOrder) {
  auto low = cand("low", 100, 0, 1, 50);
  low.connected = true;
  auto mid = cand("mid", 50, 10, 0, 1);
  mid.connected = true;
  const auto r = rank_candidates({cand("top", 0, 100, 100, 0), low, mid, cand("next", 0, 50, 90, 0)}, table({}), 0);
  EXPECT_EQ(order(r), (std::vector<std::string>{"mid", "low", "top", "next"}));
}

TEST(Ranking, SharedPeerIdKeepsEachCandidatesOwnTexts) {
  // One provider peer announcing two records (e.g. from discovery and from a
  // swarm-bound card): both must be tried, each with its own credential key.
  auto a = cand("same", 0, 0, 0, 5);
  a.model_id = "model-a";
  a.swarm_public_key = "";
  auto b = cand("same", 0, 50, 0, 0);
  b.libp2p_peer_id = "12D3-other-transport";
  b.model_id = "model-b";
  b.swarm_public_key = "swarmkey";
  const auto r = rank_candidates({a, b}, table({}), 0);
  ASSERT_EQ(r.size(), 2u);
  // b leads on its throughput and empty queue. Merging by peer id, or looking texts up by it,
  // would lose a record or pair a model with the wrong key.
  EXPECT_EQ(r[0], (RankedCandidate{"12D3-other-transport", "same", "pk-same", "model-b", "swarmkey"}));
  EXPECT_EQ(r[1], (RankedCandidate{"12D3-same", "same", "pk-same", "model-a", ""}));
}

TEST(Ranking, NanAnnouncementsSortLastWithoutBreakingTheOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ProviderCandidate> in;
  // Every third load is NaN, from p0 to p27. NaN compares false with everything, so comparing raw
  // scores would break the strict weak ordering that standard sorts require.
  for (int i = 0; i < 30; ++i) in.push_back(cand("p" + std::to_string(i), i % 3 ? 10.0 * i : nan, i, 0, 0));
  const auto r = rank_candidates(in, table({}), 0);
  ASSERT_EQ(r.size(), in.size());
  EXPECT_EQ(r.back().peer_id, "p27");  // last of the NaN ones keeps its input place among them
}

TEST(Ranking, ModelCompatibility) {
  struct Case {
    const char* requested;
    const char* canonical;
    bool ok;
  };
  // An empty id on either side matches. Otherwise both need four segments, equal one by one, and
  // only the requested side may use * for a segment.
  const std::vector<Case> cases = {
      {"", "a/b/c/d", true},
      {"a/b/c/d", "", true},
      {"a/b/c/d", "a/b/c/d", true},
      {"a/*/c/*", "a/b/c/d", true},
      {"a/b/c/d", "a/b/c/e", false},
      {"a/b/c/d", "a/*/c/d", false},  // wildcard on the provider side
      {"a/b/c", "a/b/c/d", false},
      {"a/b/c/d", "a/b//d", false},
      {"a/b/c/d/e", "a/b/c/d", false},
      {"*/*/*/*", "x/y/z/w", true},
  };
  for (const auto& c : cases) {
    ProviderCandidate p;
    p.canonical_model_id = c.canonical;
    EXPECT_EQ(candidate_model_compatible(c.requested, p), c.ok) << c.requested << " vs " << c.canonical;
  }
}

}  // namespace
}  // namespace agent::consumer
