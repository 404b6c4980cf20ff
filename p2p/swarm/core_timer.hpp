#pragma once
// The timer loop of a behaviour over a sans-I/O core.
#include <chrono>

#include "base/asio.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::swarm {

// Sleeps on `timer` until `core.next_deadline()` (an hour from now when there
// is none), then hands the core the time and wakes the swarm. Cancelling
// `timer` after feeding the core makes it read the deadline again. Run it in
// the owning behaviour's TaskScope: it touches timer and core after each wait.
template <class Core>
boost::asio::awaitable<void> run_core_timers(boost::asio::steady_timer& timer, Core& core, Context& cx) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const auto d = core.next_deadline();
    timer.expires_at(d ? *d : Clock::now() + std::chrono::hours(1));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (!ec) {
      core.on_timer(Clock::now());
      cx.wake();
    }
  }
}

}  // namespace p2p::swarm
