// Announce passes against a stand-in node: which models are published, the
// three withdrawals of a model that stopped being shared, the one pass of
// grace for a model missing from a listing, failures, and auto mode.
#include <gtest/gtest.h>

#include "agent/src/provider/announce.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/provider_node.hpp"
#include "agent/tests/fakes/scripted_engine.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

using fakes::model;

// The engine is held by shared_ptr both here and in the context, so a test can change the listing
// between passes. The context's say callback points back into the rig, so a rig must stay where it
// was built while its context is in use.
struct Rig {
  fakes::TempDir dir{"announce"};
  network::IdentityPtr id = fakes::make_identity(dir.path.string());
  fakes::RecordingNode node{id};
  std::shared_ptr<fakes::ScriptedEngine> engine = std::make_shared<fakes::ScriptedEngine>();
  ContextPtr ctx;
  std::vector<std::string> lines;

  // Given an engine of its own, the context uses that one, and changes to the engine member no
  // longer reach it.
  explicit Rig(std::optional<ProviderEngine> e = std::nullopt) {
    ctx = std::make_shared<ProviderContext>(e ? std::move(*e) : ProviderEngine(engine), node.handle());
    ctx->metrics = std::make_shared<metrics::AgentMetrics>();
    ctx->say = [this](std::string_view l) { lines.emplace_back(l); };
    ctx->host = "h.example";
    ctx->port = 4242;
  }
  // Replaces the whole policy with a list of names; the next pass works from the new one.
  void share(std::vector<std::string> names) {
    ctx->policy = SharePolicySource::fixed(share_policy_from_models(names));
  }
  // Names in the order the node received them, so comparisons check order as well as content.
  std::vector<std::string> announced_names() const {
    std::vector<std::string> out;
    for (const auto& r : node.announces()) out.push_back(r.model_id);
    return out;
  }
  // Copies the set under its lock, so the caller can compare it without holding the mutex.
  std::set<std::string> announced_set() {
    std::lock_guard<std::mutex> lock(ctx->announced_mu);
    return ctx->announced;
  }
};

using Names = std::vector<std::string>;

TEST(Announce, RecordsCarryTheNodeAndTheModel) {
  Rig rig;
  rig.engine->set_models({model("qwen3:1.7b", "qwen/qwen3/1.7b/int4")});
  const auto n = announce_locked(*rig.ctx);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->announced, 1u);
  EXPECT_EQ(n->listed, 1u);
  const auto records = rig.node.announces();
  ASSERT_EQ(records.size(), 1u);
  protocol::PeerRecord want;
  // The record carries the identity in three forms: this id, the libp2p id and the public key in
  // hex.
  want.peer_id = rig.id->velthorne_peer_id;
  want.model_id = "qwen3:1.7b";
  want.host = "h.example";
  want.port = 4242;
  want.canonical_model_id = "qwen/qwen3/1.7b/int4";
  want.libp2p_peer_id = rig.id->peer_id.to_string();
  want.public_key = rig.id->public_key_hex();
  // Compares the whole record, so a wrong value in a field not set above also fails.
  EXPECT_EQ(records[0], want);
  const auto share = rig.ctx->metrics->share_status_snapshot();
  EXPECT_FALSE(share.list_mode);
  EXPECT_EQ(share.announced_models, Names{"qwen3:1.7b"});
}

TEST(Announce, OnlyGlobalModelsWithConsent) {
  struct Case {
    std::string what;
    SharePolicy policy;
    Names announced;
  };
  // Starts from the default policy and applies one change, so each case shows just what differs
  // from it.
  auto with = [](auto change) {
    SharePolicy p = share_policy_default();
    change(p);
    return p;
  };
  // Consent is needed at the level the scope comes from: once b has its own global entry, the
  // default consent no longer covers it and b needs its own. In list mode the entry /models/a.gguf
  // matches the listed model a, and names come out in listing order, not policy order.
  const std::vector<Case> cases{
      {"all mode without default consent", with([](SharePolicy& p) { p.default_global_consent.reset(); }), {}},
      {"all mode with default consent", share_policy_default(), {"a", "b", "c"}},
      {"own global entry without its consent",
       with([](SharePolicy& p) { p.scopes["b"] = ShareScope::kGlobal; }), {"a", "c"}},
      {"own global entry with consent",
       with([](SharePolicy& p) {
         p.scopes["b"] = ShareScope::kGlobal;
         p.global_consent["b"] = 5;
       }),
       {"a", "b", "c"}},
      {"device and private never",
       with([](SharePolicy& p) {
         p.scopes["a"] = ShareScope::kDevice;
         p.scopes["c"] = ShareScope::kPrivate;
       }),
       {"b"}},
      {"list mode", share_policy_from_models({"c", "/models/a.gguf"}), {"a", "c"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    // The model with an empty name is listed but appears in no expected result.
    rig.engine->set_models({model("a"), model("b"), model("c"), model("")});
    rig.ctx->policy = SharePolicySource::fixed(c.policy);
    ASSERT_TRUE(announce_locked(*rig.ctx).has_value());
    EXPECT_EQ(rig.announced_names(), c.announced) << c.what;
  }
}

TEST(Announce, UnsharedModelIsWithdrawnInThreePasses) {
  Rig rig;
  rig.engine->set_models({model("a"), model("b")});
  rig.share({"a", "b"});
  ASSERT_TRUE(announce_locked(*rig.ctx));
  rig.share({"a"});
  std::vector<Names> per_pass;
  // Two passes more than the three withdrawals, to show that they stop.
  for (int i = 0; i < 5; ++i) {
    // The node keeps all withdrawals it has received, so the slice after the earlier count is what
    // this pass added.
    const auto before = rig.node.withdrawals().size();
    ASSERT_TRUE(announce_locked(*rig.ctx));
    const auto all = rig.node.withdrawals();
    per_pass.emplace_back(all.begin() + static_cast<long>(before), all.end());
  }
  EXPECT_EQ(per_pass, (std::vector<Names>{{"b"}, {"b"}, {"b"}, {}, {}}));
  EXPECT_EQ(rig.announced_set(), (std::set<std::string>{"a"}));

  // Shared again between the withdrawals: the rest are cancelled.
  rig.share({"a", "b"});
  ASSERT_TRUE(announce_locked(*rig.ctx));
  rig.share({"a"});
  ASSERT_TRUE(announce_locked(*rig.ctx));  // withdrawal 1
  rig.share({"a", "b"});
  // One withdrawal has been sent by now. The next two passes would carry the second and third if
  // sharing b again did not cancel them.
  const auto before = rig.node.withdrawals().size();
  ASSERT_TRUE(announce_locked(*rig.ctx));
  ASSERT_TRUE(announce_locked(*rig.ctx));
  EXPECT_EQ(rig.node.withdrawals().size(), before);
}

TEST(Announce, MissingFromOneListingIsGraceMissingFromTwoIsWithdrawn) {
  Rig rig;
  rig.engine->set_models({model("a"), model("b")});
  ASSERT_TRUE(announce_locked(*rig.ctx));
  rig.engine->set_models({model("a")});
  ASSERT_TRUE(announce_locked(*rig.ctx));  // grace: still announced, not withdrawn
  EXPECT_TRUE(rig.node.withdrawals().empty());
  EXPECT_EQ(rig.announced_set(), (std::set<std::string>{"a", "b"}));
  rig.engine->set_models({model("a"), model("b")});
  ASSERT_TRUE(announce_locked(*rig.ctx));  // back: nothing withdrawn, count reset
  rig.engine->set_models({model("a")});
  // The first miss of a new run. Had the earlier miss still counted, this would be the second and
  // b would be withdrawn here.
  ASSERT_TRUE(announce_locked(*rig.ctx));
  EXPECT_TRUE(rig.node.withdrawals().empty());
  // From here b is withdrawn: this pass and the next two send one each, and the fourth sends none,
  // which makes the three expected below.
  ASSERT_TRUE(announce_locked(*rig.ctx));  // second miss in a row
  ASSERT_TRUE(announce_locked(*rig.ctx));
  ASSERT_TRUE(announce_locked(*rig.ctx));
  ASSERT_TRUE(announce_locked(*rig.ctx));
  EXPECT_EQ(rig.node.withdrawals(), (Names{"b", "b", "b"}));
}

TEST(Announce, FailuresReportAndKeepTheBookkeeping) {
  Rig rig;
  rig.engine->set_models({model("a"), model("b"), model("c")});
  // A returned text makes that announce fail; nullopt accepts it. The failed b is missing from the
  // node's list of announces.
  rig.node.on_announce([](const protocol::PeerRecord& r) -> std::optional<std::string> {
    if (r.model_id == "b") return std::string("boom");
    return std::nullopt;
  });
  auto r = announce_locked(*rig.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "engine http error: announce: boom");
  EXPECT_EQ(rig.announced_names(), Names{"a"});  // c not tried after the failure
  // The metrics list what really went out, while the announced set below holds what the policy
  // shares, including b, which failed, and c, which was not tried.
  EXPECT_EQ(rig.ctx->metrics->share_status_snapshot().announced_models, Names{"a"});
  EXPECT_EQ(rig.announced_set(), (std::set<std::string>{"a", "b", "c"}));  // follows the policy

  // A failed listing is not an empty one: the set keeps its three names. The error is the
  // listing's and not "boom", so the pass ended before it announced anything.
  rig.engine->fail_listing(EngineError::http("ollama: connection refused"));
  r = announce_locked(*rig.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "engine http error: ollama: connection refused");
  EXPECT_EQ(rig.announced_set(), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(rig.node.withdrawals().empty());
}

TEST(Announce, AutoModeKeepsTheFirstEngineOfAName) {
  auto one = std::make_shared<fakes::ScriptedEngine>();
  one->label = "one";
  auto two = std::make_shared<fakes::ScriptedEngine>();
  two->label = "two";
  // Both engines offer "shared", under different canonical ids, so the result shows whose entry
  // was kept. Four listed entries make three distinct names.
  std::vector<DetectedEngine> detected{{"ollama", "u1", one, {model("shared", "x/y/z/w"), model("a")}},
                                       {"vllm", "u2", two, {model("b"), model("shared", "other")}}};
  // The lambda refers to detected, which is declared before the rig and so outlives it; each call
  // returns a fresh copy.
  Rig rig(ProviderEngine::auto_mode([&] { return detected; }));
  const auto n = announce_locked(*rig.ctx);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->listed, 3u);
  EXPECT_EQ(rig.announced_names(), (Names{"shared", "a", "b"}));
  EXPECT_EQ(rig.node.announces()[0].canonical_model_id, "x/y/z/w");
  // Requests are routed by the same rule as the records: "shared" goes to the first engine
  // detected, and the second still serves b, which it alone offers.
  EXPECT_EQ(rig.ctx->engine.table()->engine_for("shared"), one);
  EXPECT_EQ(rig.ctx->engine.table()->engine_for("b"), two);
}

}  // namespace
}  // namespace agent::provider
