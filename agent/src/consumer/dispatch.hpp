#pragma once
// The consumer's entry point: one chat completion that the gateway has
// accepted and resolved to a network model.
//
//   auto [tx, rx] = agent::make_worker_channel();
//   auto permit = limit->acquire();                       // or try_acquire()
//   co_spawn(ex, consumer_dispatch({model, messages, tools, max_tokens, temperature, think,
//                                   std::move(tx), std::move(permit), state, runtime}), detached);
//   while (auto ev = co_await rx.async_recv()) { ... }    // WorkerText..., then WorkerDone or WorkerError
//
// consumer_dispatch gathers and ranks the providers of the model, tries them
// in turn until one answers, and then accounts for the answer (metrics,
// usage ledger, reputation, receipt exchange, maybe an audit). Text reaches
// the channel piece by piece as each poll of the provider returns it; then
// exactly one WorkerDone (the CompletionResult) or one WorkerError (an
// EngineError's display text). When every provider failed before any text
// was sent, the node's discovery cache for the model is dropped and the
// whole request runs once more.
//
// Threading: a coroutine on the gateway's io_context (any number of threads
// may run it); it never blocks a thread and starts none. The WorkerDone is
// sent, and the permit and the sender released, before the bookkeeping: the
// client's answer never waits for a store write. The receipt exchange and
// the audit it may start run on as coroutines of their own.
// A receiver that is gone is work nobody wants: no stream is opened for it
// (nor a second pass), a stream is polled no more, and an answer it did not
// receive is neither booked nor rewarded. Once the WorkerDone was handed
// over, the bookkeeping runs to its end whether or not the receiver stays.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/chat_message.hpp"
#include "agent/src/adapter/worker_events.hpp"
#include "agent/src/consumer/runtime.hpp"
#include "agent/src/consumer/state.hpp"
#include "base/asio.hpp"

namespace agent::consumer {

struct WorkerRequest {
  std::string model;                     // the resolved model id
  std::vector<ChatMessage> messages;     // the conversation, in order
  std::vector<nlohmann::json> tools;     // as the client sent them; may be empty
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::optional<bool> think;
  WorkerEventSender events;              // to the waiting handler
  GenerationPermit permit;               // held until the request ends
  std::shared_ptr<ConsumerState> state;
  std::shared_ptr<ConsumerRuntime> runtime;
};

boost::asio::awaitable<void> consumer_dispatch(WorkerRequest request);

}  // namespace agent::consumer
