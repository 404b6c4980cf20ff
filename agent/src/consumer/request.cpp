// One consumer request: gather, rank, try the providers in turn, account.
#include <chrono>
#include <optional>

#include "agent/src/consumer/attempt.hpp"
#include "agent/src/consumer/audit.hpp"
#include "agent/src/consumer/dispatch.hpp"
#include "agent/src/consumer/draw.hpp"
#include "agent/src/consumer/gather.hpp"
#include "agent/src/consumer/outcome.hpp"
#include "agent/src/consumer/ranking.hpp"
#include "agent/src/consumer/receipt.hpp"
#include "agent/src/metrics/agent_metrics.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "network/src/event_loop/clock.hpp"
#include "agent/src/consumer/log.hpp"

namespace agent::consumer {
namespace {

using Clock = std::chrono::steady_clock;


std::uint64_t ns_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
}

// What one pass of the request came to. Only kAllFailed (nothing reached
// the client) earns the second pass.
struct ConsumerOutcome {
  enum class Kind { kCompleted, kAllFailed, kFailed };
  Kind kind = Kind::kAllFailed;
  CompletionResult summary;
  EngineError error;
  // kCompleted: who answered, under which nonce (for the bookkeeping that
  // follows the answer's end).
  std::optional<RankedCandidate> answered_by;
  serve::Nonce nonce{};
};

ConsumerOutcome outcome_error(ConsumerOutcome::Kind kind, EngineError e) {
  ConsumerOutcome o;
  o.kind = kind;
  o.error = std::move(e);
  return o;
}

// One request's shared values, alive for the whole of consumer_dispatch.
struct RequestScope {
  explicit RequestScope(WorkerRequest& request) : w(request) {}
  WorkerRequest& w;
  std::uint64_t start_ms = 0;
  bool output_seen = false;  // some text of this request reached the client
  std::uint64_t text_bytes = 0;  // of the answer's text, as received
};

boost::asio::awaitable<void> settle_receipt(std::shared_ptr<ConsumerState> state,
                                            std::shared_ptr<ConsumerRuntime> runtime, ReceiptTask task) {
  const std::string provider = task.provider_libp2p_id;
  auto r = co_await exchange_receipt_consumer(std::move(state), std::move(runtime), std::move(task));
  if (!r) log()->debug("receipt not settled provider={} error=\"{}\"", provider, r.error());
}

boost::asio::awaitable<void> run_audit(std::shared_ptr<ConsumerState> state, std::shared_ptr<ConsumerRuntime> runtime,
                                       AuditTask task) {
  (void)co_await redundant_exec_audit(std::move(state), std::move(runtime), std::move(task));
}

// The provider's key as receipt key bytes; nothing for an empty or malformed one.
std::optional<protocol::Ed25519PublicKey> provider_key(const std::string& hex) {
  auto bytes = base::hex_decode(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  protocol::Ed25519PublicKey k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

boost::asio::awaitable<void> account_success(RequestScope& rq, const RankedCandidate& c,
                                             const CompletionResult& summary, const serve::Nonce& nonce) {
  auto ex = co_await boost::asio::this_coro::executor;
  WorkerRequest& w = rq.w;
  ConsumerState& state = *w.state;
  const bool self = state.self_provider && *state.self_provider == c.libp2p_peer_id;
  // The provider's Done names its count; what it could have served bounds it.
  std::uint64_t answer_bytes = rq.text_bytes;
  for (const auto& call : summary.tool_calls) answer_bytes += call.function.name.size() + call.function.arguments.size();
  const std::uint64_t tokens = cosignable_tokens(summary.completion_tokens, w.max_tokens, answer_bytes);
  const bool over_claim = !self && tokens < summary.completion_tokens;
  if (over_claim) {
    log()->warn(
        "provider claimed more tokens than it could have served provider={} model={} claimed={} signed={} "
        "max_tokens={} answer_bytes={}",
        c.libp2p_peer_id, c.model_id, summary.completion_tokens, tokens,
        w.max_tokens ? std::to_string(*w.max_tokens) : std::string("none"), answer_bytes);
  }

  if (!self && tokens > 0 && state.node.identity) {
    if (auto key = provider_key(c.public_key)) {
      ReceiptTask task;
      task.provider_libp2p_id = c.libp2p_peer_id;
      task.provider_key = *key;
      task.consumer_key = state.node.identity->keypair.public_key().bytes;
      task.model = c.model_id;
      task.tokens = tokens;
      task.nonce = nonce;
      boost::asio::co_spawn(ex, settle_receipt(w.state, w.runtime, std::move(task)), boost::asio::detached);
    }
  }
  if (state.metrics && tokens > 0) state.metrics->record_consumed(w.model, tokens);
  if (!self && tokens > 0) {
    if (state.metrics) state.metrics->record_event(rq.start_ms, metrics::kEventUsed, w.model, c.peer_id, tokens);
    if (state.store) {
      auto store = *state.store;
      protocol::LedgerRow row{metrics::kEventUsed, w.model, c.peer_id, rq.start_ms, tokens};
      auto append = [store, row] { return protocol::store_ledger_append(store, row); };
      (void)co_await run_blocking(*w.runtime, std::move(append));
    }
  }
  // An inflated count is a false statement about the work, as an audit's outlier is.
  if (!self) co_await record_outcome(state, *w.runtime, c.peer_id, over_claim ? kOutcomeOutlier : kOutcomeSuccess,
                                     rq.start_ms);
  if (!self) {
    const auto rep = state.reputation.provider_reputation(c.peer_id, network::event_loop::now_unix_ms());
    if (w.runtime->audit_draw() < audit_probability(rep)) {
      boost::asio::co_spawn(ex, run_audit(w.state, w.runtime, audit_task(w.model)), boost::asio::detached);
    }
  }
}

// One try of one candidate: the stream, or the buffered serve for a
// provider that cannot stream.
boost::asio::awaitable<EngineResult<CompletionResult>> run_attempt(RequestScope& rq, const RankedCandidate& c,
                                                                   const serve::ServeRequest& req,
                                                                   std::uint64_t& roundtrip_ns) {
  ConsumerState& state = *rq.w.state;
  ConsumerRuntime& runtime = *rq.w.runtime;
  const AttemptTarget target{&state.node.commands, c.libp2p_peer_id, &roundtrip_ns, &rq.w.events,
                             runtime.poll_pacer()};
  const TextSink sink = [&rq](std::string_view text) {
    rq.output_seen = true;
    rq.text_bytes += text.size();
    (void)rq.w.events.send(WorkerText{std::string(text)});  // a client that left is not our failure
  };
  const SendOp send = recovering_send(target, runtime, req.nonce, runtime.attempt_timeout(req.max_tokens));
  if (state.buffered_only.contains(c.libp2p_peer_id)) {
    // Nobody to show the answer to: no generation is started for it.
    if (!rq.w.events.receiver_alive()) co_return base::err(EngineError::http(kNobodyListens));
    co_return co_await buffered_serve(send, req, sink);
  }
  auto streamed = co_await stream_attempt(target, runtime, req, sink);
  if (auto* done = std::get_if<CompletionResult>(&streamed)) co_return std::move(*done);
  if (auto* e = std::get_if<EngineError>(&streamed)) co_return base::err(std::move(*e));
  state.buffered_only.insert(c.libp2p_peer_id);
  log()->debug("provider is buffered-only; falling back to SERVE_REQUEST provider={}", c.libp2p_peer_id);
  if (!rq.w.events.receiver_alive()) co_return base::err(EngineError::http(kNobodyListens));
  co_return co_await buffered_serve(send, req, sink);
}

boost::asio::awaitable<ConsumerOutcome> consumer_request(RequestScope& rq) {
  WorkerRequest& w = rq.w;
  ConsumerState& state = *w.state;
  ConsumerRuntime& runtime = *w.runtime;
  const auto start = Clock::now();

  auto gathered = co_await gather_candidates(state, runtime, w.model, rq.start_ms);
  if (!gathered) {
    co_return outcome_error(ConsumerOutcome::Kind::kFailed, EngineError::http("discover: " + gathered.error()));
  }
  const ReputationLookup reputation = [&state](std::string_view peer, std::uint64_t t) {
    return state.reputation.provider_reputation(peer, t);
  };
  const auto ranked = rank_candidates(*gathered, reputation, rq.start_ms);
  const std::uint64_t discover_ns = ns_since(start);
  log()->debug("discover elapsed={}us candidates={}", discover_ns / 1000, ranked.size());
  if (ranked.empty()) {
    co_return outcome_error(ConsumerOutcome::Kind::kAllFailed,
                            EngineError::http("no provider for model '" + w.model + "'"));
  }

  EngineError last;
  const ConsumerTimings& tm = runtime.timings();
  std::chrono::nanoseconds shed_pause = tm.shed_pause_first;
  std::chrono::nanoseconds shed_waited{0};
  for (;;) {
    bool all_shed = true;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      const RankedCandidate& c = ranked[i];
      const std::size_t attempt = i + 1;
      log()->debug("serve_attempt attempt={} provider={}", attempt, c.libp2p_peer_id);
      serve::ServeRequest req;
      req.reply_to = state.node.libp2p_peer_id;
      req.model_ref = c.model_id;
      req.messages = w.messages;
      req.max_tokens = w.max_tokens;
      req.temperature = w.temperature;
      req.tools = w.tools;
      req.think = w.think;
      req.nonce = draw_nonce();
      if (!c.swarm_public_key.empty() && state.swarm_credentials) {
        auto handle = state.swarm_credentials;
        auto lookup = [handle, &c] {
          return lookup_credential(*handle, c.swarm_public_key, network::event_loop::now_unix_ms());
        };
        req.credential = co_await run_blocking(runtime, std::move(lookup));
      }
      const auto attempt_start = Clock::now();
      std::uint64_t roundtrip_ns = 0;
      auto result = co_await run_attempt(rq, c, req, roundtrip_ns);
      if (!result) {
        // A stream given up for a client that went away is not the provider's failure.
        const bool given_up = result.error() == EngineError::http(kNobodyListens);
        if (!given_up) {
          log()->warn("provider attempt failed provider={} attempt={} total={} error=\"{}\"", c.libp2p_peer_id,
                      attempt, ranked.size(), result.error().to_string());
          if (!(state.self_provider && *state.self_provider == c.libp2p_peer_id)) {
            co_await record_outcome(state, runtime, c.peer_id, kOutcomeFailure, rq.start_ms);
          }
        }
        // Text of this answer already reached the client: no other provider may
        // continue it; and nobody tries another for a client that went away.
        if (rq.output_seen || !w.events.receiver_alive()) {
          co_return outcome_error(ConsumerOutcome::Kind::kFailed, std::move(result).error());
        }
        all_shed = all_shed && is_shed(result.error());
        last = std::move(result).error();
        continue;
      }
      CompletionResult summary = std::move(*result);
      summary.discover_ns = discover_ns;
      summary.proxy_roundtrip_ns = roundtrip_ns;
      log()->debug("serve ok elapsed={}us attempt={}", ns_since(attempt_start) / 1000, attempt);
      ConsumerOutcome done;
      done.kind = ConsumerOutcome::Kind::kCompleted;
      done.summary = std::move(summary);
      done.answered_by = c;
      done.nonce = req.nonce;
      co_return done;
    }
    // Every provider turned the request away before running it: come back
    // after a pause rather than fail an answer nobody has begun. Jittered, so
    // the requests shed together do not return together.
    if (!all_shed || shed_waited >= tm.shed_wait_max || !w.events.receiver_alive()) break;
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(shed_pause * (0.5 + draw_unit()));
    log()->debug("every provider shed the request; trying again in {}ms model={}", pause.count() / 1'000'000, w.model);
    co_await wait_for(pause);
    shed_waited += pause;
    shed_pause = std::min(2 * shed_pause, tm.shed_pause_max);
  }
  co_return outcome_error(ConsumerOutcome::Kind::kAllFailed, std::move(last));
}

}  // namespace

boost::asio::awaitable<void> record_outcome(ConsumerState& state, ConsumerRuntime& runtime, std::string peer_id,
                                            std::uint8_t code, std::uint64_t now_ms) {
  auto snapshot = state.reputation.apply_outcome(peer_id, code, now_ms);
  if (!snapshot) co_return;
  ReputationTable* table = &state.reputation;
  auto write = [table, &peer_id, &snapshot] {
    table->persist(peer_id, *snapshot);
    return true;
  };
  (void)co_await run_blocking(runtime, std::move(write));
}

boost::asio::awaitable<void> consumer_dispatch(WorkerRequest request) {
  auto ex = co_await boost::asio::this_coro::executor;
  RequestScope rq(request);
  rq.start_ms = network::event_loop::now_unix_ms();
  auto out = co_await consumer_request(rq);
  // A second pass only for a client still waiting for it.
  if (out.kind == ConsumerOutcome::Kind::kAllFailed && request.events.receiver_alive()) {
    log()->info(
        "C11 bypass: all candidates failed — invalidating discover cache and retrying with a fresh lookup model={}",
        request.model);
    (void)co_await network::async_node_forget_discovery(request.state->node.commands, ex, request.model);
    out = co_await consumer_request(rq);
  }
  if (out.kind != ConsumerOutcome::Kind::kCompleted) {
    log()->debug("complete model={} error=\"{}\"", request.model, out.error.to_string());
    (void)request.events.send(WorkerError{out.error.to_string()});
    request.permit.release();
    request.events.reset();
    co_return;
  }
  const RankedCandidate& c = *out.answered_by;
  log()->debug("complete model={} provider={} tokens={}", request.model, c.peer_id, out.summary.completion_tokens);
  // The answer's end goes out first; the bookkeeping (store writes among it)
  // follows, and runs to its end whatever the client does meanwhile. An
  // answer that came whole after its client left is booked all the same:
  // the provider did the work and delivered it.
  if (!request.events.send(WorkerDone{out.summary})) {
    log()->debug("answer arrived after its client had gone model={} provider={}", request.model, c.peer_id);
  }
  request.permit.release();
  request.events.reset();
  co_await account_success(rq, c, out.summary, out.nonce);
}

}  // namespace agent::consumer
