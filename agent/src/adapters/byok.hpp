#pragma once
// Bring-your-own-key chat through a hosted service (Anthropic Messages or
// Google Gemini), streamed to the waiting gateway handler.
//
// One call runs alone on its own thread; it shares nothing with other calls
// but the generation-capacity limit whose permit it holds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/chat_message.hpp"
#include "agent/src/adapter/engine.hpp"
#include "agent/src/adapter/http.hpp"
#include "agent/src/adapter/worker_events.hpp"
#include "base/json.hpp"

namespace agent {

enum class ByokService : std::uint8_t { Anthropic = 0, Gemini = 1 };

struct CloudCall {
  std::optional<double> temperature;
  std::string model;
  std::vector<ChatMessage> messages;
  std::string base_url;
  std::string api_key;  // never logged or echoed
  std::optional<std::uint32_t> max_tokens;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  GenerationPermit permit;
  WorkerEventSender events;
  ByokService service = ByokService::Anthropic;
  HttpClientOptions http = api_key_client_options();
};

// Runs the call to completion: Text events, then one Done or Error; then the
// permit is given back and the sender dropped. When the handler has gone, the
// call stops reading at once, closes the transfer and releases the permit.
void byok_cloud_call(CloudCall call);

// Copies the text into a Text event; false when the handler has gone.
bool send_text(const WorkerEventSender& events, std::string_view text);

namespace anthropic {
// The request body and URL for `call`.
std::string request_body(const CloudCall& call);
struct Usage {
  std::uint64_t input_tokens = 0, output_tokens = 0;
};
struct EventDelta {
  std::optional<std::string> text;
};
struct MessageStart {
  std::optional<Usage> usage;
};
struct StreamEvent {
  std::string type;
  std::optional<EventDelta> delta;
  std::optional<Usage> usage;
  std::optional<MessageStart> message;
  std::optional<nlohmann::json> error;
};
base::json::Res<StreamEvent> read_stream_event(std::string_view payload);
}  // namespace anthropic

namespace gemini {
std::string request_body(const CloudCall& call);
struct Part {
  std::optional<std::string> text;
};
struct Content {
  std::vector<Part> parts;
};
struct Candidate {
  std::optional<Content> content;
  std::optional<std::string> finish_reason;
};
struct UsageMeta {
  std::uint64_t prompt_token_count = 0, candidates_token_count = 0;
};
struct StreamChunk {
  std::vector<Candidate> candidates;
  std::optional<UsageMeta> usage_metadata;
  std::optional<nlohmann::json> error;
};
base::json::Res<StreamChunk> read_stream_chunk(std::string_view payload);
}  // namespace gemini

}  // namespace agent
