#pragma once
// One serve: run the engine once for a ServeRequest and turn its output into
// frames, in the order every consumer relies on: Text frames as they come,
// then at most one ToolCalls frame, then exactly one Done — or, on failure,
// exactly one Error frame.
//
// Threading: runs on the calling (pool worker) thread and blocks for the
// whole generation; the sink is called on that thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/src/adapter/engine.hpp"
#include "agent/src/serve/formats.hpp"
#include "agent/src/serve/serve_request.hpp"
#include "base/result.hpp"

namespace agent::serve {

// What a serve reports besides its frames. A failed outcome carries no tool
// calls, zero tokens and zero metrics.
struct ServeOutcome {
  bool success = false;
  std::vector<ToolCall> tool_calls;
  std::uint64_t tokens = 0;
  EngineMetrics metrics;
  std::uint64_t provider_serve_ns = 0;
};

// Receives each encoded frame (no length prefix) as soon as it exists; the
// bytes are valid during the call only.
using FrameSink = std::function<void(base::BytesView frame)>;

// The engine call: an adapter's chat, or the auto-mode router. The error is
// the text the Error frame carries.
using ChatFn = std::function<base::Result<ChatOutcome, std::string>(const EngineRequest&, const OnChunk&)>;

// An adapter's chat with the engine error's display text.
ChatFn chat_with_adapter(EngineAdapterPtr adapter);

ServeOutcome serve_with_engine(const ServeRequest& request, const ChatFn& chat, const FrameSink& sink);
// Parses the payload after the kind byte; an unreadable request is one Error
// frame "bad serve request: {}" and a failed outcome.
ServeOutcome serve_from_json(base::BytesView payload, const ChatFn& chat, const FrameSink& sink);

}  // namespace agent::serve
