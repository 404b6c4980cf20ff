// The consumer request as a whole: the retry after every provider failed,
// discovery and registry, what a success is accounted as, text reaching the
// handler while the provider still generates, and no thread per poll.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/src/metrics/agent_metrics.hpp"
#include "agent/src/consumer/attempt.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"
#include "agent/tests/fakes/log_capture.hpp"

namespace VELTHORNE_UNITY_ID {

using fakes::Action;
using fakes::done_frame;
using fakes::Fail;
using fakes::Reply;
using fakes::text_frame;
using namespace std::chrono_literals;

// Expected errors are built through EngineError, as the consumer's are, so the tests compare the
// message and don't depend on how to_string() dresses it.
std::string http(const std::string& text) { return agent::EngineError::http(text).to_string(); }

// Answers whatever it is sent, not just a stream open, with an overloaded frame.
const fakes::PeerScript kOverloaded = [](base::BytesView) -> Action {
  return Reply{agent::serve::encode_stream_frame(agent::serve::StreamOverloaded{})};
};

// Two passes over two candidates: a sheds and b cannot be dialled, the cached discovery is
// dropped, a second lookup runs, and both are tried again. Because b failed in another way than
// shedding, there is no pause and repeat within a pass, hence two messages per provider.
TEST(ConsumerRequest, EveryProviderFailingBeforeTextRunsTheRequestOnceMore) {
  fakes::ConsumerRig rig;
  fakes::LogCapture logs("velthorne_agent::consumer");
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a"), fakes::candidate("b")});
  rig.net.peer("p2p-a", kOverloaded);
  rig.net.peer("p2p-b", [](base::BytesView) -> Action { return Fail{"dial failed"}; });
  auto seen = rig.run(rig.request());
  // Both passes end with b, so its error is reported and not the overload of a.
  EXPECT_EQ(seen.error, http("dial failed"));  // the last attempt's error of the second pass
  EXPECT_TRUE(seen.texts.empty());
  EXPECT_EQ(rig.net.forget_calls("m"), 1);
  EXPECT_EQ(rig.net.discover_calls("m"), 2);
  EXPECT_EQ(rig.net.kinds("p2p-a").size(), 2u);
  EXPECT_EQ(rig.net.kinds("p2p-b").size(), 2u);
  // The attempt number counts candidates within a pass, and total is how many the pass had.
  EXPECT_TRUE(logs.contains("provider attempt failed provider=p2p-a attempt=1 total=2"));
  EXPECT_TRUE(logs.contains("provider attempt failed provider=p2p-b attempt=2 total=2"));
  EXPECT_TRUE(logs.contains("C11 bypass: all candidates failed — invalidating discover cache and retrying with a fresh "
                            "lookup model=m"));
  // Each failure costs reputation: twice x0.6 from a fresh 50.
  EXPECT_NEAR(*rig.state->reputation.provider_reputation("vel-a", 0), 18.0, 1e-9);
}

// A provider that turns a stream away at its open has run nothing: when
// every provider did, the request waits and tries them again instead of
// failing an answer nobody began.
TEST(ConsumerRequest, ProvidersThatAllShedTheRequestAreTriedAgainAfterAPause) {
  struct Case {
    const char* name;
    // With 2, fetch_add returns 0 and 1 for the opens turned away and 2 for the one served, so the
    // counter ends at 3.
    int a_sheds;  // opens a turns away before it serves; -1: all of them
    std::optional<std::string> error;
    int forget_calls;
  };
  const Case cases[] = {
      {"a serves on its third open", 2, std::nullopt, 0},
      {"nobody ever has room: the wait ends, then the fresh lookup", -1, http(agent::consumer::kShedAtOpen), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ConsumerRig rig;
    fakes::ModelProvider p({text_frame("hi"), done_frame(1)});
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a"), fakes::candidate("b")});
    auto opens = std::make_shared<std::atomic<int>>(0);
    rig.net.peer("p2p-a", [serve = p.script(), opens, sheds = c.a_sheds](base::BytesView req) -> Action {
      // Just the open may be shed. Once a stream is accepted, its polls have to reach the fake
      // model or the answer could not be read.
      const bool open = !req.empty() && req[0] == static_cast<std::uint8_t>(agent::serve::MessageKind::kStreamOpen);
      // For -1 the first condition already holds, so the counter is not touched; that case is
      // judged by the number of messages instead.
      if (open && (sheds < 0 || opens->fetch_add(1) < sheds)) return kOverloaded(req);
      return serve(req);
    });
    rig.net.peer("p2p-b", kOverloaded);
    auto seen = rig.run(rig.request());
    EXPECT_EQ(seen.error, c.error);
    // Zero when a serves during the waits of the first pass; one when the waits ran out and the
    // request fell back to dropping the cache and looking up afresh.
    EXPECT_EQ(rig.net.forget_calls("m"), c.forget_calls);
    if (!c.error) {
      EXPECT_EQ(seen.text(), "hi");
      EXPECT_EQ(opens->load(), 3);
    } else {
      // Tried more than once per pass: the pauses ran.
      EXPECT_GT(rig.net.kinds("p2p-a").size(), 2u);
    }
  }
}

// The registry is asked when discovery answers with an empty list. Finding nobody counts as a
// failed pass, so the cache is dropped once and both sources are asked again, which gives two
// registry calls. A discovery error is different: the request ends there, with no registry query
// and no second pass.
TEST(ConsumerRequest, WhereTheCandidatesComeFrom) {
  struct Case {
    const char* name;
    std::optional<network::CandidatesResult> discovery, registry;
    std::optional<std::string> error;
    int registry_calls, forget_calls;
  };
  const std::vector<network::ProviderCandidate> one{fakes::candidate("a")};
  const std::vector<network::ProviderCandidate> none;
  const std::vector<Case> cases = {
      {"discovery finds it: no registry query", one, std::nullopt, std::nullopt, 0, 0},
      {"the registry fills in", none, one, std::nullopt, 1, 0},
      {"a failed registry query is only logged", none, network::CandidatesResult(base::err(std::string("no peers"))),
       http("no provider for model 'm'"), 2, 1},
      {"nobody serves it", none, none, http("no provider for model 'm'"), 2, 1},
      {"a discovery error ends the request", network::CandidatesResult(base::err(std::string("swarm not running"))),
       std::nullopt, http("discover: swarm not running"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ConsumerRig rig;
    fakes::ModelProvider p({text_frame("hi"), done_frame(1)});
    // A source left unset gets no script; the expected call counts show whether the request asked
    // it.
    if (c.discovery) rig.net.discovery("m", *c.discovery);
    if (c.registry) rig.net.registry("m", *c.registry);
    rig.net.peer("p2p-a", p.script());
    auto seen = rig.run(rig.request());
    EXPECT_EQ(seen.error, c.error);
    if (!c.error) {
      EXPECT_EQ(seen.text(), "hi");
    }
    EXPECT_EQ(rig.net.registry_calls("m"), c.registry_calls);
    EXPECT_EQ(rig.net.forget_calls("m"), c.forget_calls);
  }
}

// Two questions decide the bookkeeping: was the provider our own, and were there tokens. Receipt
// and ledger row need a foreign provider and tokens, the consumed counters need tokens alone, and
// reputation and audit need a foreign provider alone.
TEST(ConsumerRequest, WhatASuccessIsAccountedAs) {
  struct Case {
    const char* name;
    bool self;
    std::uint64_t tokens;
    bool receipt, counted, ledgered, reputation, audited;
  };
  const Case cases[] = {
      {"another provider, tokens", false, 7, true, true, true, true, true},
      {"another provider, no tokens", false, 0, false, false, false, true, true},
      {"our own provider, tokens", true, 7, false, true, false, false, false},
      {"our own provider, no tokens", true, 0, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = fakes::booking_config();
    ASSERT_TRUE(cfg.store.has_value());
    // Our own provider is recognised by its libp2p id, the same id the candidate is dialled under.
    if (c.self) cfg.self_provider = "p2p-a";
    fakes::ConsumerRig rig(fakes::quick_timings(), cfg, /*audit_draw=*/0.0);  // every draw audits
    fakes::ModelProvider p({text_frame("x"), done_frame(c.tokens)});
    // The candidate carries the fake's real public key, which the co-signature on the receipt has
    // to verify under.
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a", p.public_key_hex())});
    rig.net.peer("p2p-a", p.script());
    auto seen = rig.run(rig.request());
    ASSERT_TRUE(seen.done);
    EXPECT_EQ(seen.done->completion_tokens, c.tokens);

    EXPECT_EQ(p.receipts().size(), c.receipt ? 1u : 0u);
    const auto snap = cfg.metrics->metrics_snapshot();
    EXPECT_EQ(snap.requests_consumed, c.counted ? 1u : 0u);
    EXPECT_EQ(snap.tokens_consumed, c.counted ? c.tokens : 0u);
    // An answer without tokens must not even create an entry for its model, so the test counts the
    // key and not its value.
    EXPECT_EQ(snap.consumed_per_model.count("m"), c.counted ? 1u : 0u);
    EXPECT_EQ(snap.recent.size(), c.ledgered ? 1u : 0u);
    auto rows = protocol::store_recent_ledger_rows(*cfg.store);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), c.ledgered ? 1u : 0u);
    if (c.ledgered) {
      // The ledger names the other side by its "vel-" id, in the stored row and in the recent list
      // of the metrics alike.
      EXPECT_EQ(rows->front().kind, "used");
      EXPECT_EQ(rows->front().counterparty, "vel-a");
      EXPECT_EQ(rows->front().tokens, c.tokens);
      EXPECT_EQ(snap.recent.front().counterparty, "vel-a");
    }
    auto rep = rig.state->reputation.provider_reputation("vel-a", 0);
    EXPECT_EQ(rep.has_value(), c.reputation);
    if (rep) {
      // A success adds 3 to the fresh 50.
      EXPECT_DOUBLE_EQ(*rep, 53.0);  // the audit found one provider and changed nothing
    }
    auto stored = protocol::store_load_reputation(*cfg.store);
    ASSERT_TRUE(stored.has_value());
    // Reputation has to reach the store as well as memory, or it would be lost with the process.
    EXPECT_EQ(stored->reputation.count("vel-a"), c.reputation ? 1u : 0u);
    // An audit begins with a discovery of its own.
    EXPECT_EQ(rig.net.discover_calls("m"), c.audited ? 2 : 1);
  }
}

// Our own provider sheds the request and b answers it. A foreign provider would drop from 50 to 30
// for that failure; ours gets no entry at all, while b gains as usual.
TEST(ConsumerRequest, AFailedAttemptOfOurOwnProviderLeavesItsReputation) {
  agent::consumer::ConsumerConfig cfg;
  cfg.self_provider = "p2p-a";
  fakes::ConsumerRig rig(fakes::quick_timings(), cfg);
  fakes::ModelProvider b({text_frame("b"), done_frame(1)});
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a"), fakes::candidate("b")});
  rig.net.peer("p2p-a", kOverloaded);
  rig.net.peer("p2p-b", b.script());
  auto seen = rig.run(rig.request());
  EXPECT_EQ(seen.text(), "b");
  EXPECT_FALSE(rig.state->reputation.provider_reputation("vel-a", 0));
  EXPECT_DOUBLE_EQ(*rig.state->reputation.provider_reputation("vel-b", 0), 53.0);
}

// The handler sees each piece while the provider has produced no further:
// nothing waits for the whole answer.
TEST(ConsumerRequest, TextReachesTheHandlerAsEachPollReturnsIt) {
  // The test releases one frame at a time and waits for it to arrive before releasing the next, so
  // a consumer that collected the whole answer first would get stuck at piece one.
  fakes::ConsumerRig rig;
  fakes::ModelProvider p({text_frame("one "), text_frame("two "), text_frame("three"), done_frame(3)});
  // Nothing may be produced yet, so the stream opens and its first polls come back without text.
  p.produce_up_to(0);
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a")});
  rig.net.peer("p2p-a", p.script());

  boost::asio::io_context io;
  auto [tx, rx] = agent::make_worker_channel();
  auto req = rig.request();
  req.events = std::move(tx);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  bool finished = false;
  boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        // The loop ends when the channel closes after the last event, which also lets io.run()
        // return.
        while (auto ev = co_await rx.async_recv()) {
          std::lock_guard<std::mutex> lock(mu);
          if (auto* t = std::get_if<agent::WorkerText>(&*ev)) got.push_back(t->text);
          // Whatever is not text ends the request, an error as much as a normal end, so a failed
          // request wakes the waiter instead of running into its timeout.
          if (!std::holds_alternative<agent::WorkerText>(*ev)) finished = true;
          cv.notify_all();
        }
      },
      boost::asio::detached);
  // The request runs on a second thread while the test thread steers the provider, so got and
  // finished are shared under mu.
  std::thread loop([&] { io.run(); });
  // An early end stops the waiting but does not count as success: the result is true only if n
  // pieces are there.
  auto wait_for = [&](std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n || finished; }) && got.size() >= n;
  };
  for (std::size_t i = 1; i <= 3; ++i) {
    p.produce_up_to(i);
    ASSERT_TRUE(wait_for(i)) << "piece " << i << " did not arrive while the provider waited";
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(got.size(), i);  // and nothing beyond what was produced
    EXPECT_FALSE(finished);
  }
  // The fourth frame is the done frame. Held back until now, it keeps the stream open during the
  // checks above.
  p.produce_up_to(4);
  // After the join no other thread touches got or finished, so they are read without the lock.
  loop.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(got, (std::vector<std::string>{"one ", "two ", "three"}));
}

// Linux lists one entry per thread of the process in this directory.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// 300 one-character frames, released one per poll, make for a long run of polls after one failed
// attempt. A thread started for either would raise the count above what it was before the request.
TEST(ConsumerRequest, NoThreadIsStartedPerPollOrAttempt) {
  fakes::ConsumerRig rig;
  std::vector<base::Bytes> frames;
  for (int i = 0; i < 300; ++i) frames.push_back(text_frame("."));
  frames.push_back(done_frame(300));
  fakes::ModelProvider p(frames);
  p.produce_on_poll(1);
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("x"), fakes::candidate("a")});
  rig.net.peer("p2p-x", kOverloaded);  // one failed attempt first
  rig.net.peer("p2p-a", p.script());
  // Taken once the rig exists, so threads the rig itself may hold are part of the baseline.
  const std::size_t before = thread_count();
  std::size_t most = 0;
  std::size_t samples = 0;
  // Samples during the request, since a thread that starts and ends in between would not show in a
  // comparison of before and after.
  auto seen = rig.run(rig.request(), [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 100; ++i) {
      most = std::max(most, thread_count());
      ++samples;
      t.expires_after(1ms);
      // Waiting on a timer, unlike sleeping, leaves the executor free between samples.
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  });
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.text(), std::string(300, '.'));
  EXPECT_GE(rig.net.kinds("p2p-a").size(), 301u);  // the open and at least 300 polls
  // Shows the sampler ran to its end, so the maximum rests on real samples.
  EXPECT_EQ(samples, 100u);
  EXPECT_EQ(most, before);
  EXPECT_EQ(thread_count(), before);
}

// Nobody is served once the client has gone: the stream is not polled, so
// nothing is co-signed and nobody is blamed (consumer_client_gone_test.cpp
// has the client leaving mid-stream).
TEST(ConsumerRequest, AClientThatLeftIsNotServed) {
  fakes::ConsumerRig rig;
  fakes::ModelProvider p({text_frame("x"), done_frame(5)});
  rig.net.discovery("m", std::vector<network::ProviderCandidate>{fakes::candidate("a", p.public_key_hex())});
  rig.net.peer("p2p-a", p.script());
  boost::asio::io_context io;
  auto req = rig.request();
  {
    // tx moves into the request while rx dies with this scope, which is how the consumer learns
    // that nobody listens.
    auto [tx, rx] = agent::make_worker_channel();
    req.events = std::move(tx);
  }  // the receiver is gone before the request starts
  // The limit has one permit and the request takes it, so one available afterwards means it was
  // released when the request ended, even though nothing was served.
  auto limit = agent::GenerationLimit::create(1);
  req.permit = limit->acquire();
  boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(req)), boost::asio::detached);
  io.run();
  EXPECT_TRUE(p.receipts().empty());
  // No entry at all, neither a gain nor a loss: the provider had no part in how this ended.
  EXPECT_FALSE(rig.state->reputation.provider_reputation("vel-a", 0).has_value());
  EXPECT_EQ(limit->available(), 1u);  // the permit came back
}

}  // namespace
