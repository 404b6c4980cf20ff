#pragma once
// A wake-up for coroutines on one io_context: wait() suspends until the next
// notify(). Waiters re-check their condition after waking, so a notify with
// no waiter is harmless. Single-threaded (the io_context's thread only).
#include <chrono>

#include "base/asio.hpp"

namespace p2p {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex) : t_(ex, std::chrono::steady_clock::time_point::max()) {}
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await t_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  void notify() { t_.cancel(); }

 private:
  boost::asio::steady_timer t_;
};

}  // namespace p2p
