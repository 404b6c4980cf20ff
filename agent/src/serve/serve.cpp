/*
 * Carries one request from its JSON payload through the engine and out as frames handed to the
 * sink. serve_from_json parses and passes the result to serve_with_engine, which forwards engine
 * pieces while the ChatFn runs and adds the closing frames after it returns. Text sent before a
 * failure is not withdrawn, so a sink must accept Text frames followed by an Error.
 */
#include "agent/src/serve/serve.hpp"

#include <chrono>

namespace agent::serve {

// The adapter is called without a null check, so the pointer must be set.
ChatFn chat_with_adapter(EngineAdapterPtr adapter) {
  return [adapter = std::move(adapter)](const EngineRequest& req,
                                        const OnChunk& on_chunk) -> base::Result<ChatOutcome, std::string> {
    auto r = adapter->chat(req, on_chunk);
    if (!r) return base::err(r.error().to_string());
    return std::move(*r);
  };
}

ServeOutcome serve_with_engine(const ServeRequest& request, const ChatFn& chat, const FrameSink& sink) {
  EngineRequest er;
  er.model = request.model_ref;
  er.messages = request.messages;
  er.tools = request.tools;
  er.max_tokens = request.max_tokens;
  er.temperature = request.temperature;
  er.think = request.think;
  // reply_to, nonce and credential stay with the provider.

  const auto start = std::chrono::steady_clock::now();
  // One buffer for every Text frame: a piece costs no allocation here.
  base::Bytes text;
  auto result = chat(er, [&](std::string_view piece) {
    // clear() keeps the capacity, so the buffer grows only for a longer piece. The next piece
    // overwrites these bytes.
    text.clear();
    text.push_back(kFrameText);
    text.insert(text.end(), piece.begin(), piece.end());
    sink(text);
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();

  ServeOutcome out;
  // Set before the result is checked, so a failed outcome still reports its time.
  out.provider_serve_ns = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  if (!result) {
    sink(encode_serve_frame(ErrorChunk{result.error()}));
    return out;
  }
  ChatOutcome& co = *result;
  if (!co.tool_calls.empty()) sink(encode_serve_frame(ToolCallsChunk{co.tool_calls}));
  DoneChunk done;
  done.tokens = co.output_tokens;
  done.metrics.engine = co.metrics;
  done.metrics.provider_serve_ns = out.provider_serve_ns;
  sink(encode_serve_frame(done));
  out.success = true;
  out.tool_calls = std::move(co.tool_calls);
  out.tokens = co.output_tokens;
  out.metrics = co.metrics;
  return out;
}

ServeOutcome serve_from_json(base::BytesView payload, const ChatFn& chat, const FrameSink& sink) {
  auto request = serve_request_from_json(payload);
  if (!request) {
    sink(encode_serve_frame(ErrorChunk{"bad serve request: " + request.error().message}));
    return ServeOutcome{};
  }
  return serve_with_engine(*request, chat, sink);
}

}  // namespace agent::serve
