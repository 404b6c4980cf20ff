/*
 * Copies reputation scores and credit balances into rows and hands the finished snapshot to a
 * shared cell, again and again. The loop builds each snapshot from the state as it is then and
 * keeps nothing from the pass before.
 */
#include "agent/src/consumer/economy.hpp"

#include "network/src/event_loop/clock.hpp"

namespace agent::consumer {

status::EconomySnapshot consumer_economy_snapshot(const ConsumerState& state, std::uint64_t now_ms) {
  std::vector<status::ReputationRow> reputation;
  for (const auto& [peer, entry] : state.reputation.entries()) {
    reputation.push_back({peer, status::one_decimal(entry.score)});
  }
  std::vector<status::CreditRow> credit;
  {
    // The block ends the lock before the snapshot is built, so the credit mutex covers only the
    // row copies.
    std::lock_guard<std::mutex> lock(state.credit.mu);
    for (const auto& [peer, ledger] : state.credit.ledgers) {
      credit.push_back({std::nullopt, peer, status::one_decimal(protocol::credit_balance(ledger, now_ms))});
    }
  }
  return status::build_economy_snapshot("consumer", std::move(reputation), std::move(credit));
}

boost::asio::awaitable<void> gateway_ledger_tick(std::shared_ptr<ConsumerState> state,
                                                 std::shared_ptr<status::EconomyCell> cell,
                                                 std::chrono::nanoseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    cell->publish_economy_snapshot(consumer_economy_snapshot(*state, network::event_loop::now_unix_ms()));
    // The wait is counted from the end of publishing, so a slow pass delays the next one and
    // passes never overlap.
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // A timer error, such as a cancelled wait, ends the loop without another publish.
    if (ec) co_return;
  }
}

}  // namespace agent::consumer
