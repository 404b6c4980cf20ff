#pragma once
// A consumer over a ConsumerNet, with the short waits of tests, and a run
// of one request on an io_context of the test's own thread until every
// coroutine it started (receipt exchange, audit) has finished.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/consumer/dispatch.hpp"
#include "agent/tests/fakes/consumer_net.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/provider_node.hpp"

namespace fakes {

inline agent::consumer::ConsumerTimings quick_timings() {
  using namespace std::chrono_literals;
  agent::consumer::ConsumerTimings t;
  t.stream_exchange = 2s;
  t.poll_backoff_first = 1ms;
  t.poll_backoff_max = 4ms;
  t.stall_limit = 150ms;
  t.poll_retry_pause = 5ms;
  t.fetch_exchange = 300ms;
  t.fetch_pause = 5ms;
  t.recovery_grace = 200ms;
  t.receipt_exchange = 300ms;
  t.receipt_retry_pause = 10ms;
  t.attempt_timeout = 300ms;
  t.stream_max_total = 10s;
  t.shed_pause_first = 1ms;
  t.shed_pause_max = 4ms;
  t.shed_wait_max = 40ms;
  t.poll_budget = {};  // unpaced: the pacing has its own test
  return t;
}

// A consumer that books what it serves: an in-memory ledger and metrics of
// its own. The store is absent only if SQLite could not open one; callers
// assert it.
inline agent::consumer::ConsumerConfig booking_config() {
  agent::consumer::ConsumerConfig cfg;
  if (auto store = protocol::store_open_in_memory()) cfg.store = *store;
  cfg.metrics = std::make_shared<agent::metrics::AgentMetrics>();
  return cfg;
}

// What the handler saw of one request.
struct Seen {
  std::vector<std::string> texts;
  std::optional<agent::CompletionResult> done;
  std::optional<std::string> error;
  int after_final = 0;  // events after Done/Error (must stay 0)
  std::string text() const {
    std::string s;
    for (const auto& t : texts) s += t;
    return s;
  }
};

inline agent::ChatMessage user(std::string text) {
  agent::ChatMessage m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

// A candidate named `name`: peer id "vel-{name}", libp2p id "p2p-{name}".
inline network::ProviderCandidate candidate(const std::string& name, std::string public_key_hex = {},
                                            std::string model = "m") {
  network::ProviderCandidate c;
  c.peer_id = "vel-" + name;
  c.libp2p_peer_id = "p2p-" + name;
  c.public_key = std::move(public_key_hex);
  c.model_id = std::move(model);
  return c;
}

struct ConsumerRig {
  TempDir dir{"consumer"};
  network::IdentityPtr identity = make_identity(dir.path.string());
  ConsumerNet net{identity};
  std::shared_ptr<agent::consumer::ConsumerState> state;
  std::shared_ptr<agent::consumer::ConsumerRuntime> runtime;

  explicit ConsumerRig(agent::consumer::ConsumerTimings t = quick_timings(), agent::consumer::ConsumerConfig c = {},
                       double audit_draw = 1.0) {
    c.node = net.handle();
    state = agent::consumer::consumer_state_new(std::move(c));
    runtime = std::make_shared<agent::consumer::ConsumerRuntime>(t, 2, [audit_draw] { return audit_draw; });
  }

  // The request a test sends unless it changes it: model "m", one user message.
  agent::consumer::WorkerRequest request(std::string model = "m") const {
    agent::consumer::WorkerRequest r;
    r.model = std::move(model);
    r.messages = {user("hello")};
    r.state = state;
    r.runtime = runtime;
    return r;
  }

  // Runs `r` and every coroutine it starts to their end; `during` runs on the
  // same io_context beside them (samplers, probes).
  Seen run(agent::consumer::WorkerRequest r,
           std::function<boost::asio::awaitable<void>()> during = {}) const {
    boost::asio::io_context io;
    auto [tx, rx] = agent::make_worker_channel();
    r.events = std::move(tx);
    Seen seen;
    boost::asio::co_spawn(io, agent::consumer::consumer_dispatch(std::move(r)), boost::asio::detached);
    boost::asio::co_spawn(io, collect(std::move(rx), seen), boost::asio::detached);
    if (during) boost::asio::co_spawn(io, during(), boost::asio::detached);
    io.run();
    return seen;
  }

  static boost::asio::awaitable<void> collect(agent::WorkerEventReceiver rx, Seen& seen) {
    while (auto ev = co_await rx.async_recv()) {
      const bool final = seen.done || seen.error;
      if (final) ++seen.after_final;
      if (auto* t = std::get_if<agent::WorkerText>(&*ev)) {
        if (!final) seen.texts.push_back(t->text);
      } else if (auto* d = std::get_if<agent::WorkerDone>(&*ev)) {
        if (!final) seen.done = d->result;
      } else if (auto* e = std::get_if<agent::WorkerError>(&*ev)) {
        if (!final) seen.error = e->text;
      }
    }
  }
};

}  // namespace fakes
