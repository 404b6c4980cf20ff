// The driver over a scripted swarm on a real io_context thread: commands
// from a node handle on other threads, swarm events, the routing cache read
// and written off the loop thread, the proxy dial's refusal, and the loop's
// end when the last sender goes.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "network/src/event_loop/driver.hpp"
#include "network/tests/support/log_capture.hpp"
#include "network/tests/support/scripted_swarm.hpp"

namespace VELTHORNE_UNITY_ID {

namespace el = network::event_loop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using network::test::ma;

const p2p::PeerId kA = p2p::test::numbered_peer(1, 0x33);
const p2p::PeerId kB = p2p::test::numbered_peer(2, 0x33);

// One loop on its own thread, as on the node.
struct LoopThread {
  boost::asio::io_context ioc;
  std::unique_ptr<network::test::ScriptedSwarm> owned = std::make_unique<network::test::ScriptedSwarm>(ioc.get_executor());
  network::test::ScriptedSwarm& swarm = *owned;
  network::CommandSender tx;
  std::promise<void> ended;
  std::thread thread;

  // `prepare` sets up the swarm's facts before the loop's first iteration.
  LoopThread(el::CoreInputs inputs, el::EventLoopSettings settings = {},
             std::function<void(network::test::FakeSwarm&)> prepare = {}) {
    auto [t, rx] = network::bounded_channel<network::SwarmCommand>(network::kCommandChannelCapacity);
    tx = std::move(t);
    if (prepare) swarm.post_to_fake(std::move(prepare));
    boost::asio::co_spawn(
        ioc,
        [this, rx = std::move(rx), inputs = std::move(inputs), settings]() mutable -> boost::asio::awaitable<void> {
          co_await el::drive(swarm, std::move(rx), std::move(inputs), settings);
          owned.reset();  // as the node releases its swarm last
          ended.set_value();
        },
        boost::asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~LoopThread() {
    tx = {};
    if (thread.joinable()) thread.join();
  }
};

template <typename Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

TEST(EventLoopDriver, ServesCommandsAndEndsWhenTheLastSenderGoes) {
  network::test::LogCapture logs("network.event_loop");
  el::CoreInputs in;
  in.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto loop = std::make_unique<LoopThread>(std::move(in));
  loop->swarm.push(el::in::ConnectionEstablished{kA, 1, "/ip4/10.0.0.1/tcp/4001", true});

  // The event and the command may meet in either order: ask until the peer shows.
  network::NetworkStatusRecord status;
  ASSERT_TRUE(eventually([&] {
    auto r = network::node_network_status(loop->tx);
    if (!r) return false;
    status = *r;
    return status.peers.size() == 1;
  }));
  EXPECT_EQ(status.peers[0].peer_id, kA.to_string());
  EXPECT_EQ(status.peers[0].path, "direct");
  EXPECT_EQ(status.peers[0].tcp_direct, 1u);

  // Many callers at once, from many threads.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, tx = loop->tx] {
      for (int j = 0; j < 50; ++j) ok += network::node_network_status(tx) ? 1 : 0;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok.load(), 16 * 50);

  auto ended = loop->ended.get_future();
  loop->tx = {};
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(logs.has("command channel closed, shutting down swarm"));
  loop.reset();
}

// The system id of a thread of this process that is blocked in open(2), if any.
std::optional<long> thread_blocked_in_open() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "syscall");
    long nr = -1;
    if (f >> nr && (nr == SYS_openat || nr == SYS_open)) return std::stol(task.path().filename().string());
  }
  return std::nullopt;
}

long loop_thread_id(LoopThread& loop) {
  return loop.swarm.with_fake([](auto&) { return static_cast<long>(::syscall(SYS_gettid)); });
}

TEST(EventLoopDriver, RoutingCacheIsReadAndWrittenOffTheLoopThread) {
  network::test::LogCapture logs("network.event_loop");
  network::test::LogCapture cache_logs("network.routing_cache");
  const fs::path dir = fs::temp_directory_path() / ("vel-drv-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto path = dir / "routing_cache.json";
  {
    // One usable pair, and one address the reader skips (with a debug line).
    std::ofstream f(path);
    f << R"({"version":1,"nodes":[{"peer_id":")" << kB.to_string()
      << R"(","addrs":["/ip4/10.0.0.2/tcp/1","/ip4/not-an-ip/tcp/1"]}]})";
  }
  el::CoreInputs in;
  in.routing_cache_path = path;
  in.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    // The routing table is in place before the first save, which follows the warm start.
    LoopThread loop(std::move(in), {}, [](network::test::FakeSwarm& f) {
      f.routing = {{kA, {ma("/ip4/10.0.0.1/tcp/4001"), ma("/ip4/10.0.0.1/udp/4001/quic-v1")}}};
    });
    const long loop_tid = loop_thread_id(loop);
    ASSERT_TRUE(eventually([&] {
      return loop.swarm.with_fake([](auto& f) { return f.template count<el::act::KadAddAddress>(); }) == 1;
    }));
    EXPECT_TRUE(eventually([&] { return logs.has("R-DHT-6: persisted routing table contacts=1"); }));
    std::ifstream f(path);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(text.find("\"version\": 1"), std::string::npos);
    EXPECT_NE(text.find(kA.to_string()), std::string::npos);
    EXPECT_EQ(text.find(kB.to_string()), std::string::npos);  // rewritten from the routing table
    EXPECT_TRUE(logs.has("R-DHT-6: warm-started routing table from cache contacts=1"));
    // The file was read and parsed on another thread than the loop's.
    std::size_t reader = 0;
    for (const auto& l : cache_logs.lines())
      if (l.text.rfind("routing_cache: skipping invalid multiaddr", 0) == 0) reader = l.thread;
    ASSERT_NE(reader, 0u);
    EXPECT_NE(static_cast<long>(reader), loop_tid);
  }
  fs::remove_all(dir);

  // The write: the temporary file is a FIFO, so the writer blocks opening it
  // until this test reads. Meanwhile the loop answers, and the blocked
  // thread is not the loop's.
  fs::create_directories(dir);
  const auto tmp = dir / "routing_cache.json.tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  logs.clear();
  el::CoreInputs in2;
  in2.routing_cache_path = dir / "routing_cache.json";
  in2.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    LoopThread loop(std::move(in2), {}, [](network::test::FakeSwarm& f) {
      f.routing = {{kA, {ma("/ip4/10.0.0.1/tcp/4001")}}};
    });
    const long loop_tid = loop_thread_id(loop);
    std::optional<long> writer;
    ASSERT_TRUE(eventually([&] { return (writer = thread_blocked_in_open()).has_value(); }));
    EXPECT_NE(*writer, loop_tid);
    auto status = network::node_network_status(loop.tx);
    EXPECT_TRUE(status) << "the loop thread is free while the file is written";
    std::ifstream fifo(tmp);  // lets the writer through
    const std::string written((std::istreambuf_iterator<char>(fifo)), {});
    EXPECT_NE(written.find(kA.to_string()), std::string::npos);
    // The write done, the loop hears of it.
    EXPECT_TRUE(eventually([&] { return logs.has("R-DHT-6: persisted routing table contacts=1"); }));
  }
  fs::remove_all(dir);
}

TEST(EventLoopDriver, ProxyDialSentToARunningLoopIsRefused) {
  network::test::LogCapture logs("network.event_loop");
  el::CoreInputs in;
  in.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  LoopThread loop(std::move(in));
  auto dial = [&](std::string target) {
    auto [tx, rx] = network::oneshot<network::TextResult>();
    EXPECT_FALSE(loop.tx.send(network::SwarmCommand{network::cmd::ProxyDial{std::move(target), std::move(tx)}}));
    return rx.wait();
  };
  auto refused = dial(kA.to_string());
  ASSERT_EQ(refused.status, network::WaitStatus::kValue);
  ASSERT_FALSE(*refused.value);
  EXPECT_EQ(refused.value->error(), "proxy dial not supported");
  auto bad = dial("not-a-peer");
  ASSERT_EQ(bad.status, network::WaitStatus::kValue);
  ASSERT_FALSE(*bad.value);
  EXPECT_EQ(bad.value->error().rfind("invalid peer_id: ", 0), 0u);
  // The target was dialled (a later forward may use the connection); no
  // listener was opened, and no loopback port was handed out.
  const auto dials = loop.swarm.with_fake([](auto& f) { return f.template of<el::act::Dial>(); });
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].peer, kA);
  EXPECT_EQ(loop.swarm.with_fake([](auto& f) { return f.template count<el::act::Listen>(); }), 0u);
  EXPECT_FALSE(logs.has("gRPC proxy listener started"));
}

// Replies to callers that wait as coroutines on one thread (as the gateway
// holds them) are handed over in bursts: every caller of a burst larger
// than the loop's turn gets its answer, none waits for its time-out. With
// and without the loop and the queue's consumer spinning before they sleep
// (where neither sleeps, a wake-up that is never posted shows only here).
TEST(EventLoopDriver, CoroutineCallersOnOneThreadGetEveryAnswerOfABurst) {
  struct Case {
    std::chrono::microseconds loop_spin, pop_spin;
  };
  for (const Case c : {Case{0us, 0us}, Case{200us, 0us}, Case{0us, 200us}, Case{200us, 200us}}) {
    SCOPED_TRACE("loop spin " + std::to_string(c.loop_spin.count()) + " us, pop spin " +
                 std::to_string(c.pop_spin.count()) + " us");
    auto queue = std::make_shared<network::SharedProxyQueue>(network::ProxyQueueLimits{.pop_spin = c.pop_spin});
    el::CoreInputs in;
    in.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    in.proxy_queue = queue;
    el::EventLoopSettings settings;
    settings.idle_spin = c.loop_spin;
    LoopThread loop(std::move(in), settings);
    const std::string self = loop.swarm.with_fake([](auto& f) { return f.self.to_string(); });
    std::atomic<bool> stop{false};
    std::thread provider([&, tx = loop.tx] {
      while (!stop) {
        if (auto r = queue->pop(20ms)) {
          (void)tx.send(network::SwarmCommand{network::cmd::ProxyRespond{r->request_id, std::move(r->payload)}});
        }
      }
    });

    constexpr int kCallers = 80, kRounds = 5;
    constexpr auto kWait = 5s;
    boost::asio::io_context callers;
    int answered = 0, woken_by_time_out = 0;
    std::vector<std::string> errors;
    for (int i = 0; i < kCallers; ++i) {
      boost::asio::co_spawn(
          callers,
          [&, i]() -> boost::asio::awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            for (int round = 0; round < kRounds; ++round) {
              const base::Bytes payload(16, static_cast<std::uint8_t>(i));
              const auto deadline = std::chrono::steady_clock::now() + kWait;
              auto r = co_await network::async_node_proxy_forward_timeout(loop.tx, ex, self, payload, kWait);
              // A caller whose wake-up was never posted still finds its answer
              // when its own time-out wakes it: that is a stall, not a pass.
              if (std::chrono::steady_clock::now() >= deadline) ++woken_by_time_out;
              if (!r) {
                errors.push_back(r.error());
              } else if (*r == payload) {
                ++answered;
              }
            }
          },
          boost::asio::detached);
    }
    callers.run();
    stop = true;
    provider.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(answered, kCallers * kRounds);
    EXPECT_EQ(woken_by_time_out, 0);
  }
}

// The loop's spin after work, on made-up times: it spins only while work came
// close together and recently, and a spell in which the thread was mostly off
// its core (this test burns no CPU between the steps) stops it for a while.
TEST(EventLoopDriver, SpinGateSpinsAfterCloseWorkAndBacksOffWhenPreempted) {
  using network::SpinGate;
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::chrono::microseconds budget, gap, idle_for;
    bool spins;
  };
  const Case cases[] = {
      {"no budget", 0us, 10us, 20us, false},
      {"close work, just now", 200us, 10us, 20us, true},
      {"close work, past the budget", 200us, 10us, 250us, false},
      {"work far apart", 200us, 1000us, 20us, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpinGate gate(c.budget);
    auto t = t0;
    for (int i = 0; i < 8; ++i) gate.arrived(t += c.gap);
    EXPECT_EQ(gate.keep_spinning(t + c.idle_for), c.spins);
  }

  // A 200 us budget: 100 us off the core within a spell is preemption.
  // Work 10 us apart, long enough for the smoothed gap to forget a pause.
  SpinGate gate(200us);
  auto t = t0;
  auto close_work = [&] {
    for (int i = 0; i < 64; ++i) gate.arrived(t += 10us);
  };
  close_work();
  ASSERT_TRUE(gate.keep_spinning(t + 10us));
  EXPECT_TRUE(gate.keep_spinning(t + 60us));    // a short step proves nothing
  EXPECT_FALSE(gate.keep_spinning(t + 180us));  // 170 us away from the core
  // Backed off: close work right after does not spin again at once.
  t += 800us;
  close_work();
  EXPECT_FALSE(gate.keep_spinning(t + 10us));
  // A second later it may.
  t += SpinGate::kBackOff;
  close_work();
  EXPECT_TRUE(gate.keep_spinning(t + 10us));
}

}  // namespace
