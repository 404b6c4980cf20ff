// The end of an answer reaches the client before the consumer's bookkeeping
// (ledger row, reputation write, receipt): with every thread of the store's
// pool busy, the Done still arrives; the bookkeeping then runs exactly once,
// also when the client leaves the moment it has the answer.
#include <gtest/gtest.h>

#include "agent/src/consumer/receipt.hpp"
#include "agent/src/consumer/reputation.hpp"
#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"
#include "agent/tests/fakes/log_capture.hpp"
#include "agent/tests/fakes/provider_rig.hpp"
#include "network/src/event_loop/clock.hpp"

namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;

TEST(ConsumerBookkeeping, TheAnswersEndGoesOutFirstAndIsBookedOnceAfter) {
  auto cfg = fakes::booking_config();
  ASSERT_TRUE(cfg.store.has_value());
  fakes::ConsumerRig rig(fakes::quick_timings(), cfg);
  fakes::ModelProvider p({fakes::text_frame("hi"), fakes::done_frame(5)});
  rig.net.peer("p2p-a", p.script());
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a", p.public_key_hex())});

  // Both threads of the blocking pool held: no store write can run.
  fakes::Gate gate;
  for (int i = 0; i < 2; ++i) boost::asio::post(rig.runtime->blocking(), [&gate] { gate.wait(); });
  ASSERT_TRUE(gate.held(2));

  boost::asio::io_context io;
  auto [tx, rx] = agent::make_worker_channel();
  auto req = rig.request();
  req.events = std::move(tx);
  bool done = false;
  std::size_t rows_at_done = 99;
  boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        while (auto ev = co_await rx.async_recv()) {
          if (!std::holds_alternative<agent::WorkerDone>(*ev)) continue;
          done = true;
          rows_at_done = protocol::store_recent_ledger_rows(*cfg.store)->size();
          rx.abandoner()();  // the client leaves with its answer
          gate.open();
        }
      },
      boost::asio::detached);
  // Should the Done wait for the store, the pool is let go after a while so
  // that the test ends (and fails) instead of hanging.
  boost::asio::steady_timer fallback(io, 3s);
  fallback.async_wait([&](const boost::system::error_code&) { gate.open(); });
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The timer is cancelled once the request has finished its work.
        for (int i = 0; i < 2000 && !(done && p.receipts().size() == 1); ++i) co_await agent::consumer::wait_for(5ms);
        fallback.cancel();
      },
      boost::asio::detached);
  io.run();

  EXPECT_TRUE(done);
  EXPECT_EQ(rows_at_done, 0u) << "the answer's end waited for the ledger row";
  const auto rows = protocol::store_recent_ledger_rows(*cfg.store);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, "used");
  EXPECT_EQ((*rows)[0].tokens, 5u);
  EXPECT_TRUE(rig.state->reputation.provider_reputation("vel-a", 0).has_value());
  EXPECT_EQ(p.receipts().size(), 1u);
  EXPECT_EQ(cfg.metrics->metrics_snapshot().requests_consumed, 1u);
}

}  // namespace

namespace VELTHORNE_UNITY_ID {

// A provider's Done frame names the tokens it wants co-signed. The consumer
// signs no more than it asked for and no more than the text it received can
// hold; a provider that claims more is told off (WARN) and loses standing
// as an audit outlier would.
TEST(ConsumerBookkeeping, TheReceiptCarriesNoMoreTokensThanWereAskedForOrReceived) {
  const std::string ten(10, 'x');
  const agent::ToolCall call{"c1", "function", {"lookup", R"({"city":"Paris","days":3})"}};  // 6 + 25 bytes
  const std::uint64_t slack = agent::consumer::kReceiptTokenSlack;
  struct Case {
    const char* name;
    std::vector<base::Bytes> frames;
    std::optional<std::uint32_t> max_tokens;
    std::uint64_t signed_tokens;
    bool over_claim;
  };
  const std::vector<Case> cases = {
      {"an honest count", {fakes::text_frame(ten), fakes::done_frame(4)}, std::nullopt, 4, false},
      {"exactly the request's maximum", {fakes::text_frame(ten), fakes::done_frame(4)}, 4, 4, false},
      {"more than the request's maximum", {fakes::text_frame(ten), fakes::done_frame(9)}, 4, 4, true},
      {"more than the text can hold", {fakes::text_frame(ten), fakes::done_frame(5000)}, std::nullopt, 10 + slack, true},
      {"the largest count there is", {fakes::text_frame(ten), fakes::done_frame(UINT64_MAX)}, 1000, 10 + slack, true},
      {"an answer of tool calls only", {fakes::tool_calls_frame({call}), fakes::done_frame(31)}, std::nullopt, 31,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = fakes::booking_config();
    fakes::LogCapture logs("velthorne_agent::consumer");
    fakes::ConsumerRig rig(fakes::quick_timings(), cfg, /*audit_draw=*/1.0);
    fakes::ModelProvider p(c.frames);
    rig.net.peer("p2p-a", p.script());
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a", p.public_key_hex())});
    auto req = rig.request();
    req.max_tokens = c.max_tokens;
    auto seen = rig.run(std::move(req));
    ASSERT_TRUE(seen.done.has_value()) << seen.error.value_or("");

    const auto receipts = p.receipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].tokens, c.signed_tokens);
    const auto rows = protocol::store_recent_ledger_rows(*cfg.store);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].tokens, c.signed_tokens);
    EXPECT_EQ(logs.contains("claimed more tokens than it could have served"), c.over_claim);
    const auto rep = rig.state->reputation.provider_reputation("vel-a", network::event_loop::now_unix_ms());
    ASSERT_TRUE(rep.has_value());
    if (c.over_claim) {
      EXPECT_LT(*rep, agent::consumer::kReputationNeutral);
    } else {
      EXPECT_GT(*rep, agent::consumer::kReputationNeutral);
    }
  }
}

}  // namespace
