#include "network/src/handle/handle.hpp"

#include <cstdio>
#include <optional>

namespace network {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// now + d, or no deadline when that cannot be represented.
Deadline deadline_after(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  if (d.count() < 0) return now;
  if (d > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

template <typename R>
base::Result<R, std::string> outcome(WaitOutcome<R> w, Deadline deadline, const std::string& timeout_text) {
  switch (w.status) {
    case WaitStatus::kValue:
      return std::move(*w.value);
    case WaitStatus::kTimedOut:
      return base::err(timeout_text);
    case WaitStatus::kDropped:
      break;
  }
  // The node lets go of a request whose deadline passed; the caller, waking
  // at the same moment, reports its time-out.
  if (deadline && Clock::now() >= *deadline) return base::err(timeout_text);
  return base::err(std::string(kReplyDropped));
}

// Sends `c`, waiting for room until `deadline` (none: as long as it takes).
// kFull when the deadline passed first, kClosed when the loop is gone.
std::optional<ChannelStatus> send_by(const CommandSender& tx, SwarmCommand c, Deadline deadline) {
  if (!deadline) return tx.send(std::move(c));
  return tx.send_until(std::move(c), *deadline);
}

// The request pattern: send, then wait for the one reply. With a deadline,
// queueing and waiting share it: the call returns at the deadline whether
// the time went to a full channel or to the node.
template <typename R, typename Make>
base::Result<R, std::string> request(const CommandSender& tx, Make make, Deadline deadline = std::nullopt,
                                     const std::string& timeout_text = {}) {
  auto [reply_tx, reply_rx] = oneshot<R>();
  if (auto st = send_by(tx, make(std::move(reply_tx)), deadline)) {
    if (*st == ChannelStatus::kFull) return base::err(timeout_text);
    return base::err(std::string(kLoopNotRunning));
  }
  return outcome(reply_rx.wait_until(deadline), deadline, timeout_text);
}

// Sends without blocking the coroutine's thread. While the channel is full
// the coroutine sleeps until the receiver takes a command out (the channel
// wakes it) or `deadline` passes. Same executor rules as
// OneShotReceiver::async_wait: a strand or a one-thread executor.
boost::asio::awaitable<std::optional<ChannelStatus>> async_send(const CommandSender& tx,
                                                                boost::asio::any_io_executor ex, SwarmCommand c,
                                                                Deadline deadline) {
  // Room is the common case: no timer, no waiter.
  if (auto st = tx.try_send(std::move(c)); !st || *st == ChannelStatus::kClosed) co_return st;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, deadline.value_or(Clock::time_point::max()));
  auto waiter = std::make_shared<RoomWaiter>();
  waiter->wake = [ex, weak = std::weak_ptr(timer), guard = detail::SerialGuard(ex)] {
    boost::asio::post(ex, [weak, guard] {
      guard.check();
      if (auto t = weak.lock()) t->cancel();
    });
  };
  // Out of line on every way out, also when the frame is destroyed unresumed
  // (a wake-up must not be posted to an executor that is gone).
  struct LeaveLine {
    const CommandSender& tx;
    std::shared_ptr<RoomWaiter> w;
    bool give_up = false;
    ~LeaveLine() { tx.stop_waiting(w, give_up); }
  } line{tx, waiter};
  for (;;) {
    // try_send_or_wait leaves `c` untouched when it refuses.
    auto st = tx.try_send_or_wait(std::move(c), waiter);
    if (!st || *st == ChannelStatus::kClosed) co_return st;
    if (deadline && Clock::now() >= *deadline) {
      line.give_up = true;
      co_return ChannelStatus::kFull;
    }
    // Ends when woken (cancelled) or at the deadline; either way, try again.
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

template <typename R, typename Make>
boost::asio::awaitable<base::Result<R, std::string>> async_request(const CommandSender& tx,
                                                                   boost::asio::any_io_executor ex, Make make,
                                                                   Deadline deadline = std::nullopt,
                                                                   std::string timeout_text = {}) {
  auto [reply_tx, reply_rx] = oneshot<R>();
  const auto st = co_await async_send(tx, ex, make(std::move(reply_tx)), deadline);
  if (st && *st == ChannelStatus::kFull) co_return base::err(std::move(timeout_text));
  if (st) co_return base::err(std::string(kLoopNotRunning));
  auto w = co_await reply_rx.async_wait(ex, deadline);
  co_return outcome(std::move(w), deadline, timeout_text);
}

// A reply that is itself a result passes its error text through unchanged.
template <typename R>
R flat(base::Result<R, std::string> r) {
  if (!r) return base::err(std::move(r).error());
  return std::move(*r);
}

base::Result<void, std::string> ack(base::Result<Ack, std::string> r) {
  if (!r) return base::err(std::move(r).error());
  return {};
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.9f", static_cast<double>(ns) / 1e9);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s + "s";
}

std::string proxy_timeout_text(std::chrono::nanoseconds d) {
  return "proxy_forward timed out after " + format_duration(d);
}

UnitResult node_announce(const NodeHandle& h, protocol::PeerRecord record) {
  return flat(request<UnitResult>(h.commands, [&](Reply<UnitResult> r) {
    return SwarmCommand{cmd::Announce{std::move(record), std::move(r)}};
  }));
}

CandidatesResult node_discover_providers(const NodeHandle& h, std::string model_id) {
  return flat(request<CandidatesResult>(h.commands, [&](Reply<CandidatesResult> r) {
    return SwarmCommand{cmd::DiscoverProviders{std::move(model_id), std::move(r)}};
  }));
}

UnitResult node_withdraw_model(const NodeHandle& h, std::string model_id) {
  return flat(request<UnitResult>(h.commands, [&](Reply<UnitResult> r) {
    return SwarmCommand{cmd::WithdrawModel{std::move(model_id), std::move(r)}};
  }));
}

base::Result<void, std::string> node_forget_discovery(const NodeHandle& h, std::string model_id) {
  return ack(request<Ack>(h.commands, [&](Reply<Ack> r) {
    return SwarmCommand{cmd::ForgetDiscovery{std::move(model_id), std::move(r)}};
  }));
}

CandidatesResult node_query_registry(const NodeHandle& h, std::string model_id) {
  return flat(request<CandidatesResult>(h.commands, [&](Reply<CandidatesResult> r) {
    return SwarmCommand{cmd::QueryRegistry{std::move(model_id), std::move(r)}};
  }));
}

base::Result<NetworkStatusRecord, std::string> node_network_status(const CommandSender& tx) {
  return request<NetworkStatusRecord>(
      tx, [](Reply<NetworkStatusRecord> r) { return SwarmCommand{cmd::NetworkStatus{std::move(r)}}; });
}

base::Result<std::vector<std::string>, std::string> node_list_network_models(const NodeHandle& h) {
  return request<std::vector<std::string>>(h.commands, [](Reply<std::vector<std::string>> r) {
    return SwarmCommand{cmd::ListNetworkModels{std::move(r)}};
  });
}

BytesResult node_proxy_forward_timeout(const CommandSender& tx, std::string peer_id, base::Bytes payload,
                                       std::chrono::nanoseconds timeout) {
  const auto deadline = deadline_after(timeout);
  return flat(request<BytesResult>(
      tx,
      [&](Reply<BytesResult> r) {
        return SwarmCommand{cmd::ProxyForward{std::move(peer_id), std::move(payload), deadline, std::move(r)}};
      },
      deadline, proxy_timeout_text(timeout)));
}

base::Result<void, std::string> node_shutdown(const NodeHandle& h, std::chrono::nanoseconds timeout) {
  auto r = request<Ack>(
      h.commands, [](Reply<Ack> reply) { return SwarmCommand{cmd::Shutdown{std::move(reply)}}; },
      deadline_after(timeout), "swarm shutdown timed out after " + format_duration(timeout));
  // Acknowledged, or the loop is gone or ending (channel closed, command
  // dropped): the thread ends without anything more from us.
  const bool ending = r || r.error() == kLoopNotRunning || r.error() == kReplyDropped;
  if (!ending) return base::err(std::move(r).error());
  if (h.thread) h.thread->join();
  return {};
}

UnitResult node_proxy_respond(const NodeHandle& h, std::string request_id, base::Bytes payload) {
  if (h.commands.send(SwarmCommand{cmd::ProxyRespond{std::move(request_id), std::move(payload)}})) {
    return base::err(std::string(kRespondNotRunning));
  }
  return {};
}

boost::asio::awaitable<BytesResult> async_node_proxy_forward_timeout(const CommandSender& tx,
                                                                     boost::asio::any_io_executor ex,
                                                                     std::string peer_id, base::Bytes payload,
                                                                     std::chrono::nanoseconds timeout) {
  const auto deadline = deadline_after(timeout);
  auto make = [&](Reply<BytesResult> r) {
    return SwarmCommand{cmd::ProxyForward{std::move(peer_id), std::move(payload), deadline, std::move(r)}};
  };
  auto r = co_await async_request<BytesResult>(tx, ex, make, deadline, proxy_timeout_text(timeout));
  co_return flat(std::move(r));
}

boost::asio::awaitable<CandidatesResult> async_node_discover_providers(const CommandSender& tx,
                                                                       boost::asio::any_io_executor ex,
                                                                       std::string model_id) {
  auto make = [&](Reply<CandidatesResult> r) {
    return SwarmCommand{cmd::DiscoverProviders{std::move(model_id), std::move(r)}};
  };
  auto r = co_await async_request<CandidatesResult>(tx, ex, make);
  co_return flat(std::move(r));
}

boost::asio::awaitable<CandidatesResult> async_node_query_registry(const CommandSender& tx,
                                                                   boost::asio::any_io_executor ex,
                                                                   std::string model_id) {
  auto make = [&](Reply<CandidatesResult> r) {
    return SwarmCommand{cmd::QueryRegistry{std::move(model_id), std::move(r)}};
  };
  auto r = co_await async_request<CandidatesResult>(tx, ex, make);
  co_return flat(std::move(r));
}

boost::asio::awaitable<base::Result<void, std::string>> async_node_forget_discovery(
    const CommandSender& tx, boost::asio::any_io_executor ex, std::string model_id) {
  auto make = [&](Reply<Ack> r) { return SwarmCommand{cmd::ForgetDiscovery{std::move(model_id), std::move(r)}}; };
  auto r = co_await async_request<Ack>(tx, ex, make);
  co_return ack(std::move(r));
}

boost::asio::awaitable<base::Result<std::vector<std::string>, std::string>> async_node_list_network_models(
    const CommandSender& tx, boost::asio::any_io_executor ex) {
  auto make = [](Reply<std::vector<std::string>> r) { return SwarmCommand{cmd::ListNetworkModels{std::move(r)}}; };
  co_return co_await async_request<std::vector<std::string>>(tx, ex, make);
}

boost::asio::awaitable<base::Result<std::vector<ServedModel>, std::string>> async_node_list_served_models(
    const CommandSender& tx, boost::asio::any_io_executor ex) {
  auto make = [](Reply<std::vector<ServedModel>> r) { return SwarmCommand{cmd::ListServedModels{std::move(r)}}; };
  co_return co_await async_request<std::vector<ServedModel>>(tx, ex, make);
}

boost::asio::awaitable<base::Result<NetworkStatusRecord, std::string>> async_node_network_status(
    const CommandSender& tx, boost::asio::any_io_executor ex, std::chrono::nanoseconds timeout) {
  auto make = [](Reply<NetworkStatusRecord> r) { return SwarmCommand{cmd::NetworkStatus{std::move(r)}}; };
  // Built before the await: g++ 12 miscompiles ?: inside a co_await expression.
  std::string timeout_text;
  if (timeout != std::chrono::nanoseconds::max()) timeout_text = "network status timed out after " + format_duration(timeout);
  auto r = co_await async_request<NetworkStatusRecord>(tx, ex, make, deadline_after(timeout), std::move(timeout_text));
  co_return r;
}

}  // namespace network
