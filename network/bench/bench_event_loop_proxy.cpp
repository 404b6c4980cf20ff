// The proxy path and provider discovery through the event loop, each beside
// the same work without the loop in the same run:
//
//   event_loop/proxy_{1KiB,1MiB,16MiB}_c{N}/ours   ProxyForward to the node
//       itself from N concurrent callers (coroutines on one thread, as the
//       gateway holds them): the command into the loop, the request onto the
//       shared queue, a stub provider of 4 threads pops it and answers with
//       ProxyRespond, the loop hands the bytes to the caller. Exchanges/s;
//       p50/p99 latency in the counters.
//   event_loop/proxy_*/ref   the same callers and provider without the loop:
//       the caller pushes onto the queue itself and the provider answers
//       the caller's one-shot directly.
//   event_loop/discover_10000/ours   one DiscoverProviders handled by the
//       loop's core with 10,000 cached records (100 models of 100 providers),
//       answered from the discovery cache; p50 of 2,000.
//   event_loop/discover_10000/ref    the same with only the model's own 100
//       records cached.
//   event_loop/proxy_queue_full_rss/ours   resident memory (MiB, as the time)
//       with the shared queue held full by 1 MiB requests nobody pops;
//       ref: the process before.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "network/src/event_loop/driver.hpp"
#include "network/tests/support/fake_swarm.hpp"
#include "network/tests/support/scripted_swarm.hpp"

namespace {

namespace el = network::event_loop;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kProviderThreads = 4;
constexpr auto kRun = 1s;

struct Loop {
  asio::io_context ioc;
  std::unique_ptr<network::test::ScriptedSwarm> owned = std::make_unique<network::test::ScriptedSwarm>(ioc.get_executor());
  network::test::ScriptedSwarm& swarm = *owned;
  std::shared_ptr<network::SharedProxyQueue> queue;
  network::CommandSender tx;
  std::thread thread;

  explicit Loop(std::shared_ptr<network::SharedProxyQueue> q) : queue(std::move(q)) {
    auto [t, rx] = network::bounded_channel<network::SwarmCommand>(network::kCommandChannelCapacity);
    tx = std::move(t);
    el::CoreInputs in;
    in.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    in.proxy_queue = queue;
    asio::co_spawn(
        ioc,
        [this, rx = std::move(rx), in = std::move(in)]() mutable -> asio::awaitable<void> {
          co_await el::drive(swarm, std::move(rx), std::move(in), {});
          owned.reset();
        },
        asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Loop() {
    tx = {};
    thread.join();
  }
};

double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Callers: `n` coroutines on one thread, each running `one()` in a loop
// until the run time has passed; returns the latencies.
template <typename One>
std::vector<double> run_callers(int n, One one) {
  asio::io_context ioc;
  std::vector<double> lat;
  const auto end = std::chrono::steady_clock::now() + kRun;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          while (std::chrono::steady_clock::now() < end) {
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = co_await one(ex);
            if (!ok) co_return;
            lat.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
          }
        },
        asio::detached);
  }
  ioc.run();
  return lat;
}

void report(benchmark::State& state, std::vector<double> lat) {
  state.SetIterationTime(std::chrono::duration<double>(kRun).count());
  state.SetItemsProcessed(static_cast<std::int64_t>(lat.size()));
  state.counters["p50_us"] = quantile(lat, 0.50) * 1e6;
  state.counters["p99_us"] = quantile(lat, 0.99) * 1e6;
}

void proxy_ours(benchmark::State& state, std::size_t size, int callers) {
  auto queue = std::make_shared<network::SharedProxyQueue>();
  Loop loop(queue);
  const std::string self = loop.swarm.with_fake([](auto& f) { return f.self.to_string(); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> provider;
  for (int i = 0; i < kProviderThreads; ++i) {
    provider.emplace_back([&] {
      while (!stop) {
        auto r = queue->pop();
        if (!r) continue;
        (void)loop.tx.send(network::SwarmCommand{network::cmd::ProxyRespond{r->request_id, std::move(r->payload)}});
      }
    });
  }
  const base::Bytes payload(size, 0x42);
  for (auto _ : state) {
    report(state, run_callers(callers, [&](asio::any_io_executor ex) -> asio::awaitable<bool> {
             auto r = co_await network::async_node_proxy_forward_timeout(loop.tx, ex, self, payload, 30s);
             co_return r && r->size() == size;
           }));
  }
  stop = true;
  for (auto& t : provider) t.join();
}

void proxy_ref(benchmark::State& state, std::size_t size, int callers) {
  network::SharedProxyQueue queue;
  std::mutex mu;
  std::map<std::string, network::Reply<network::BytesResult>> waiting;
  std::atomic<bool> stop{false};
  std::vector<std::thread> provider;
  for (int i = 0; i < kProviderThreads; ++i) {
    provider.emplace_back([&] {
      while (!stop) {
        auto r = queue.pop();
        if (!r) continue;
        network::Reply<network::BytesResult> reply;
        {
          std::lock_guard lk(mu);
          auto it = waiting.find(r->request_id);
          reply = std::move(it->second);
          waiting.erase(it);
        }
        reply.send(std::move(r->payload));
      }
    });
  }
  const base::Bytes payload(size, 0x42);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    report(state, run_callers(callers, [&](asio::any_io_executor ex) -> asio::awaitable<bool> {
             auto [tx, rx] = network::oneshot<network::BytesResult>();
             const std::string id = "proxy-local-" + std::to_string(++seq);
             {
               std::lock_guard lk(mu);
               waiting.emplace(id, std::move(tx));
             }
             (void)queue.push(network::InboundProxyRequest{id, "self", payload});
             auto w = co_await rx.async_wait(ex, std::nullopt);
             co_return w.value && *w.value && (*w.value)->size() == size;
           }));
  }
  stop = true;
  for (auto& t : provider) t.join();
}

void discover(benchmark::State& state, int models) {
  network::test::FakeSwarm sw;
  el::EventLoopCore core({}, el::CoreInputs{{}, {}, {}, {}, std::make_shared<std::atomic<std::uint64_t>>(0), {}, {}, false},
                         sw);
  const el::Now now{el::Clock::now(), 1'700'000'000'000'000'000ull};
  for (int m = 0; m < models; ++m) {
    for (int p = 0; p < 100; ++p) {
      protocol::PeerRecord r;
      r.model_id = "model-" + std::to_string(m);
      r.libp2p_peer_id = p2p::test::numbered_peer(static_cast<std::uint32_t>(p), 0x44).to_string();
      r.peer_id = "vel-" + std::to_string(p);
      r.updated_unix_ms = 1'700'000'000'000;
      core.state().known_peers[el::known_peer_key(r)] = r;
    }
  }
  core.state().discover_cache["model-0"] = el::DiscoverCacheEntry{1'700'000'000'000, 0};
  std::vector<double> lat;
  for (auto _ : state) {
    lat.clear();
    for (int i = 0; i < 2000; ++i) {
      auto [tx, rx] = network::oneshot<network::CandidatesResult>();
      const auto t0 = std::chrono::steady_clock::now();
      core.on_command(network::SwarmCommand{network::cmd::DiscoverProviders{"model-0", std::move(tx)}}, now);
      lat.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      auto w = rx.wait();
      if (!w.value || !*w.value || (*w.value)->size() != 100) state.SkipWithError("wrong answer");
    }
    state.SetIterationTime(quantile(lat, 0.5));
  }
}

double rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The queue's default budget (512 MiB) holds 512 requests of 1 MiB; 4,096
// pushes drop the oldest and the resident size stays at the budget.
void queue_full_rss(benchmark::State& state, bool fill) {
  for (auto _ : state) {
    network::SharedProxyQueue q;
    const double before = rss_mib();
    if (fill) {
      for (int i = 0; i < 4096; ++i) (void)q.push(network::InboundProxyRequest{"proxy-" + std::to_string(i), "p", base::Bytes(1 << 20, 1)});
    }
    const double after = rss_mib();
    state.SetIterationTime(fill ? after : before);
    state.counters["queued"] = static_cast<double>(q.size());
    state.counters["queued_mib"] = static_cast<double>(q.bytes()) / (1 << 20);
  }
}

}  // namespace

#define PROXY_ROWS(label, size, c)                                                                            \
  BENCHMARK_CAPTURE(proxy_ours, label##_c##c##_ours, size, c)->UseManualTime()->Iterations(1)->Name(          \
      "event_loop/proxy_" #label "_c" #c "/ours");                                                            \
  BENCHMARK_CAPTURE(proxy_ref, label##_c##c##_ref, size, c)->UseManualTime()->Iterations(1)->Name(            \
      "event_loop/proxy_" #label "_c" #c "/ref")

PROXY_ROWS(1KiB, 1024, 1);
PROXY_ROWS(1KiB, 1024, 16);
PROXY_ROWS(1KiB, 1024, 512);
PROXY_ROWS(1MiB, 1 << 20, 1);
PROXY_ROWS(1MiB, 1 << 20, 16);
PROXY_ROWS(16MiB, 16 << 20, 1);
BENCHMARK_CAPTURE(discover, ours, 100)->UseManualTime()->Iterations(1)->Name("event_loop/discover_10000/ours");
BENCHMARK_CAPTURE(discover, ref, 1)->UseManualTime()->Iterations(1)->Name("event_loop/discover_10000/ref");
BENCHMARK_CAPTURE(queue_full_rss, ours, true)->UseManualTime()->Iterations(1)->Name("event_loop/proxy_queue_full_rss/ours");
BENCHMARK_CAPTURE(queue_full_rss, ref, false)->UseManualTime()->Iterations(1)->Name("event_loop/proxy_queue_full_rss/ref");
