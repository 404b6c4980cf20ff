#pragma once
// One try of one provider over the inference channel: the streamed attempt
// (open, then polls with back-off until a Done or Error frame) and the
// buffered attempt (one serve, the whole answer at once) with the recovery
// of a lost buffered answer by its nonce.
//
// Threading: coroutines on the request's executor. Every exchange carries its
// deadline to the node; back-offs are timer waits. Nothing here is shared
// with other attempts but the node handle.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/adapter/worker_events.hpp"
#include "agent/src/consumer/pacing.hpp"
#include "agent/src/consumer/runtime.hpp"
#include "agent/src/serve/formats.hpp"
#include "agent/src/serve/serve_request.hpp"
#include "base/asio.hpp"
#include "network/src/handle/handle.hpp"

namespace agent::consumer {

// Receives each text piece of the answer, in order, as soon as it arrives.
using TextSink = std::function<void(std::string_view)>;

// Where an attempt goes and what it measures.
struct AttemptTarget {
  const network::CommandSender* node = nullptr;
  std::string peer;                            // the provider's libp2p peer id
  std::uint64_t* proxy_roundtrip_ns = nullptr;  // the first exchange's duration; left alone once set
  // The handler's channel: once nobody reads it, a stream is polled no more.
  const WorkerEventSender* listener = nullptr;
  // Spaces polls and fetches to the provider inside its budget; null: unpaced.
  PollPacer* pacer = nullptr;
};

// A stream given up because the handler's client went away.
inline constexpr const char* kNobodyListens = "the client went away";
// A provider turned the serve away before running anything (its stream table
// or work pool was full): trying it again later serves the answer once.
inline constexpr const char* kShedAtOpen = "provider overloaded (stream shed at open)";
bool is_shed(const EngineError& e);

// The stream open's reply was no stream reply: the provider serves buffered only.
struct CannotStream {
  bool operator==(const CannotStream&) const = default;
};
using StreamResult = std::variant<CompletionResult, CannotStream, EngineError>;

// The frames of one stream reply body applied in order: text to the sink,
// tool calls replacing the accumulated list, Done giving the summary, Error
// the provider's text; nothing = no Done or Error frame yet. The reply's
// frames are the ones just before `next_index`; those below `cursor` the
// consumer already has and are passed over, so a provider that sends a frame
// twice never shows its text twice. Frames missing between `cursor` and the
// reply's first frame fail the reply (text would be lost).
EngineResult<std::optional<CompletionResult>> collect_stream_chunks(base::BytesView body, std::uint32_t cursor,
                                                                    std::uint32_t next_index,
                                                                    std::vector<ToolCall>& tool_calls,
                                                                    const TextSink& sink);

// Opens a stream on the provider and polls it to its end. Text reaches the
// sink as each poll returns it.
boost::asio::awaitable<StreamResult> stream_attempt(const AttemptTarget& target, const ConsumerRuntime& runtime,
                                                    const serve::ServeRequest& request, const TextSink& sink);

// The send operation of a buffered attempt: payload in, reply bytes out.
using SendOp = std::function<boost::asio::awaitable<EngineResult<base::Bytes>>(base::Bytes payload)>;

// One buffered serve (kind 0x10) through `send`, its frames applied as above.
boost::asio::awaitable<EngineResult<CompletionResult>> buffered_serve(const SendOp& send,
                                                                      const serve::ServeRequest& request,
                                                                      const TextSink& sink);

// The request's send operation: the serve with the attempt time-out; when
// that exchange fails, the stored answer is fetched by nonce until it is
// ready (or the provider has lost it: then it is served once more), up to
// the attempt time-out plus the recovery grace.
SendOp recovering_send(const AttemptTarget& target, const ConsumerRuntime& runtime, serve::Nonce nonce,
                       std::chrono::nanoseconds attempt_timeout);

// The audit's send operation: one exchange with the time-out, no recovery.
SendOp plain_send(const AttemptTarget& target, std::chrono::nanoseconds timeout);

}  // namespace agent::consumer
