// The checks before a generation: the scope and credential gate (a model's
// own scope, not the policy's strictest, whenever the model is known), the
// reply-to binding, the credit-debt throttle and its published rate cap,
// acceptable use before the shared-model test.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "agent/src/provider/admission.hpp"
#include "agent/src/provider/watcher.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/provider_node.hpp"
#include "agent/tests/fakes/provider_rig.hpp"
#include "agent/tests/fakes/scripted_engine.hpp"
#include "agent/tests/fakes/swarm.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

// The one instant these tests run at: the context's clock, credential expiry and ledger ages are
// all set from it, so no result depends on the wall clock.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Members are built in declaration order and destroyed in reverse. The directory comes first
// because the identities are made in it, and the identities precede the node, which is built from
// one of them.
struct Fixture {
  fakes::TempDir dir{"admission"};
  network::IdentityPtr own = fakes::make_identity(dir.path.string());
  network::IdentityPtr member = fakes::make_identity(dir.path.string());
  network::IdentityPtr stranger = fakes::make_identity(dir.path.string());
  fakes::RecordingNode node{own};
  fakes::TestSwarm swarm;
  ContextPtr ctx;

  // With with_swarms false, ctx->swarms keeps whatever the scripted context gave it, which is how
  // a provider with no swarm is set up.
  explicit Fixture(SharePolicy policy, bool with_swarms = true) {
    ctx = fakes::scripted_context(node, std::make_shared<fakes::ScriptedEngine>(), kNow);
    ctx->policy = SharePolicySource::fixed(std::move(policy));
    if (with_swarms) {
      std::filesystem::create_directories(dir.path / "swarms");
      swarm.save_owner(dir.path / "swarms");
      ctx->swarms = swarms_dir_handle_new(dir.path / "swarms");
    }
  }
  std::string peer(const network::IdentityPtr& id) const { return id->peer_id.to_string(); }
  // The credential names member as its holder whoever ends up sending it, so a test can attach it
  // to a stranger's request. By default it runs from 1 s before kNow to 60 s after; passing kNow -
  // 1 gives one that ended a millisecond ago.
  protocol::MembershipCredential member_credential(std::uint64_t expires = kNow + 60'000) const {
    return swarm.credential(*member, 2, protocol::CAP_SERVE, kNow - 1000, expires);
  }
};

SharePolicy mixed_policy() {
  SharePolicy p = share_policy_default();
  p.scopes = {{"dev", ShareScope::kDevice}, {"priv", ShareScope::kPrivate}, {"glob", ShareScope::kGlobal}};
  return p;
}

// An empty string means the request was admitted. A body that is not exactly one Error frame gives
// a bracketed marker instead, so a malformed refusal cannot pass for an admission or for an
// expected text.
std::string refusal_text(const std::optional<base::Bytes>& body) {
  if (!body) return "";
  auto chunks = serve::decode_serve_response(*body);
  if (!chunks || chunks->size() != 1) return "<not one frame>";
  const auto* e = std::get_if<serve::ErrorChunk>(&chunks->front());
  return e ? e->text : "<not an error frame>";
}

TEST(ScopeGate, EachModelMeetsItsOwnScope) {
  Fixture f(mixed_policy());
  {
    // The listing is shared state guarded by announced_mu. "ghost" is left out of it and out of
    // the policy, while "listed" is in the listing alone.
    std::lock_guard<std::mutex> lock(f.ctx->announced_mu);
    f.ctx->listed = {"dev", "priv", "glob", "listed"};
  }
  const std::string own = f.peer(f.own), member = f.peer(f.member), stranger = f.peer(f.stranger);
  const auto cred = f.member_credential();
  const std::string no_cred = "this model is private — a swarm membership credential is required";
  struct Case {
    std::string model, sender;
    bool with_credential;
    std::string refusal;  // empty: served
    // How far the swarm refusal counter must move. Only failed credential checks count: a
    // device-only refusal leaves it at 0, even when a valid credential is attached.
    std::uint64_t swarm_refusals;
  };
  const std::vector<Case> cases{
      // A private model is served to a member although another model is device-only.
      {"priv", member, true, "", 0},
      {"priv", member, false, no_cred, 1},
      {"priv", stranger, true, "credential authorises " + member + " but the request came from " + stranger, 1},
      {"priv", own, false, "", 0},
      {"dev", member, true, "model 'dev' is device-only (not shared beyond this machine)", 0},
      {"dev", own, false, "", 0},
      {"glob", stranger, false, "", 0},
      {"listed", stranger, false, "", 0},  // listed by the engine, default scope global
      // A name neither the engine nor the policy knows meets the strictest scope.
      {"ghost", member, true, "model 'ghost' is device-only (not shared beyond this machine)", 0},
  };
  for (const auto& c : cases) {
    auto r = fakes::serve_request(c.sender, c.model);
    if (c.with_credential) r.credential = cred;
    // The cases share one context and its counters keep growing, so each case is judged by the
    // difference it makes.
    const auto before = f.ctx->metrics->swarm_refusals.load();
    EXPECT_EQ(refusal_text(gate_by_scope(*f.ctx, r, c.sender)), c.refusal) << c.model << " from " << c.sender;
    EXPECT_EQ(f.ctx->metrics->swarm_refusals.load() - before, c.swarm_refusals) << c.model;
  }
}

TEST(ScopeGate, PrivateWithoutSwarmsDirectoryAndExpiredCredential) {
  Fixture none(mixed_policy(), false);
  auto r = fakes::serve_request(none.peer(none.member), "priv");
  r.credential = none.member_credential();
  // A valid credential does not help here: with no swarm to check it against, the request is
  // refused, and the counter below stays at 0 because no credential was rejected.
  EXPECT_EQ(refusal_text(gate_by_scope(*none.ctx, r, none.peer(none.member))),
            "model 'priv' is private and this provider has no swarm configured");
  EXPECT_EQ(none.ctx->metrics->swarm_refusals.load(), 0u);

  Fixture f(mixed_policy());
  r = fakes::serve_request(f.peer(f.member), "priv");
  r.credential = f.member_credential(kNow - 1);
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(refusal_text(gate_by_scope(*f.ctx, r, f.peer(f.member))).rfind("not authorised for this swarm: ", 0), 0u);
  EXPECT_EQ(f.ctx->metrics->swarm_refusals.load(), 1u);
}

TEST(Admission, AcceptableUseComesBeforeTheSharedModelTest) {
  SharePolicy p = share_nothing_policy();
  Fixture f(p);
  f.ctx->aup.max_messages = 1;
  auto r = fakes::serve_request(f.peer(f.member), "unshared");
  // The request starts with one message, so the copy makes two against a limit of one. The model
  // is unshared as well, and the text returned shows which check ran first.
  r.messages.push_back(r.messages.front());
  EXPECT_EQ(refusal_text(admit_serve(*f.ctx, r, f.peer(f.member), 8)),
            "rejected by acceptable-use policy: too many messages (2 > limit 1)");
  EXPECT_EQ(f.ctx->metrics->aup_refusals.load(), 1u);
  // Back at one message, the same request passes acceptable use and is stopped by the sharing
  // test, which does not add to aup_refusals.
  r.messages.pop_back();
  EXPECT_EQ(refusal_text(admit_serve(*f.ctx, r, f.peer(f.member), 8)), "model 'unshared' is not shared by this provider");
  EXPECT_EQ(f.ctx->metrics->aup_refusals.load(), 1u);
}

// The switch is an environment variable, shared by the whole process, so the test clears it before
// the first check and again at the end.
TEST(Admission, ReplyToBindingAndItsSwitch) {
  ::unsetenv(kDisableReplyToBindEnv);
  EXPECT_TRUE(check_reply_to_binding("12D3KooWa", "12D3KooWa"));
  EXPECT_FALSE(check_reply_to_binding("12D3KooWa", "12D3KooWb"));
  // The comparison is exact: a trailing space is enough to make two ids differ.
  EXPECT_FALSE(check_reply_to_binding("12D3KooWa", "12D3KooWa "));
  for (const char* v : {"true", "01", ""}) {
    ::setenv(kDisableReplyToBindEnv, v, 1);
    // Only the exact value "1" turns the binding off; other values, even a set but empty variable,
    // leave it on.
    EXPECT_FALSE(check_reply_to_binding("a", "b")) << v;
  }
  ::setenv(kDisableReplyToBindEnv, "1", 1);
  EXPECT_TRUE(check_reply_to_binding("a", "b"));
  ::unsetenv(kDisableReplyToBindEnv);
}

// A ledger whose balance at kNow is exactly `balance`.
protocol::CreditLedger ledger_at(double balance) {
  auto l = protocol::credit_new(kNow);
  // Solves balance = base - spent for spent: a balance of -100,000 needs spent to be the base plus
  // 100,000.
  l.spent = protocol::kCreditBaseBalance - balance;
  return l;
}

TEST(DebtThrottle, SleepsOnlyConsumersInDebtAndNeverTheLastWorker) {
  Fixture f(share_policy_default());
  {
    std::lock_guard<std::mutex> lock(f.ctx->credit_mu);
    f.ctx->credit["debtor"] = ledger_at(-100'000);
    f.ctx->credit["even"] = ledger_at(0);
  }
  using Clock = std::chrono::steady_clock;
  // Returns how long the throttle held a request from who, the name its ledger is looked up by.
  auto timed = [&](const std::string& who, std::size_t max_concurrency) {
    const auto r = fakes::serve_request(who, "m");
    const auto t0 = Clock::now();
    debt_throttle(*f.ctx, &r, max_concurrency);
    return Clock::now() - t0;
  };
  // A peer with no ledger is not in debt. The 900 ms bound is half the 1.8 s sleep, which leaves
  // room for a slow machine without letting a real sleep pass.
  EXPECT_LT(timed("unknown", 8), std::chrono::milliseconds(900));
  EXPECT_LT(timed("even", 8), std::chrono::milliseconds(900));
  EXPECT_LT(timed("debtor", 1), std::chrono::milliseconds(900));  // one worker: never held by the throttle

  // With two workers one request may sleep (1.8 s at -100,000); a second at
  // the same time goes through.
  std::chrono::steady_clock::duration slept{};
  // slept is written by this thread and read only after join, so it needs no lock. The loop below
  // waits until the throttle counts this request, so the second call is sure to overlap the sleep.
  std::thread first([&] { slept = timed("debtor", 2); });
  while (f.ctx->throttled.load() == 0) std::this_thread::yield();
  // One of two workers is already asleep; holding this request too would leave none free, so the
  // debtor goes through at once.
  EXPECT_LT(timed("debtor", 2), std::chrono::milliseconds(900));
  first.join();
  EXPECT_GE(slept, std::chrono::milliseconds(1800));
  // The sleeper has given its place back. Were the count to stay at 1, later debtors with two
  // workers would pass unthrottled.
  EXPECT_EQ(f.ctx->throttled.load(), 0u);
}

TEST(EconomyRows, BalanceAndRateCapAsPublished) {
  Fixture f(share_policy_default());
  struct Case {
    double balance, shown, cap;
  };
  // Balances are shown to one decimal and caps to two. The caps fit 1 - 0.9 * debt / 50,000 with a
  // floor of 0.1: a debt of 25,000 gives 0.55, 50,000 gives 0.1, and 90,000 stays at 0.1. A
  // balance of zero or more gives 1.0.
  const std::vector<Case> cases{
      {1234.56, 1234.6, 1.0}, {0, 0, 1.0}, {-100, -100, 1.0},  // 0.9982 shows as 1.0
      {-25'000, -25'000, 0.55}, {-50'000, -50'000, 0.1}, {-90'000, -90'000, 0.1}, {-0.05, -0.1, 1.0},
  };
  {
    std::lock_guard<std::mutex> lock(f.ctx->credit_mu);
    // Keys p0 to p6 keep the case order both by insertion and as text, which the comparison by
    // index below needs; an eleventh case, p10, would sort before p2 as text.
    for (std::size_t i = 0; i < cases.size(); ++i) f.ctx->credit["p" + std::to_string(i)] = ledger_at(cases[i].balance);
  }
  const auto rows = credit_rows(*f.ctx, kNow);
  // Fatal on a mismatch, because the loop indexes rows by case number.
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i].libp2p_peer_id, "p" + std::to_string(i));
    EXPECT_DOUBLE_EQ(rows[i].balance, cases[i].shown) << cases[i].balance;
    EXPECT_DOUBLE_EQ(rows[i].rate_cap, cases[i].cap) << cases[i].balance;
  }
}

}  // namespace
}  // namespace agent::provider
