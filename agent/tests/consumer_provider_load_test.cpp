// The consumer against the provider's own loop under load: with every
// generation worker busy on a long answer, each running stream still gets
// its pieces as the engine makes them (polls are not queued behind
// generations); streams beyond the pool wait or are turned away as
// overloaded and come back, and none that started fails.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "agent/tests/fakes/bridge.hpp"

namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

agent::consumer::ConsumerTimings load_timings() {
  auto t = fakes::quick_timings();
  t.stream_exchange = 10s;
  t.poll_backoff_first = 5ms;
  t.poll_backoff_max = 20ms;
  t.stall_limit = 5s;
  t.stream_max_total = 30s;
  t.shed_wait_max = 30s;
  t.shed_pause_max = 50ms;
  // Paced as the gateway paces them: unpaced, five streams polling every
  // 20 ms overrun the provider's budget for one sender, and its refusals
  // can fall on the same stream for a second and more.
  t.poll_budget = agent::consumer::kProviderPollBudget;
  return t;
}

// An engine that answers each chat with `pieces` pieces, one every `gap`,
// and notes when it sent each (keyed by the chat's user text).
struct PacedEngine {
  int pieces = 10;
  std::chrono::milliseconds gap{200};
  std::mutex mu;
  std::map<std::string, std::vector<Clock::time_point>> sent;  // guarded by mu

  fakes::ScriptedEngine::Script script() {
    return [this](const agent::EngineRequest& r, const agent::OnChunk& on_chunk) -> agent::EngineResult<agent::ChatOutcome> {
      const std::string key = r.messages.back().content;
      for (int i = 0; i < pieces; ++i) {
        if (i > 0) std::this_thread::sleep_for(gap);
        {
          std::lock_guard<std::mutex> lock(mu);
          sent[key].push_back(Clock::now());
        }
        on_chunk("p" + std::to_string(i));
      }
      agent::ChatOutcome o;
      o.output_tokens = static_cast<std::uint64_t>(pieces);
      return o;
    };
  }
  std::vector<Clock::time_point> sent_for(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    return sent[key];
  }
};

// What one client saw, with the instant of each piece.
struct TimedSeen {
  std::vector<std::pair<std::string, Clock::time_point>> texts;
  std::optional<agent::CompletionResult> done;
  std::optional<std::string> error;
  std::string text() const {
    std::string s;
    for (const auto& t : texts) s += t.first;
    return s;
  }
};

TimedSeen timed_run(const fakes::ConsumerRig& rig, std::string user_text) {
  boost::asio::io_context io;
  auto [tx, rx] = agent::make_worker_channel();
  auto r = rig.request();
  r.messages = {fakes::user(user_text)};
  r.events = std::move(tx);
  TimedSeen seen;
  boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(r)), boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&seen, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        while (auto ev = co_await rx.async_recv()) {
          if (auto* t = std::get_if<agent::WorkerText>(&*ev)) seen.texts.emplace_back(t->text, Clock::now());
          if (auto* d = std::get_if<agent::WorkerDone>(&*ev)) seen.done = d->result;
          if (auto* e = std::get_if<agent::WorkerError>(&*ev)) seen.error = e->text;
        }
      },
      boost::asio::detached);
  io.run();
  return seen;
}

std::string whole_answer(int pieces) {
  std::string s;
  for (int i = 0; i < pieces; ++i) s += "p" + std::to_string(i);
  return s;
}

// Three workers, each held by a generation for its whole length, and two
// more chats waiting for a worker: every poll is answered while the pool is
// full, so each client has its first piece before the engine has sent its
// fourth (the gap between two pieces is far longer than a few polls), and
// half its answer before the engine has finished.
TEST(ConsumerProviderLoad, RunningStreamsGetTheirPiecesWhileEveryWorkerGenerates) {
  fakes::LoopRig provider;
  PacedEngine engine;
  provider.engine->script = engine.script();
  provider.start(3);
  fakes::ConsumerRig consumer(load_timings());
  fakes::bridge(consumer, provider);
  consumer.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate_of(provider)});

  std::vector<std::future<TimedSeen>> runs;
  for (int i = 0; i < 5; ++i) {
    runs.push_back(std::async(std::launch::async, [&consumer, i] { return timed_run(consumer, "chat-" + std::to_string(i)); }));
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("chat-" + std::to_string(i));
    const TimedSeen seen = runs[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(seen.done) << seen.error.value_or("");
    EXPECT_EQ(seen.text(), whole_answer(engine.pieces));
    const auto sent = engine.sent_for("chat-" + std::to_string(i));
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(engine.pieces));
    ASSERT_EQ(seen.texts.size(), sent.size());
    EXPECT_LT(seen.texts.front().second, sent[3]) << "first piece only after the engine's fourth";
    // Half the answer was shown while the engine was still making the rest.
    EXPECT_LT(seen.texts[sent.size() / 2].second, sent.back());
  }
  provider.finish();
  EXPECT_EQ(provider.ctx->metrics->metrics_snapshot().serve_errors, 0u);
}

// One worker and its eight places taken: further opens are turned away as
// overloaded, the consumer comes back after a pause, and every chat ends
// whole; nothing that started failed.
TEST(ConsumerProviderLoad, OpensBeyondThePoolAreShedAndComeBack) {
  fakes::LoopRig provider;
  PacedEngine engine;
  engine.pieces = 2;
  engine.gap = 20ms;
  provider.engine->script = engine.script();
  provider.start(1);
  fakes::ConsumerRig consumer(load_timings());
  fakes::bridge(consumer, provider);
  consumer.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate_of(provider)});

  constexpr int kChats = 14;
  std::vector<std::future<TimedSeen>> runs;
  for (int i = 0; i < kChats; ++i) {
    runs.push_back(std::async(std::launch::async, [&consumer, i] { return timed_run(consumer, "c" + std::to_string(i)); }));
  }
  for (auto& r : runs) {
    const TimedSeen seen = r.get();
    ASSERT_TRUE(seen.done) << seen.error.value_or("");
    EXPECT_EQ(seen.text(), whole_answer(engine.pieces));
  }
  provider.finish();
  const auto kinds = consumer.net.kinds(provider.own());
  // More opens than chats: some were shed and sent again.
  EXPECT_GT(std::count(kinds.begin(), kinds.end(), 0x13), kChats);
  EXPECT_EQ(provider.ctx->metrics->metrics_snapshot().serve_errors, 0u);
  EXPECT_EQ(provider.engine->seen().size(), static_cast<std::size_t>(kChats));
}

}  // namespace
