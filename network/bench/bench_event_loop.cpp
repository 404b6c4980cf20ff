// The event loop's responsiveness and idle cost, each against the same loop
// without the load in the same run:
//
//   event_loop/network_status_{p50,p99}/ours   NetworkStatus round trips while
//       256 exchanges are in flight among 256 connected peers, each taking
//       10 ms at the far end: a command in, its reply, 10 ms, then the answer
//       as a swarm event, and the next exchange. (The proxy protocol's own
//       handlers are not in this build; this is their traffic shape through
//       the loop.)
//   event_loop/network_status_saturated_{p50,p99}/ours   the same without the
//       10 ms: every exchange starts again at once, so about 256 commands
//       wait in the channel all the time and the loop never idles
//   event_loop/network_status_*/ref            the same round trips, idle loop
//   event_loop/idle_cpu/ours                   loop-thread CPU seconds per
//       second of wall time with 1,000 connected idle peers
//   event_loop/idle_cpu/ref                    the same with no peer
//
// Each row's time is the measured quantity (manual time).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "network/src/event_loop/driver.hpp"
#include "network/tests/support/scripted_swarm.hpp"

namespace {

namespace el = network::event_loop;
using namespace std::chrono_literals;

struct Loop {
  boost::asio::io_context ioc;
  std::unique_ptr<network::test::ScriptedSwarm> owned = std::make_unique<network::test::ScriptedSwarm>(ioc.get_executor());
  network::test::ScriptedSwarm& swarm = *owned;
  network::CommandSender tx;
  std::thread thread;

  Loop() {
    auto [t, rx] = network::bounded_channel<network::SwarmCommand>(network::kCommandChannelCapacity);
    tx = std::move(t);
    el::CoreInputs in;
    in.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    el::EventLoopSettings s;
    s.select_seed = 7;
    boost::asio::co_spawn(
        ioc,
        [this, rx = std::move(rx), in = std::move(in), s]() mutable -> boost::asio::awaitable<void> {
          co_await el::drive(swarm, std::move(rx), std::move(in), s);
          owned.reset();
        },
        boost::asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Loop() {
    tx = {};
    thread.join();
  }
  // CPU time the loop thread has used so far.
  double cpu_seconds() {
    std::promise<double> p;
    boost::asio::post(ioc, [&] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      p.set_value(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
    });
    return p.get_future().get();
  }
};

p2p::PeerId nth(std::uint32_t n) { return p2p::test::numbered_peer(n, 0x7b); }

void connect_peers(Loop& loop, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    loop.swarm.push(el::in::ConnectionEstablished{nth(i), i + 1, "/ip4/10.1." + std::to_string(i / 250) + "." +
                                                                   std::to_string(i % 250) + "/tcp/4001", i % 2 == 0});
  }
  // Wait until the loop has them all.
  while (network::node_network_status(loop.tx)->peers.size() < n) std::this_thread::sleep_for(5ms);
}

std::vector<double> status_latencies(Loop& loop, int n) {
  std::vector<double> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = network::node_network_status(loop.tx);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    out.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double quantile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

// 256 exchanges in flight from one caller thread, as the gateway holds them:
// coroutines that each send one command, hand the swarm its event and wait
// for the reply without blocking the thread.
struct Load {
  boost::asio::io_context ioc;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::thread thread;
  std::chrono::milliseconds far_end;
  Load(Loop& loop, int n, std::chrono::milliseconds far) : far_end(far) {
    for (int i = 0; i < n; ++i) {
      boost::asio::co_spawn(ioc, exchange(loop, i), boost::asio::detached);
    }
    thread = std::thread([this] { ioc.run(); });
  }
  boost::asio::awaitable<void> exchange(Loop& loop, int i) {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto pid = nth(static_cast<std::uint32_t>(i));
    const auto peer = pid.to_string();
    boost::asio::steady_timer backoff(ex);
    while (!stop.load(std::memory_order_relaxed)) {
      auto [rtx, rrx] = network::oneshot<bool>();
      network::SwarmCommand c{network::cmd::PeerConnected{peer, std::move(rtx)}};
      while (auto full = loop.tx.try_send(std::move(c))) {
        if (*full == network::ChannelStatus::kClosed) co_return;
        backoff.expires_after(50us);
        boost::system::error_code ec;
        co_await backoff.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      auto r = co_await rrx.async_wait(ex, std::nullopt);
      benchmark::DoNotOptimize(r);
      if (far_end.count() > 0) {
        backoff.expires_after(far_end);
        boost::system::error_code ec;
        co_await backoff.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      loop.swarm.push(el::in::ProxyResponse{pid, static_cast<std::uint64_t>(i), {1, 2, 3}});
      done.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ~Load() {
    stop = true;
    thread.join();
  }
};

// `far_end`: none for an idle loop.
void run_status(benchmark::State& state, std::optional<std::chrono::milliseconds> far_end, double q) {
  Loop loop;
  connect_peers(loop, 256);
  std::unique_ptr<Load> load;
  if (far_end) {
    load = std::make_unique<Load>(loop, 256, *far_end);
    while (load->done.load() < 2560) std::this_thread::sleep_for(1ms);  // in full flow first
  }
  for (auto _ : state) {
    const auto lat = status_latencies(loop, 2000);
    state.SetIterationTime(quantile(lat, q));
  }
  if (load) state.counters["exchanges"] = static_cast<double>(load->done.load());
}

void idle_cpu(benchmark::State& state, std::uint32_t peers) {
  Loop loop;
  connect_peers(loop, peers);
  for (auto _ : state) {
    const double c0 = loop.cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double c1 = loop.cpu_seconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime((c1 - c0) / wall);
  }
}

}  // namespace

const std::optional<std::chrono::milliseconds> kIdle;
BENCHMARK_CAPTURE(run_status, p50_ours, std::optional(10ms), 0.50)->UseManualTime()->Iterations(1)->Name("event_loop/network_status_p50/ours");
BENCHMARK_CAPTURE(run_status, p50_ref, kIdle, 0.50)->UseManualTime()->Iterations(1)->Name("event_loop/network_status_p50/ref");
BENCHMARK_CAPTURE(run_status, p99_ours, std::optional(10ms), 0.99)->UseManualTime()->Iterations(1)->Name("event_loop/network_status_p99/ours");
BENCHMARK_CAPTURE(run_status, p99_ref, kIdle, 0.99)->UseManualTime()->Iterations(1)->Name("event_loop/network_status_p99/ref");
BENCHMARK_CAPTURE(run_status, sat_p50_ours, std::optional(0ms), 0.50)->UseManualTime()->Iterations(1)->Name("event_loop/network_status_saturated_p50/ours");
BENCHMARK_CAPTURE(run_status, sat_p50_ref, kIdle, 0.50)->UseManualTime()->Iterations(1)->Name("event_loop/network_status_saturated_p50/ref");
BENCHMARK_CAPTURE(run_status, sat_p99_ours, std::optional(0ms), 0.99)->UseManualTime()->Iterations(1)->Name("event_loop/network_status_saturated_p99/ours");
BENCHMARK_CAPTURE(run_status, sat_p99_ref, kIdle, 0.99)->UseManualTime()->Iterations(1)->Name("event_loop/network_status_saturated_p99/ref");
BENCHMARK_CAPTURE(idle_cpu, idle_cpu/ours, 1000)->UseManualTime()->Iterations(1)->Name("event_loop/idle_cpu/ours");
BENCHMARK_CAPTURE(idle_cpu, idle_cpu/ref, 0)->UseManualTime()->Iterations(1)->Name("event_loop/idle_cpu/ref");
