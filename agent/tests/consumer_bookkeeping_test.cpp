// The end of an answer reaches the client before the consumer's bookkeeping
// (ledger row, reputation write, receipt): with every thread of the store's
// pool busy, the Done still arrives; the bookkeeping then runs exactly once,
// also when the client leaves the moment it has the answer.
#include <gtest/gtest.h>

#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"
#include "agent/tests/fakes/provider_rig.hpp"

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
