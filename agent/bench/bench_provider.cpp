// The provider's serving paths against what they are built on.
//
// provider_stream: one streamed serve of 10,000 pieces from a loopback
// Ollama-shaped engine, through the stream job, the stream table and the
// consumer's poll replies (encoded, decoded, pieces counted), against the
// Ollama adapter alone reading the same stream. Ours runs from the stream
// open's submission until the consumer decoded the Done frame; the
// reference from the chat call until its return. The consumer polls again
// at once after a poll that brought frames and pauses 50 us after one that
// did not (a real consumer waits 50 ms; at this rate that wait would be the
// whole measurement). items_per_second: pieces.
//
// provider_serve: 2,000 buffered serves (kind 0x10) of 1 KiB answers from
// an in-process engine through the loop's submission, 8 workers, the
// admission checks, the result table and the node's reply channel, against
// the same work pool running 2,000 jobs that each build a 1 KiB answer.
// items_per_second: requests.
//
// Both pairs run nine times each in random order; take the medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/bench/fixed_server.hpp"
#include "agent/bench/interleaved_main.hpp"
#include "agent/src/adapters/ollama.hpp"
#include "agent/src/provider/jobs.hpp"
#include "agent/src/serve/serve_request.hpp"
#include "network/src/handle/channel.hpp"

namespace {

using namespace agent;
constexpr int kPieces = 10'000;
constexpr int kRequests = 2'000;
constexpr const char* kConsumer = "12D3KooWbench";
// The consumer's pause after a poll that brought nothing new.
constexpr std::chrono::microseconds kPollPause{50};

// A node handle whose replies a thread of its own counts.
class CountingNode {
 public:
  CountingNode() {
    auto [tx, rx] = network::bounded_channel<network::SwarmCommand>(network::kCommandChannelCapacity);
    handle_.libp2p_peer_id = "12D3KooWprovider";
    handle_.commands = std::move(tx);
    handle_.proxy_queue = std::make_shared<network::SharedProxyQueue>();
    handle_.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    rx_ = std::move(rx);
    rx_.set_notify([this] {
      std::lock_guard<std::mutex> lock(mu_);
      woken_ = true;
      cv_.notify_all();
    });
    thread_ = std::thread([this] { drain(); });
  }
  ~CountingNode() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  const network::NodeHandle& handle() const { return handle_; }
  // Waits until `n` replies arrived in all.
  void wait_replies(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return replies_ >= n; });
  }

 private:
  void drain() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return woken_ || stop_; });
        if (stop_) return;
        woken_ = false;
      }
      std::uint64_t got = 0;
      for (;;) {
        auto v = rx_.try_receive();
        auto* c = std::get_if<network::SwarmCommand>(&v);
        if (c == nullptr) break;
        if (std::holds_alternative<network::cmd::ProxyRespond>(*c)) ++got;
      }
      std::lock_guard<std::mutex> lock(mu_);
      replies_ += got;
      cv_.notify_all();
    }
  }

  network::NodeHandle handle_;
  network::CommandReceiver rx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::uint64_t replies_ = 0;
  std::thread thread_;
};

provider::ContextPtr context(EngineAdapterPtr engine, const network::NodeHandle& node) {
  auto ctx = std::make_shared<provider::ProviderContext>(provider::ProviderEngine(std::move(engine)), node);
  ctx->say = [](std::string_view) {};
  return ctx;
}

base::Bytes payload(std::uint8_t kind, std::uint32_t n, const std::string& consumer = kConsumer) {
  serve::ServeRequest r;
  r.reply_to = consumer;
  r.model_ref = "m";
  r.messages.push_back({"user", "go", std::nullopt, std::nullopt, std::nullopt});
  for (int i = 0; i < 4; ++i) r.nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  base::Bytes p{kind};
  const auto json = serve::serve_request_to_json(r);
  p.insert(p.end(), json.begin(), json.end());
  return p;
}

EngineRequest engine_request() {
  EngineRequest r;
  r.model = "m";
  r.messages.push_back({"user", "go", std::nullopt, std::nullopt, std::nullopt});
  return r;
}

void BM_stream_ours(benchmark::State& state) {
  bench::FixedServer server(bench::http_response("application/x-ndjson", bench::ollama_stream_body(kPieces)));
  CountingNode node;
  auto ctx = context(std::make_shared<OllamaAdapter>(server.url(), HttpClient{HttpClientOptions{}}), node.handle());
  // The consumer here polls far above the per-peer poll rate a provider
  // admits: measured is the stream machinery, not the admission policy.
  ratelimit::RateLimitConfig unlimited;
  unlimited.rps = 1e12;
  unlimited.burst = 1e12;
  unlimited.max_tracked = 4096;
  ctx->fetch_limiter = ratelimit::rate_limiter_new(unlimited);
  auto pool = std::move(*workpool::WorkPool::create(1));
  auto control = std::move(*workpool::WorkPool::create(1));
  std::uint32_t n = 0;
  std::uint64_t polls = 0, total_polls = 0;
  for (auto _ : state) {
    ++n;
    serve::Nonce nonce{};
    for (int i = 0; i < 4; ++i) nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    const std::string consumer = kConsumer + std::to_string(n);
    provider::submit_inbound(*pool, *control, ctx, network::InboundProxyRequest{"s" + std::to_string(n), consumer, payload(0x13, n, consumer)}, 1);
    std::uint32_t index = 0;
    int pieces = 0;
    bool done = false;
    polls = 0;
    while (!done) {
      ++polls;
      const auto reply = provider::handle_stream_poll(*ctx, serve::encode_stream_poll(nonce, index), consumer);
      auto r = serve::decode_stream_frame(reply);
      const auto* c = r ? std::get_if<serve::StreamChunks>(&*r) : nullptr;
      if (c == nullptr) {  // not opened yet
        std::this_thread::sleep_for(kPollPause);
        continue;
      }
      auto chunks = serve::decode_serve_response(c->body);
      for (const auto& ch : *chunks) pieces += std::holds_alternative<serve::TextChunk>(ch) ? 1 : 0;
      index = c->next_index;
      done = c->done;
      if (chunks->empty()) std::this_thread::sleep_for(kPollPause);
    }
    if (pieces != kPieces) state.SkipWithError("pieces lost");
    total_polls += polls;
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
  state.counters["polls"] = static_cast<double>(total_polls) / static_cast<double>(state.iterations());
}

void BM_stream_ref(benchmark::State& state) {
  bench::FixedServer server(bench::http_response("application/x-ndjson", bench::ollama_stream_body(kPieces)));
  OllamaAdapter adapter(server.url(), HttpClient{HttpClientOptions{}});
  const auto req = engine_request();
  for (auto _ : state) {
    int pieces = 0;
    auto out = adapter.chat(req, [&](std::string_view) { ++pieces; });
    if (!out || pieces != kPieces) state.SkipWithError("chat failed");
  }
  state.SetItemsProcessed(state.iterations() * kPieces);
}

// Answers every chat with one 1 KiB piece.
class KibEngine : public EngineAdapter {
 public:
  std::string_view kind() const override { return "kib"; }
  EngineResult<std::vector<EngineModel>> list_models() const override { return std::vector<EngineModel>{}; }
  EngineResult<ChatOutcome> chat(const EngineRequest&, const OnChunk& on_chunk) const override {
    on_chunk(text_);
    ChatOutcome o;
    o.output_tokens = 256;
    return o;
  }

 private:
  std::string text_ = std::string(1024, 'k');
};

void BM_serve_ours(benchmark::State& state) {
  CountingNode node;
  auto ctx = context(std::make_shared<KibEngine>(), node.handle());
  auto pool = std::move(*workpool::WorkPool::create(8));
  std::vector<base::Bytes> payloads;
  for (std::uint32_t i = 0; i < kRequests; ++i) payloads.push_back(payload(0x10, i));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kRequests; ++i) {
      network::InboundProxyRequest r{"r", kConsumer, payloads[i]};
      // The loop answers a full queue itself; here the bench waits instead
      // so that every request is served.
      for (;;) {
        auto job = provider::make_provider_job(r, ctx, 8);
        if (pool->try_submit(job)) break;
        std::this_thread::yield();
      }
    }
    sent += kRequests;
    node.wait_replies(sent);
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_serve_ref(benchmark::State& state) {
  auto pool = std::move(*workpool::WorkPool::create(8));
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> target{0};
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    target += kRequests;  // before the batch, so the last job of it sees it
    for (int i = 0; i < kRequests; ++i) {
      for (;;) {
        workpool::PoolJob job([&] {
          base::Bytes answer(1024, 'k');
          benchmark::DoNotOptimize(answer.data());
          if (done.fetch_add(1) + 1 == target.load()) {
            std::lock_guard<std::mutex> lock(mu);
            cv.notify_all();
          }
        });
        if (pool->try_submit(job)) break;
        std::this_thread::yield();
      }
    }
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done.load() >= target.load(); });
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

}  // namespace

BENCHMARK(BM_stream_ours)->Name("provider_stream/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_stream_ref)->Name("provider_stream/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_serve_ours)->Name("provider_serve/ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_serve_ref)->Name("provider_serve/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return bench::run_interleaved(argc, argv); }
