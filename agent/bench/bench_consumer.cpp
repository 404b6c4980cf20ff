// The consumer against the provider's own loop in one process, the node
// replaced by an in-memory carrier: time to first piece and streamed pieces
// per second, each beside the engine called directly.
//
//   consumer_ttft/{ours,ref}           first piece of one chat (p50 in the row's counters)
//   consumer_pieces/{ours,ref}         one chat at the engine's full speed, pieces/s
//   consumer_paced16/{ours,ref}        16 chats at once, 200 pieces/s each, pieces/s
//   consumer_paced16_unlimited/...     the same without the provider's poll limiter
//                                      (50 polls/s per consumer, which 16 streams
//                                      polling every 50 ms exceed) and without the
//                                      consumer keeping its polls inside it
//
// Every piece of every chat is checked to arrive once and in order.
// Measures the consumer, the inference channel's framing and the provider
// (pool, stream table, polls); no network, node or HTTP layer.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agent/src/consumer/dispatch.hpp"
#include "agent/src/provider/context.hpp"
#include "agent/src/provider/loop.hpp"
#include "network/src/handle/handle.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Emits "0 ", "1 ", ... with `interval` between pieces (0: as fast as it can).
class PacedEngine : public agent::EngineAdapter {
 public:
  // Both settings are atomic because a benchmark sets them on its own thread while chats run on
  // others. chat() reads each once at its start, so a change only affects chats that begin
  // afterwards.
  std::atomic<int> pieces{1000};
  std::atomic<std::int64_t> interval_ns{0};
  std::string_view kind() const override { return "paced"; }
  agent::EngineResult<std::vector<agent::EngineModel>> list_models() const override {
    // The name has to agree with the model in Carrier::candidate() and in the requests that
    // Bench::chats() builds.
    agent::EngineModel m;
    m.name = "m";
    return std::vector<agent::EngineModel>{m};
  }
  agent::EngineResult<agent::ChatOutcome> chat(const agent::EngineRequest&,
                                              const agent::OnChunk& on_chunk) const override {
    const int n = pieces.load();
    const auto step = std::chrono::nanoseconds(interval_ns.load());
    auto next = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (step.count() > 0) {
        // Each deadline is counted from the previous deadline, not from the time of waking, so
        // late wake-ups do not add up. With a 5 ms step, piece 0 is due at 5 ms and piece 399 at
        // 2000 ms. A chat that falls behind emits without sleeping until it has caught up.
        next += step;
        std::this_thread::sleep_until(next);
      }
      // The text carries the piece's own index, which is what lets collect() detect a gap, a
      // repeat or a swap.
      on_chunk(std::to_string(i) + " ");
    }
    agent::ChatOutcome out;
    out.output_tokens = static_cast<std::uint64_t>(n);
    return out;
  }
};

network::IdentityPtr identity(const std::filesystem::path& dir, const char* name) {
  auto id = network::load_or_create_identity(dir / name);
  if (!id) std::abort();
  return *id;
}

// Both nodes in one: forwards of the consumer go onto the provider's queue
// as requests from the consumer; the provider's answers go back to them.
class Carrier {
 public:
  Carrier() : dir_(make_dir()) {
    auto [tx, rx] = network::bounded_channel<network::SwarmCommand>(network::kCommandChannelCapacity);
    rx_ = std::move(rx);
    // The callback only raises a flag under mu_ and wakes the carrier's thread. The commands
    // themselves are taken out in run(), so no sender ever executes serve().
    rx_.set_notify([this] {
      std::lock_guard<std::mutex> lock(mu_);
      woken_ = true;
      cv_.notify_all();
    });
    // Both handles send into the same channel, so a single thread serves the forwards and the
    // answers one after another. That is why pending_ and next_ need no lock.
    consumer_.commands = tx;
    provider_.commands = tx;
    auto cid = identity(dir_, "consumer.key");
    auto pid = identity(dir_, "provider.key");
    consumer_.libp2p_peer_id = cid->peer_id.to_string();
    consumer_.identity = cid;
    provider_.libp2p_peer_id = pid->peer_id.to_string();
    provider_.velthorne_peer_id = pid->velthorne_peer_id;
    provider_.public_key_hex = pid->public_key_hex();
    provider_.identity = pid;
    provider_.proxy_queue = std::make_shared<network::SharedProxyQueue>();
    provider_.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Started last, since run() and serve() use the receiver and both handles filled in above.
    thread_ = std::thread([this] { run(); });
  }
  ~Carrier() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under mu_ so the change cannot fall between the thread's check of the predicate and
      // its going to sleep, where the wake-up would be lost.
      stop_ = true;
      cv_.notify_all();
    }
    // The join comes before the close so that run() is no longer reading rx_ when it is closed.
    thread_.join();
    rx_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const network::NodeHandle& consumer() const { return consumer_; }
  const network::NodeHandle& provider() const { return provider_; }
  network::ProviderCandidate candidate() const {
    network::ProviderCandidate c;
    c.peer_id = provider_.velthorne_peer_id;
    c.libp2p_peer_id = provider_.libp2p_peer_id;
    c.public_key = provider_.public_key_hex;
    c.model_id = "m";
    return c;
  }

 private:
  static std::filesystem::path make_dir() {
    std::string t = "/tmp/bench-consumer-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and t then holds the real path.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }
  // A forward parks its reply handle in pending_ under a fresh id ("proxy-0", "proxy-1", ...) and
  // goes onto the provider's queue. The later ProxyRespond with the same id finds the handle and
  // completes the consumer's call. Discovery is answered with the one provider, and announcements
  // and withdrawals simply succeed. Any other kind of command gets no answer from here.
  void serve(network::SwarmCommand c) {
    if (auto* f = std::get_if<network::cmd::ProxyForward>(&c)) {
      const std::string id = "proxy-" + std::to_string(next_++);
      pending_.emplace(id, std::move(f->reply));
      provider_.proxy_queue->push(network::InboundProxyRequest{id, consumer_.libp2p_peer_id, std::move(f->payload)});
    } else if (auto* r = std::get_if<network::cmd::ProxyRespond>(&c)) {
      auto it = pending_.find(r->request_id);
      // An id is erased with its first answer, so a second answer to it, or one to an unknown id,
      // is dropped.
      if (it == pending_.end()) return;
      it->second.send(network::BytesResult(std::move(r->payload)));
      pending_.erase(it);
    } else if (auto* d = std::get_if<network::cmd::DiscoverProviders>(&c)) {
      d->reply.send(network::CandidatesResult(std::vector<network::ProviderCandidate>{candidate()}));
    } else if (auto* a = std::get_if<network::cmd::Announce>(&c)) {
      a->reply.send(network::UnitResult{});
    } else if (auto* w = std::get_if<network::cmd::WithdrawModel>(&c)) {
      w->reply.send(network::UnitResult{});
    }
  }
  void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || woken_; });
        if (stop_) return;
        // Cleared before the queue is drained, not after. A command that arrives during the drain
        // raises the flag again and the next wait returns at once; clearing it afterwards could
        // leave that command waiting.
        woken_ = false;
      }
      for (;;) {
        // Drained without holding mu_, because the notify callback takes that mutex and senders
        // would otherwise be held up behind serve().
        auto v = rx_.try_receive();
        auto* c = std::get_if<network::SwarmCommand>(&v);
        if (c == nullptr) break;
        serve(std::move(*c));
      }
    }
  }

  std::filesystem::path dir_;
  network::NodeHandle consumer_, provider_;
  network::CommandReceiver rx_;
  std::map<std::string, network::Reply<network::BytesResult>> pending_;  // the carrier's thread only
  std::uint64_t next_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false, stop_ = false;
  std::thread thread_;
};

// A provider loop and a consumer over one carrier, for the whole benchmark.
struct Bench {
  std::shared_ptr<PacedEngine> engine = std::make_shared<PacedEngine>();
  Carrier carrier;
  agent::provider::ContextPtr provider;
  std::stop_source stop;
  std::thread loop;
  std::shared_ptr<agent::consumer::ConsumerState> state;
  std::shared_ptr<agent::consumer::ConsumerRuntime> runtime;
  boost::asio::io_context io;
  // Keeps io.run() from returning while no chat is active.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread io_thread;

  explicit Bench(bool poll_limit) {
    // Without the provider's limit the consumer need not keep to it either.
    agent::consumer::ConsumerTimings timings;
    if (!poll_limit) timings.poll_budget = {};
    runtime = std::make_shared<agent::consumer::ConsumerRuntime>(timings, 2,
                                                                 [] { return 1.0; });  // no audits: they would add load
    provider = std::make_shared<agent::provider::ProviderContext>(agent::provider::ProviderEngine(engine),
                                                                  carrier.provider());
    provider->say = [](std::string_view) {};
    if (!poll_limit) {
      agent::ratelimit::RateLimitConfig c;
      c.rps = 1e9;
      c.burst = 1e9;
      c.max_tracked = 16;
      provider->fetch_limiter = agent::ratelimit::rate_limiter_new(c);
    }
    loop = std::thread([this] { (void)agent::provider::provider_start(provider, 3600, 64, stop.get_token()); });
    agent::consumer::ConsumerConfig cfg;
    cfg.node = carrier.consumer();
    state = agent::consumer::consumer_state_new(std::move(cfg));
    // Must precede the thread: without outstanding work io.run() would return at once, and
    // coroutines spawned later would never run.
    work.emplace(io.get_executor());
    io_thread = std::thread([this] { io.run(); });
  }
  ~Bench() {
    // Dropping the guard lets io.run() return once the outstanding coroutines have finished. The
    // provider is stopped only after that, so chats still in flight can be answered.
    work.reset();
    io_thread.join();
    stop.request_stop();
    loop.join();
  }

  // Filled in by collect() on the io thread and read by the caller once chats() has returned.
  // `first` means something only when pieces is above 0.
  struct Chat {
    Clock::time_point start, first;
    int pieces = 0;
    bool in_order = true, done = false;
  };

  // Runs `n` chats at once; returns when all have ended.
  std::vector<Chat> chats(int n) {
    // Sized in full up front, because each collect() holds a reference to its element and a
    // reallocation would leave it dangling.
    std::vector<Chat> out(static_cast<std::size_t>(n));
    std::mutex mu;
    std::condition_variable cv;
    int left = n;
    for (int i = 0; i < n; ++i) {
      auto [tx, rx] = agent::make_worker_channel();
      agent::consumer::WorkerRequest r;
      r.model = "m";
      agent::ChatMessage m;
      m.role = "user";
      m.content = "go";
      r.messages = {m};
      r.events = std::move(tx);
      r.state = state;
      r.runtime = runtime;
      Chat& chat = out[static_cast<std::size_t>(i)];
      // Taken before the coroutines are spawned, so the hop to the io thread counts towards the
      // time to first piece.
      chat.start = Clock::now();
      boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(r)), boost::asio::detached);
      // The callback refers to mu, cv and left on this stack frame. It notifies while holding mu,
      // so the waiter cannot see zero, return and destroy cv while notify_all() is still running.
      boost::asio::co_spawn(io, collect(std::move(rx), chat, [&] {
        std::lock_guard<std::mutex> lock(mu);
        --left;
        cv.notify_all();
      }), boost::asio::detached);
    }
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return left == 0; });
    return out;
  }

  // The receiver and the callback are taken by value so that they live in the coroutine's frame,
  // as co_spawn returns before the body is finished. The chat is only referenced and relies on
  // chats() waiting for ended().
  static boost::asio::awaitable<void> collect(agent::WorkerEventReceiver rx, Chat& chat, std::function<void()> ended) {
    while (auto ev = co_await rx.async_recv()) {
      if (auto* t = std::get_if<agent::WorkerText>(&*ev)) {
        if (chat.pieces == 0) chat.first = Clock::now();
        // The count so far is the index expected next. If "2 " were lost, "3 " would arrive while
        // pieces is 2 and clear the flag for good.
        if (t->text != std::to_string(chat.pieces) + " ") chat.in_order = false;
        ++chat.pieces;
      } else {
        // The last event that is not text decides: a chat that ends on anything but WorkerDone
        // counts as failed.
        chat.done = std::holds_alternative<agent::WorkerDone>(*ev);
      }
    }
    ended();
  }
};

// Each lives to the process end: its threads outlast the benchmarks. The
// paced chats have a consumer of their own: the provider delays a consumer
// in credit debt, and the full-speed chats leave this one 60000 tokens in it.
enum class Rig { kShared, kPaced, kPacedUnlimited };
// The first call builds all three rigs, whichever one is asked for, so their threads all exist
// from then on. Later calls only select one.
Bench& bench(Rig rig = Rig::kShared) {
  static Bench* shared = new Bench(true);
  static Bench* paced = new Bench(true);
  static Bench* unlimited = new Bench(false);
  return rig == Rig::kShared ? *shared : rig == Rig::kPaced ? *paced : *unlimited;
}

// The count is needed besides in_order, which cannot see a missing tail: 399 of 400 pieces would
// still be in order.
bool all_arrived(const std::vector<Bench::Chat>& chats, int pieces) {
  return std::all_of(chats.begin(), chats.end(),
                     [&](const Bench::Chat& c) { return c.done && c.in_order && c.pieces == pieces; });
}

// Takes a copy so that sorting leaves the caller's samples alone. For an even count it picks the
// upper middle value: of 40 samples, the one at index 20.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_Ttft_Ours(benchmark::State& state) {
  auto& b = bench();
  // Both settings are written again in each benchmark, because this rig's engine is shared with
  // the full-speed one, which leaves 20000 pieces behind.
  b.engine->pieces = 1;
  b.engine->interval_ns = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    auto chats = b.chats(1);
    if (!all_arrived(chats, 1)) state.SkipWithError("a piece was lost or out of order");
    const double s = std::chrono::duration<double>(chats[0].first - chats[0].start).count();
    ms.push_back(s * 1e3);
    // Only the span up to the first piece is reported; the end of the chat, which chats() also
    // waits for, stays out of the row.
    state.SetIterationTime(s);
  }
  state.counters["p50_ms"] = p50(ms);
}
BENCHMARK(BM_Ttft_Ours)->Name("consumer_ttft/ours")->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_Ttft_Ref(benchmark::State& state) {
  // A separate engine called on the benchmark's thread, with the interval left at its default of
  // 0, so the row shows the bare cost of one callback.
  PacedEngine engine;
  engine.pieces = 1;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    Clock::time_point first;
    (void)engine.chat({}, [&](std::string_view) { first = Clock::now(); });
    const double s = std::chrono::duration<double>(first - start).count();
    ms.push_back(s * 1e3);
    state.SetIterationTime(s);
  }
  state.counters["p50_ms"] = p50(ms);
}
BENCHMARK(BM_Ttft_Ref)->Name("consumer_ttft/ref")->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

constexpr int kFullSpeedPieces = 20000;

void BM_Pieces_Ours(benchmark::State& state) {
  auto& b = bench();
  b.engine->pieces = kFullSpeedPieces;
  b.engine->interval_ns = 0;
  for (auto _ : state) {
    auto chats = b.chats(1);
    if (!all_arrived(chats, kFullSpeedPieces)) state.SkipWithError("a piece was lost or out of order");
  }
  state.SetItemsProcessed(state.iterations() * kFullSpeedPieces);
}
// Real time, because the work happens on other threads while this one mostly sleeps; its own CPU
// time would make the rate look far too high.
BENCHMARK(BM_Pieces_Ours)->Name("consumer_pieces/ours")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pieces_Ref(benchmark::State& state) {
  PacedEngine engine;
  engine.pieces = kFullSpeedPieces;
  for (auto _ : state) {
    int n = 0;
    (void)engine.chat({}, [&](std::string_view p) { n += !p.empty(); });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kFullSpeedPieces);
}
BENCHMARK(BM_Pieces_Ref)->Name("consumer_pieces/ref")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kPacedChats = 16;
constexpr int kPacedPieces = 400;  // two seconds at 200 pieces/s
// In nanoseconds: 5 ms between pieces gives the 200 pieces/s per chat.
constexpr std::int64_t kPacedInterval = 5'000'000;

void BM_Paced_Ours(benchmark::State& state, bool poll_limit) {
  auto& b = bench(poll_limit ? Rig::kPaced : Rig::kPacedUnlimited);
  b.engine->pieces = kPacedPieces;
  b.engine->interval_ns = kPacedInterval;
  for (auto _ : state) {
    auto chats = b.chats(kPacedChats);
    if (!all_arrived(chats, kPacedPieces)) state.SkipWithError("a piece was lost or out of order");
  }
  // Each iteration delivers 16 x 400 = 6400 pieces and cannot take less than the engine's two
  // seconds, so the rate tops out near 3200 pieces/s. What is missing from that is delay added on
  // the way.
  state.SetItemsProcessed(state.iterations() * kPacedChats * kPacedPieces);
}
BENCHMARK_CAPTURE(BM_Paced_Ours, limited, true)
    ->Name("consumer_paced16/ours")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paced_Ours, unlimited, false)
    ->Name("consumer_paced16_unlimited/ours")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Paced_Ref(benchmark::State& state) {
  PacedEngine engine;
  engine.pieces = kPacedPieces;
  engine.interval_ns = kPacedInterval;
  for (auto _ : state) {
    std::vector<std::thread> runs;
    // One engine can serve all the threads, since chat() is const and keeps its progress in local
    // variables.
    for (int i = 0; i < kPacedChats; ++i) runs.emplace_back([&] { (void)engine.chat({}, [](std::string_view) {}); });
    // Joined inside the iteration, so the time runs until the slowest chat has ended, as it does
    // in chats().
    for (auto& t : runs) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kPacedChats * kPacedPieces);
}
BENCHMARK(BM_Paced_Ref)->Name("consumer_paced16/ref")->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
// The same function under a second name, giving the unlimited row a reference of its own. No polls
// take place here, so the limiter makes no difference to it.
BENCHMARK(BM_Paced_Ref)
    ->Name("consumer_paced16_unlimited/ref")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
