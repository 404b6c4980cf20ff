/*
 * Builds the bodies and events the gateway answers with, in two dialects: OpenAI-style chat JSON
 * and Anthropic-style messages. The builders keep no state between calls: they take a
 * CompletionResult, or plain text, and return JSON, a string or named events. Streamed Anthropic
 * answers depend on order: message start, text block start, text deltas, then the closing events,
 * with sse_named framing each one for the wire. Token counts and timings are clamped or saturated
 * on the way, so odd measurements give zeros or limits rather than wrapped numbers.
 */
#include "agent/src/gateway/answers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "agent/src/adapter/chat_json.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"

namespace agent::gateway {
namespace {

using nlohmann::json;

// Measured durations come from different clocks' readings and need not nest, so a difference that
// would be negative becomes 0 instead of wrapping to a huge unsigned value.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Truncates: 1,999,999 ns reports as 1 ms.
std::uint64_t ms(std::uint64_t ns) { return ns / 1'000'000; }
std::uint64_t ns_of(std::chrono::nanoseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }
// count per second over `ns`, 0 when no time was measured.
double per_second(std::uint64_t count, std::uint64_t ns) {
  return ns == 0 ? 0.0 : static_cast<double>(count) / (static_cast<double>(ns) / 1e9);
}

}  // namespace

// Keeps one decimal, with halves rounded away from zero: 12.34 becomes 12.3.
double round1(double x) { return std::round(x * 10.0) / 10.0; }

std::string error_body(std::string_view message, std::string_view type) {
  json body = {{"error", {{"code", nullptr}, {"message", message}, {"type", type}}}};
  return dump_compact(body);
}

// Differs from error_body in shape: the outer object carries its own type, "error", and there is
// no code field.
std::string anthropic_error_body(std::string_view message, std::string_view type) {
  json body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return dump_compact(body);
}

// Picks the HTTP status and error type by searching the message text, so rewording an upstream
// message can change the status a client sees. Only ASCII letters are lowered, which keeps the
// match independent of the locale.
UpstreamClass classify_upstream_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tested before the time-outs, so a text with both, such as "no provider: timed out", gives 503
  // and not 504.
  if (lower.find("no provider") != std::string::npos) return {503, "no_provider"};
  if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos) {
    return {504, "upstream_timeout"};
  }
  return {502, "upstream_error"};
}

json usage_json(std::uint64_t completion_tokens, std::uint64_t prompt_tokens) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The subtraction cannot wrap, so it detects an overflowing sum before adding; such a total is
  // held at the 64-bit maximum.
  const std::uint64_t total = prompt_tokens > max - completion_tokens ? max : prompt_tokens + completion_tokens;
  return {{"completion_tokens", completion_tokens}, {"prompt_tokens", prompt_tokens}, {"total_tokens", total}};
}

// Combines three sources: the engine's own counters, the gateway's wall time and the per-hop
// durations. native_tps divides by the engine's evaluation time alone, while pipeline_tps divides
// by the whole wall time, so the two rates may differ widely for one answer.
json timing_json(const CompletionResult& r, std::chrono::nanoseconds wall, std::chrono::nanoseconds ttft) {
  const std::uint64_t w = ns_of(wall);
  // Time to first token is capped at the wall time, so the report never shows a first token after
  // the end.
  const std::uint64_t t = std::min(w, ns_of(ttft));
  const EngineMetrics& e = r.engine;
  json engine = {{"native_tps", round1(per_second(e.eval_count, e.eval_duration_ns))},
                 {"prefill_tps", round1(per_second(e.prompt_eval_count, e.prompt_eval_duration_ns))},
                 {"prompt_tokens", e.prompt_eval_count},
                 {"load_ms", ms(e.load_duration_ns)},
                 {"prompt_eval_ms", ms(e.prompt_eval_duration_ns)},
                 {"eval_ms", ms(e.eval_duration_ns)},
                 {"engine_total_ms", ms(e.total_duration_ns)}};
  json pipeline = {{"pipeline_tps", round1(per_second(r.completion_tokens, w))},
                   {"wall_ms", ms(w)},
                   {"overhead_ms", ms(sat_sub(w, e.total_duration_ns))},
                   {"ttft_ms", ms(t)}};
  // The last two hops are derived by subtraction. With a wall time of 1000 ms, discovery 50, round
  // trip 800 and provider serve 700, network_rtt is 100 and gateway_overhead is 1000 - 800 - 50 =
  // 150.
  json hops = {{"discover", ms(r.discover_ns)},
               {"proxy_roundtrip", ms(r.proxy_roundtrip_ns)},
               {"provider_serve", ms(r.provider_serve_ns)},
               {"network_rtt", ms(sat_sub(r.proxy_roundtrip_ns, r.provider_serve_ns))},
               {"gateway_overhead", ms(sat_sub(sat_sub(w, r.proxy_roundtrip_ns), r.discover_ns))}};
  return {{"tokens", r.completion_tokens}, {"engine", engine}, {"pipeline", pipeline}, {"hops_ms", hops}};
}

json chat_chunk(std::string_view id, std::string_view model, std::uint64_t created, json delta,
                std::optional<std::string_view> finish_reason) {
  // finish_reason is present in each chunk, as null until a reason is passed.
  json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}};
  if (finish_reason) choice["finish_reason"] = *finish_reason;
  return {{"id", id},
          {"object", "chat.completion.chunk"},
          {"created", created},
          {"model", model},
          {"choices", json::array({std::move(choice)})}};
}

std::string chat_chunk_json(std::string_view id, std::string_view model, std::uint64_t created, json delta,
                            std::optional<std::string_view> finish_reason) {
  return dump_compact(chat_chunk(id, model, created, std::move(delta), finish_reason));
}

json tool_call_deltas(const std::vector<ToolCall>& calls) {
  json out = tool_call_to_value(calls);
  // Adds each call's position, which streamed deltas need so that a client can match fragments to
  // calls. The unstreamed answer uses the same values without it.
  for (std::size_t i = 0; i < out.size(); ++i) out[i]["index"] = i;
  return out;
}

// An absent field means float. The match is exact and case-sensitive, and any other name gives
// nullopt, leaving the refusal to the caller.
std::optional<EmbeddingEncoding> embedding_encoding(const std::optional<std::string>& field) {
  if (!field || *field == "float") return EmbeddingEncoding::kFloat;
  if (*field == "base64") return EmbeddingEncoding::kBase64;
  return std::nullopt;
}

json embedding_value(const std::vector<float>& v, EmbeddingEncoding enc) {
  if (enc == EmbeddingEncoding::kBase64) {
    // Little-endian whatever the host: the bytes are written out one by one.
    base::Bytes bytes;
    bytes.reserve(v.size() * 4);
    for (float f : v) {
      const auto bits = std::bit_cast<std::uint32_t>(f);
      // Lowest byte first: 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return base::base64_encode(bytes);
  }
  json arr = json::array();
  for (float f : v) {
    // JSON has no NaN or infinity. A null in that slot keeps the array's length and the positions
    // of the other components.
    if (std::isfinite(f)) {
      arr.push_back(static_cast<double>(f));
    } else {
      arr.push_back(nullptr);
    }
  }
  return arr;
}

std::string chat_completion_json(std::string_view id, std::string_view model, std::uint64_t created,
                                 const std::string& text, const CompletionResult& r, std::chrono::nanoseconds wall,
                                 std::chrono::nanoseconds ttft) {
  json message = {{"role", "assistant"}};
  const char* finish = "stop";
  // Tool calls take precedence: content becomes null, text is not used, and finish_reason changes
  // to match.
  if (!r.tool_calls.empty()) {
    message["content"] = nullptr;
    message["tool_calls"] = tool_call_to_value(r.tool_calls);
    finish = "tool_calls";
  } else {
    message["content"] = text;
  }
  json out = {{"id", id},
              {"object", "chat.completion"},
              {"created", created},
              {"model", model},
              {"choices", json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
              {"usage", usage_json(r.completion_tokens, r.engine.prompt_eval_count)},
              {"velthorne", timing_json(r, wall, ttft)}};
  return dump_compact(out);
}

// For an answer with text but no CompletionResult behind it: usage is all zeros and the velthorne
// timing block is left out.
std::string chat_completion_text_json(std::string_view id, std::string_view model, std::uint64_t created,
                                      const std::string& text) {
  json out = {{"id", id},
              {"object", "chat.completion"},
              {"created", created},
              {"model", model},
              {"choices", json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})},
              {"usage", usage_json(0, 0)}};
  return dump_compact(out);
}

void log_completion(const CompletionResult& r, std::chrono::nanoseconds wall) {
  // Looked up on the first call and reused for later ones.
  static const auto log = base::logger("velthorne_agent::gateway");
  if (!log->should_log(spdlog::level::info)) return;
  const std::uint64_t w = ns_of(wall);
  const double native = per_second(r.engine.eval_count, r.engine.eval_duration_ns);
  // The divisor is held to at least 1e-9 s, so a zero wall time does not divide by zero. Rates are
  // logged unrounded, unlike those in timing_json.
  const double pipeline = static_cast<double>(r.completion_tokens) / std::max(static_cast<double>(w) / 1e9, 1e-9);
  log->info("completion done tokens={} native_tps={} pipeline_tps={} wall_ms={} provider_serve_ms={} "
            "proxy_roundtrip_ms={}",
            r.completion_tokens, native, pipeline, ms(w), ms(r.provider_serve_ns), ms(r.proxy_roundtrip_ns));
}

// ---- Anthropic ----

std::string sse_named(const NamedEvent& e) {
  std::string out;
  out.reserve(e.first.size() + 64);
  out += "event: ";
  out += e.first;
  out += "\ndata: ";
  out += dump_compact(e.second);
  out += "\n\n";
  return out;
}

// Usage is zero here because the counts are not known when the stream opens; the output count
// follows in ant_message_delta.
NamedEvent ant_message_start(std::string_view id, std::string_view model) {
  json message = {{"id", id},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}};
  return {"message_start", {{"type", "message_start"}, {"message", std::move(message)}}};
}

// Text always occupies block 0, so ant_text_delta uses the same fixed index and tool blocks are
// numbered from 1.
NamedEvent ant_text_block_start() {
  return {"content_block_start",
          {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}};
}

NamedEvent ant_text_delta(std::string_view text) {
  return {"content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}};
}

NamedEvent ant_block_stop(std::size_t index) {
  return {"content_block_stop", {{"type", "content_block_stop"}, {"index", index}}};
}

// input starts as an empty object; the arguments follow in ant_tool_input_delta under the same
// index.
NamedEvent ant_tool_block_start(std::size_t index, const ToolCall& call) {
  return {"content_block_start",
          {{"type", "content_block_start"},
           {"index", index},
           {"content_block",
            {{"type", "tool_use"}, {"id", call.id}, {"name", call.function.name}, {"input", json::object()}}}}};
}

// Sends the whole argument string as one fragment, unparsed, leaving the client to parse it once
// the block stops.
NamedEvent ant_tool_input_delta(std::size_t index, const ToolCall& call) {
  return {"content_block_delta",
          {{"type", "content_block_delta"},
           {"index", index},
           {"delta", {{"type", "input_json_delta"}, {"partial_json", call.function.arguments}}}}};
}

NamedEvent ant_message_delta(bool tool_use, std::uint64_t output_tokens) {
  return {"message_delta",
          {{"type", "message_delta"},
           {"delta", {{"stop_reason", tool_use ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
           {"usage", {{"output_tokens", output_tokens}}}}};
}

NamedEvent ant_message_stop() { return {"message_stop", {{"type", "message_stop"}}}; }
NamedEvent ant_ping() { return {"ping", {{"type", "ping"}}}; }

NamedEvent ant_error(std::string_view text) {
  return {"error", {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", text}}}}};
}

// Ends a stream whose message start and text block start have already been sent, since it begins
// by closing block 0. Each tool call then opens, fills and closes its own block before the next
// one starts. Two calls give 1 + 2 x 3 + 2 = 9 events, with the tool blocks at indexes 1 and 2.
std::vector<NamedEvent> ant_closing_events(const CompletionResult& r) {
  std::vector<NamedEvent> out;
  out.push_back(ant_block_stop(0));
  for (std::size_t i = 0; i < r.tool_calls.size(); ++i) {
    out.push_back(ant_tool_block_start(i + 1, r.tool_calls[i]));
    out.push_back(ant_tool_input_delta(i + 1, r.tool_calls[i]));
    out.push_back(ant_block_stop(i + 1));
  }
  // The stop reason and output count come after the last block has closed and before message_stop,
  // which ends the sequence.
  out.push_back(ant_message_delta(!r.tool_calls.empty(), r.completion_tokens));
  out.push_back(ant_message_stop());
  return out;
}

// A complete stream for text already in hand: one delta carries all of it, and the output count is
// 0.
std::vector<NamedEvent> anthropic_events_for_text(std::string_view text, std::string_view id, std::string_view model) {
  return {ant_message_start(id, model), ant_text_block_start(), ant_text_delta(text),
          ant_block_stop(0),            ant_message_delta(false, 0), ant_message_stop()};
}

namespace {
json message_object(std::string_view id, std::string_view model, json content, bool tool_use, std::uint64_t input,
                    std::uint64_t output) {
  return {{"id", id},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", std::move(content)},
          {"stop_reason", tool_use ? "tool_use" : "end_turn"},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", input}, {"output_tokens", output}}}};
}
}  // namespace

std::string anthropic_message_json(std::string_view id, std::string_view model, const std::string& text,
                                   const CompletionResult& r) {
  json content = json::array();
  // Empty text adds no block, so an answer made of one tool call has just the tool_use block, and
  // an answer with neither has an empty content array.
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  for (const auto& call : r.tool_calls) {
    // Parsing without exceptions yields a discarded value for malformed arguments, an empty string
    // included. It is replaced by an empty object, so one bad call does not fail the whole answer.
    json input = json::parse(call.function.arguments, nullptr, /*allow_exceptions=*/false);
    if (input.is_discarded()) input = json::object();
    content.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.function.name}, {"input", input}});
  }
  return dump_compact(message_object(id, model, std::move(content), !r.tool_calls.empty(),
                                     r.engine.prompt_eval_count, r.completion_tokens));
}

// Unlike anthropic_message_json, this keeps the text block even when the text is empty, and
// reports zero usage.
std::string anthropic_text_message_json(std::string_view id, std::string_view model, const std::string& text) {
  json content = json::array({{{"type", "text"}, {"text", text}}});
  return dump_compact(message_object(id, model, std::move(content), false, 0, 0));
}

}  // namespace agent::gateway
