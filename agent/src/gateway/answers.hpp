#pragma once
// What the gateway writes back: the OpenAI- and Anthropic-shaped error
// bodies, the mapping of worker errors to statuses, the chat chunk and
// completion objects with their timing member, the usage object, the
// Anthropic message and stream events, and the completion log line.
//
// Every object is compact JSON with its keys in ascending byte order.
// Pure functions, except log_completion (which only logs).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/src/adapter/chat_message.hpp"
#include "agent/src/adapter/worker_events.hpp"

namespace agent::gateway {

// x rounded to one decimal, halves away from zero.
double round1(double x);

// {"error":{"code":null,"message":…,"type":…}}
std::string error_body(std::string_view message, std::string_view type);
// {"error":{"message":…,"type":…},"type":"error"}
std::string anthropic_error_body(std::string_view message, std::string_view type);

struct UpstreamClass {
  unsigned status;
  const char* type;
};
// "no provider" → 503 no_provider; "timed out"/"timeout" → 504
// upstream_timeout; anything else 502 upstream_error (ASCII case ignored).
UpstreamClass classify_upstream_error(std::string_view text);

// {"completion_tokens","prompt_tokens","total_tokens"}, the total saturating.
nlohmann::json usage_json(std::uint64_t completion_tokens, std::uint64_t prompt_tokens);

// The timing member "velthorne" of a completion.
nlohmann::json timing_json(const CompletionResult& r, std::chrono::nanoseconds wall, std::chrono::nanoseconds ttft);

// One chat.completion.chunk as an object (the stream adds members to the last).
nlohmann::json chat_chunk(std::string_view id, std::string_view model, std::uint64_t created,
                          nlohmann::json delta, std::optional<std::string_view> finish_reason);
std::string chat_chunk_json(std::string_view id, std::string_view model, std::uint64_t created,
                            nlohmann::json delta, std::optional<std::string_view> finish_reason);

// The tool calls of a streamed answer as delta entries: each call whole,
// with "index", its place among the answer's calls (stream helpers assemble
// the calls by it).
nlohmann::json tool_call_deltas(const std::vector<ToolCall>& calls);

// The buffered answer's "chat.completion" object.
std::string chat_completion_json(std::string_view id, std::string_view model, std::uint64_t created,
                                 const std::string& text, const CompletionResult& r,
                                 std::chrono::nanoseconds wall, std::chrono::nanoseconds ttft);
// A slash-command reply: no timing member, zero usage.
std::string chat_completion_text_json(std::string_view id, std::string_view model, std::uint64_t created,
                                      const std::string& text);

// The INFO event "completion done" of the gateway's log.
void log_completion(const CompletionResult& r, std::chrono::nanoseconds wall);

// ---- embeddings ----

enum class EmbeddingEncoding { kFloat, kBase64 };
// "float" or absent: arrays of numbers; "base64": the base64 of the
// little-endian float32 bytes; anything else: nothing.
std::optional<EmbeddingEncoding> embedding_encoding(const std::optional<std::string>& field);
// One vector as the client asked for it: an array (a value that is not
// finite written as null), or the base64 text of its float32 bytes.
nlohmann::json embedding_value(const std::vector<float>& v, EmbeddingEncoding enc);

// ---- Anthropic shape ----

using NamedEvent = std::pair<std::string, nlohmann::json>;
// "event: {name}\ndata: {json}\n\n"
std::string sse_named(const NamedEvent& e);

NamedEvent ant_message_start(std::string_view id, std::string_view model);
NamedEvent ant_text_block_start();
NamedEvent ant_text_delta(std::string_view text);
NamedEvent ant_block_stop(std::size_t index);
NamedEvent ant_tool_block_start(std::size_t index, const ToolCall& call);
NamedEvent ant_tool_input_delta(std::size_t index, const ToolCall& call);
NamedEvent ant_message_delta(bool tool_use, std::uint64_t output_tokens);
NamedEvent ant_message_stop();
NamedEvent ant_ping();
NamedEvent ant_error(std::string_view text);

// The closing events of a finished answer: block 0's stop, each tool call's
// three events from index 1, message_delta, message_stop.
std::vector<NamedEvent> ant_closing_events(const CompletionResult& r);
// The six events of a text answer made in the gateway.
std::vector<NamedEvent> anthropic_events_for_text(std::string_view text, std::string_view id, std::string_view model);

// The non-streamed message object: text block (when the text is not empty),
// tool_use blocks with their arguments parsed ({} when they are not JSON).
std::string anthropic_message_json(std::string_view id, std::string_view model, const std::string& text,
                                   const CompletionResult& r);
// A slash reply: the text block always present, zero usage.
std::string anthropic_text_message_json(std::string_view id, std::string_view model, const std::string& text);

}  // namespace agent::gateway
