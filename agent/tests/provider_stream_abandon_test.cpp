// A streamed answer whose client went away: once nobody has polled it for
// 30 s the provider closes the engine's request, frees the worker, and
// neither commits nor counts the serve. The real Ollama adapter runs against
// a fake engine that says when its answer's connection was closed; the
// provider's clock is moved on instead of waiting the 30 s.
#include <gtest/gtest.h>

#include "agent/src/adapters/ollama.hpp"
#include "agent/tests/fakes/bridge.hpp"
#include "agent/tests/fakes/client.hpp"
#include "agent/tests/fakes/fake_http.hpp"
#include "agent/tests/fakes/log_capture.hpp"

namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An engine that sends one piece every 200 ms for 60 s ("long"), or a short
// answer at once (any other model), and notes when a write found the
// connection closed.
struct LongEngine {
  static constexpr int kPieces = 300;
  fakes::Server server;
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0;                            // guarded by mu
  std::optional<Clock::time_point> start;  // guarded by mu
  std::optional<Clock::time_point> closed; // guarded by mu

  LongEngine() {
    server.route("POST", "/api/chat", [this](const fakes::Request& r, fakes::Conn& c) {
      const auto model = nlohmann::json::parse(r.body).at("model").get<std::string>();
      if (model != "long") {
        fakes::stream_lines(c, {R"({"message":{"content":"quick"}})", R"({"message":{"content":""},"done":true,"eval_count":1})"},
                            "application/x-ndjson");
        return;
      }
      c.begin_chunked(200, "application/x-ndjson");
      {
        std::lock_guard<std::mutex> lock(mu);
        start = Clock::now();
      }
      for (int i = 0; i < kPieces; ++i) {
        if (!c.chunk(R"({"message":{"content":"x"}})" "\n")) {
          std::lock_guard<std::mutex> lock(mu);
          closed = Clock::now();
          cv.notify_all();
          return;
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          ++sent;
        }
        c.pause_ms(200);
      }
      c.chunk(R"({"message":{"content":""},"done":true,"eval_count":300})" "\n");
      c.end_chunked();
    });
  }
  bool wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return closed.has_value(); });
  }
  bool is_closed() {
    std::lock_guard<std::mutex> lock(mu);
    return closed.has_value();
  }
};

TEST(ProviderStreamAbandon, AnAnswerNobodyPollsIsClosedAtTheEngine) {
  LongEngine engine;
  fakes::LogCapture log("velthorne_agent::provider");
  fakes::LoopRig provider(agent::provider::ProviderEngine(
      std::make_shared<agent::OllamaAdapter>(engine.server.url(), fakes::test_client(120s))));
  auto offset = std::make_shared<std::atomic<std::uint64_t>>(0);
  provider.ctx->clock = [offset] { return agent::provider::now_unix_ms() + offset->load(); };
  provider.start(1);  // one worker: a second chat runs only once it is freed

  auto timings = fakes::quick_timings();
  timings.stall_limit = 5s;
  timings.poll_backoff_max = 20ms;
  fakes::ConsumerRig consumer(timings);
  fakes::bridge(consumer, provider);
  consumer.net.discovery("long", std::vector<network::ProviderCandidate>{fakes::candidate_of(provider, "long")});
  consumer.net.discovery("quick", std::vector<network::ProviderCandidate>{fakes::candidate_of(provider, "quick")});

  // The client leaves after three pieces; the consumer stops polling.
  {
    boost::asio::io_context io;
    auto [tx, rx] = agent::make_worker_channel();
    auto req = consumer.request("long");
    req.events = std::move(tx);
    int texts = 0;
    boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
          while (auto ev = co_await rx.async_recv()) {
            if (std::holds_alternative<agent::WorkerText>(*ev) && ++texts == 3) rx.abandoner()();
          }
        },
        boost::asio::detached);
    io.run();
    ASSERT_EQ(texts, 3);
  }

  // 25 s without a poll: still wanted (a poll may be that late).
  offset->store(25'000);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(engine.is_closed());
  // Past 30 s: the provider closes the engine's request.
  offset->store(31'000);
  ASSERT_TRUE(engine.wait_closed(10s));
  {
    std::lock_guard<std::mutex> lock(engine.mu);
    EXPECT_LT(engine.sent, LongEngine::kPieces / 2) << "closed only near the generation's end";
    EXPECT_LT(*engine.closed - *engine.start, 30s);
  }

  // The worker is free again: the next chat is served by it.
  auto seen = consumer.run(consumer.request("quick"));
  ASSERT_TRUE(seen.done) << seen.error.value_or("");
  EXPECT_EQ(seen.text(), "quick");

  provider.finish();
  // The abandoned answer left no commitment (the quick chat's was used up
  // by its receipt) and counts neither as served nor as an error.
  const auto m = provider.ctx->metrics->metrics_snapshot();
  EXPECT_EQ(m.receipts_ledgered, 1u);
  EXPECT_EQ(provider.ctx->commitments.size(), 0u);
  EXPECT_EQ(m.requests_served, 1u);
  EXPECT_EQ(m.serve_errors, 0u);
  EXPECT_TRUE(log.contains("info streamed generation abandoned")) << [&] {
    std::string all;
    for (const auto& l : log.lines()) all += l + "\n";
    return all;
  }();
  engine.server.stop();
}

}  // namespace
