#pragma once
// The gateway's economy status: every period, one row per provider in the
// reputation table (its stored score, not decayed) and one per provider in
// the credit table (its balance now), published for the status endpoint's
// economy report under the role "consumer".
//
// Threading: a coroutine on the gateway's io_context for the gateway's life;
// it takes the reputation and the credit mutex one after the other, each
// only while it copies its rows.
#include <cstdint>
#include <memory>

#include "agent/src/consumer/state.hpp"
#include "agent/src/status/economy.hpp"
#include "base/asio.hpp"

namespace agent::consumer {

// The snapshot of one pass at `now_ms`.
status::EconomySnapshot consumer_economy_snapshot(const ConsumerState& state, std::uint64_t now_ms);

// Publishes at once, then every `period`; never returns (ends with the io_context).
boost::asio::awaitable<void> gateway_ledger_tick(std::shared_ptr<ConsumerState> state,
                                                 std::shared_ptr<status::EconomyCell> cell,
                                                 std::chrono::nanoseconds period = std::chrono::seconds(2));

}  // namespace agent::consumer
