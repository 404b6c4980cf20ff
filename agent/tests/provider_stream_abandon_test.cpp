// Streamed answers on a network that loses replies and clients that leave.
// A consumer that is still there may go long without a poll arriving (a lost
// reply waits out its time-out, then is retried): its answer goes on. Only a
// silence longer than its stall window means it is gone: then the provider
// closes the engine's request, frees the worker, neither commits nor counts
// the serve, and gives the stream's room back to its owner at once. The real
// Ollama adapter runs against a fake engine that says when its answer's
// connection was closed; the provider's clock is moved on instead of waiting.
#include <gtest/gtest.h>

#include "agent/src/adapters/ollama.hpp"
#include "agent/tests/fakes/bridge.hpp"
#include "agent/tests/fakes/client.hpp"
#include "agent/tests/fakes/fake_http.hpp"
#include "agent/tests/fakes/log_capture.hpp"

namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An engine whose answer depends on the model:
//   "long"   one piece every 200 ms for 60 s;
//   "medium" 40 pieces 50 ms apart, then done;
//   "fail"   one piece, then, once the test releases it, an engine error;
//   any other model a short answer at once.
// It notes each answer whose connection it found closed.
struct Engine {
  static constexpr int kLongPieces = 300;
  static constexpr int kMediumPieces = 40;
  fakes::Server server;
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;         // guarded by mu
  bool released = false;  // guarded by mu

  Engine() {
    server.route("POST", "/api/chat", [this](const fakes::Request& r, fakes::Conn& c) {
      const auto model = nlohmann::json::parse(r.body).at("model").get<std::string>();
      if (model == "long" || model == "medium") {
        const bool longer = model == "long";
        c.begin_chunked(200, "application/x-ndjson");
        for (int i = 0; i < (longer ? kLongPieces : kMediumPieces); ++i) {
          if (!c.chunk(R"({"message":{"content":"x"}})" "\n")) {
            std::lock_guard<std::mutex> lock(mu);
            ++closed;
            cv.notify_all();
            return;
          }
          c.pause_ms(longer ? 200 : 50);
        }
        c.chunk(R"({"message":{"content":""},"done":true,"eval_count":40})" "\n");
        c.end_chunked();
        return;
      }
      if (model == "fail") {
        c.begin_chunked(200, "application/x-ndjson");
        c.chunk(R"({"message":{"content":"x"}})" "\n");
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return released; });
        }
        c.chunk(R"({"error":"model crashed"})" "\n");
        c.end_chunked();
        return;
      }
      fakes::stream_lines(c, {R"({"message":{"content":"quick"}})", R"({"message":{"content":""},"done":true,"eval_count":1})"},
                          "application/x-ndjson");
    });
  }
  ~Engine() {
    release();
    server.stop();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  bool wait_closed(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return closed >= n; });
  }
  int closed_count() {
    std::lock_guard<std::mutex> lock(mu);
    return closed;
  }
};

// A provider over the real Ollama adapter with a clock the test moves on.
struct Provider {
  explicit Provider(Engine& engine)
      : rig(agent::provider::ProviderEngine(
            std::make_shared<agent::OllamaAdapter>(engine.server.url(), fakes::test_client(120s)))) {
    rig.ctx->clock = [o = offset] { return agent::provider::now_unix_ms() + o->load(); };
  }
  void advance(std::uint64_t ms) { offset->fetch_add(ms); }
  std::shared_ptr<std::atomic<std::uint64_t>> offset = std::make_shared<std::atomic<std::uint64_t>>(0);
  fakes::LoopRig rig;
};

agent::consumer::ConsumerTimings timings() {
  auto t = fakes::quick_timings();
  t.stream_exchange = 300ms;  // a lost reply ends its exchange after this
  t.stall_limit = 30s;
  t.poll_backoff_max = 20ms;
  return t;
}

// Runs `n` chats of `model` at once; each client leaves after its first
// `leave_after` pieces. Returns once every consumer has ended.
void chats_whose_clients_leave(fakes::ConsumerRig& consumer, const std::string& model, int n, int leave_after) {
  boost::asio::io_context io;
  int left = 0;
  for (int i = 0; i < n; ++i) {
    auto [tx, rx] = agent::make_worker_channel();
    auto req = consumer.request(model);
    req.events = std::move(tx);
    boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&, leave_after, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
          int texts = 0;
          while (auto ev = co_await rx.async_recv()) {
            if (std::holds_alternative<agent::WorkerText>(*ev) && ++texts == leave_after) {
              ++left;
              rx.abandoner()();
            }
          }
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_EQ(left, n);
}

// Two poll replies lost, each waited out to the consumer's time-out; the
// provider's clock moves on 31 s over the first and 61 s over the second, as
// when the retried poll comes that much later: the answer completes whole.
TEST(ProviderStreamAbandon, AnAnswerWhosePollsComeLateCompletesWhole) {
  Engine engine;
  Provider provider(engine);
  provider.rig.start(1);
  fakes::ConsumerRig consumer(timings());
  const std::string sender = consumer.state->node.libp2p_peer_id;

  struct Lost {
    int poll;              // the nth poll whose reply is lost
    std::uint64_t gap_ms;  // how much later, on the provider's clock, the retry comes
  };
  const std::vector<Lost> lost{{3, 31'000}, {10, 61'000}};
  auto polls = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<std::vector<std::function<void(fakes::Action)>>>();
  auto held_mu = std::make_shared<std::mutex>();
  fakes::RecordingNode* node = &provider.rig.node;
  consumer.net.peer_async(provider.rig.own(), [&, node, sender, polls, held, held_mu](
                                                  base::Bytes payload, std::function<void(fakes::Action)> answer) {
    std::optional<std::uint64_t> gap;
    if (fakes::kind_of(payload) == 0x14) {
      const int nth = ++*polls;
      for (const auto& l : lost) {
        if (l.poll == nth) gap = l.gap_ms;
      }
    }
    node->push_then(sender, std::move(payload), [&, answer, gap, held, held_mu](base::Bytes reply) {
      if (!gap) return answer(fakes::Reply{std::move(reply)});
      // The provider answered; the reply never reaches the consumer, whose
      // retry comes `gap` later on the provider's clock.
      provider.advance(*gap);
      std::lock_guard<std::mutex> lock(*held_mu);
      held->push_back(answer);
    });
  });
  consumer.net.discovery("medium", std::vector<network::ProviderCandidate>{fakes::candidate_of(provider.rig, "medium")});

  auto seen = consumer.run(consumer.request("medium"));
  ASSERT_TRUE(seen.done) << seen.error.value_or("");
  EXPECT_EQ(seen.text(), std::string(Engine::kMediumPieces, 'x'));
  EXPECT_GT(polls->load(), 10);  // both losses happened
  EXPECT_EQ(engine.closed_count(), 0);
  provider.rig.finish();
  EXPECT_EQ(provider.rig.ctx->metrics->metrics_snapshot().requests_served, 1u);
  std::lock_guard<std::mutex> lock(*held_mu);
  held->clear();
}

// Polls stopped (the client left): the answer is wanted for as long as a
// live consumer may go without a poll, and closed at the engine past that.
TEST(ProviderStreamAbandon, AnAnswerNobodyPollsIsClosedPastTheStallWindow) {
  Engine engine;
  fakes::LogCapture log("velthorne_agent::provider");
  Provider provider(engine);
  provider.rig.start(1);  // one worker: a second chat runs only once it is freed
  fakes::ConsumerRig consumer(timings());
  fakes::bridge(consumer, provider.rig);
  consumer.net.discovery("long", std::vector<network::ProviderCandidate>{fakes::candidate_of(provider.rig, "long")});
  consumer.net.discovery("quick", std::vector<network::ProviderCandidate>{fakes::candidate_of(provider.rig, "quick")});

  chats_whose_clients_leave(consumer, "long", 1, 3);
  const auto start = Clock::now();

  // Longer than a poll's time-out, and than two of them, but inside the
  // stall window: still wanted.
  for (const std::uint64_t at : {31'000u, 61'000u, 115'000u}) {  // the test's own seconds come on top
    provider.offset->store(at);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(engine.closed_count(), 0) << at;
  }
  // Past the stall window: the provider closes the engine's request.
  provider.offset->store(121'000);
  ASSERT_TRUE(engine.wait_closed(1, 10s));
  EXPECT_LT(Clock::now() - start, 30s) << "closed only near the generation's end";

  // The worker is free again: the next chat is served by it.
  auto seen = consumer.run(consumer.request("quick"));
  ASSERT_TRUE(seen.done) << seen.error.value_or("");
  EXPECT_EQ(seen.text(), "quick");

  provider.rig.finish();
  // The abandoned answer left no commitment (the quick chat's was used up
  // by its receipt) and counts neither as served nor as an error.
  const auto m = provider.rig.ctx->metrics->metrics_snapshot();
  EXPECT_EQ(m.receipts_ledgered, 1u);
  EXPECT_EQ(provider.rig.ctx->commitments.size(), 0u);
  EXPECT_EQ(m.requests_served, 1u);
  EXPECT_EQ(m.serve_errors, 0u);
  EXPECT_TRUE(log.contains("info streamed generation abandoned")) << [&] {
    std::string all;
    for (const auto& l : log.lines()) all += l + "\n";
    return all;
  }();
}

// A stream nobody collects any more gives its owner's room back at once:
// after as many such streams from one gateway as it may hold, that gateway's
// next chat is answered, whether the streams were abandoned (no poll past the
// stall window) or failed at the engine after their clients left.
TEST(ProviderStreamAbandon, StreamsNobodyCollectsGiveTheirRoomBack) {
  constexpr int kStreams = static_cast<int>(agent::provider::kMaxStreamsPerOwner);
  for (const std::string model : {"long", "fail"}) {
    SCOPED_TRACE(model);
    Engine engine;
    Provider provider(engine);
    provider.rig.start(kStreams + 32);
    auto t = timings();
    t.stream_exchange = 10s;  // 128 opens at once take their time
    t.poll_budget = agent::consumer::kProviderPollBudget;  // 128 streams poll inside the provider's budget
    t.shed_pause_max = 100ms;
    t.shed_wait_max = 3s;  // the last chat waits this long for room, twice
    fakes::ConsumerRig consumer(t);
    fakes::bridge(consumer, provider.rig);
    consumer.net.discovery(model, std::vector<network::ProviderCandidate>{fakes::candidate_of(provider.rig, model)});
    consumer.net.discovery("quick", std::vector<network::ProviderCandidate>{fakes::candidate_of(provider.rig, "quick")});

    chats_whose_clients_leave(consumer, model, kStreams, 1);
    if (model == "long") {
      provider.offset->store(121'000);
      ASSERT_TRUE(engine.wait_closed(kStreams, 20s)) << engine.closed_count();
    } else {
      engine.release();
    }

    auto seen = consumer.run(consumer.request("quick"));
    EXPECT_TRUE(seen.done) << seen.error.value_or("");
    EXPECT_EQ(seen.text(), "quick");
    provider.rig.finish();
  }
}

}  // namespace
