/*
 * Runs one streamed completion against a cloud service, Anthropic or Gemini, and turns the reply
 * into worker events. byok_cloud_call() drives run(), which builds the service's request, posts it
 * and parses each line of the event stream as it arrives. Text is forwarded at once, while token
 * counts and the end marker are gathered in locals shared with the line handler. The final event
 * is then a result or an error, or is left out when the receiver has gone. The permit and the
 * sender are given up last.
 */
#include "agent/src/adapters/byok.hpp"

#include "agent/src/adapter/chat_json.hpp"
#include "agent/src/adapter/detect.hpp"
#include "agent/src/adapters/text_util.hpp"

namespace agent {

namespace json = base::json;
using json::Presence;
using json::Reader;
using json::St;
using json::StructSpec;

// Copies the text, because the event outlives the parsed line that the view points into.
bool send_text(const WorkerEventSender& events, std::string_view text) {
  return events.send(WorkerText{std::string(text)});
}

namespace anthropic {
namespace {
St read_usage(Reader& r, Usage& out) {
  static const StructSpec<Usage> spec{
      "Usage",
      {{"input_tokens", Presence::kOptional, [](Reader& r, Usage& u) { return json::read_u64(r, u.input_tokens); }},
       {"output_tokens", Presence::kOptional, [](Reader& r, Usage& u) { return json::read_u64(r, u.output_tokens); }}}};
  return json::read_struct(r, spec, out);
}
// Takes only the text of a delta. When there is none the optional stays empty, and run() sends
// nothing for it.
St read_delta(Reader& r, EventDelta& out) {
  static const StructSpec<EventDelta> spec{
      "EventDelta",
      {{"text", Presence::kOptional, [](Reader& r, EventDelta& d) { return opt_string_from_json(r, d.text); }}}};
  return json::read_struct(r, spec, out);
}
// The message_start event nests its usage one level down, under "message", while message_delta
// carries it at the top level. Hence this extra reader beside the "usage" entry of StreamEvent.
St read_message_start(Reader& r, MessageStart& out) {
  static const StructSpec<MessageStart> spec{
      "MessageStart", {{"usage", Presence::kOptional,
                        [](Reader& r, MessageStart& m) { return json::read_opt(r, m.usage, read_usage); }}}};
  return json::read_struct(r, spec, out);
}
}  // namespace

// One record covers the different event types: run() looks at type first and then at the one
// member that belongs to it. The table is static, so it is built on the first call and reused for
// each later line.
json::Res<StreamEvent> read_stream_event(std::string_view payload) {
  static const StructSpec<StreamEvent> spec{
      "StreamEvent",
      {{"type", Presence::kOptional, [](Reader& r, StreamEvent& e) { return json::read_string(r, e.type); }},
       {"delta", Presence::kOptional, [](Reader& r, StreamEvent& e) { return json::read_opt(r, e.delta, read_delta); }},
       {"usage", Presence::kOptional, [](Reader& r, StreamEvent& e) { return json::read_opt(r, e.usage, read_usage); }},
       {"message", Presence::kOptional,
        [](Reader& r, StreamEvent& e) { return json::read_opt(r, e.message, read_message_start); }},
       {"error", Presence::kOptional, [](Reader& r, StreamEvent& e) { return opt_json_value_from_json(r, e.error); }}}};
  return json::struct_from_json(payload, spec);
}

// The Messages API takes the system prompt as a separate field, so system messages are pulled out
// of the list wherever they stand and joined by newlines: "A" and "B" become "A\nB". The remaining
// messages keep their order.
std::string request_body(const CloudCall& call) {
  std::string system;
  nlohmann::json messages = nlohmann::json::array();
  for (const ChatMessage& m : call.messages) {
    if (m.role == "system") {
      if (!system.empty()) system += "\n";
      system += m.content;
    } else {
      // Any role other than "assistant" is sent as "user", so a "tool" message also arrives as
      // user text.
      messages.push_back({{"role", m.role == "assistant" ? "assistant" : "user"}, {"content", m.content}});
    }
  }
  nlohmann::json body = nlohmann::json::object();
  body["model"] = call.model;
  // This API requires max_tokens, so a call without a limit still sends one.
  body["max_tokens"] = call.max_tokens.value_or(4096);
  body["messages"] = std::move(messages);
  body["stream"] = true;
  if (!system.empty()) body["system"] = system;
  if (call.temperature) body["temperature"] = finite_or_null(*call.temperature);
  return dump_compact(body);
}
}  // namespace anthropic

namespace gemini {
namespace {
St read_part(Reader& r, Part& out) {
  static const StructSpec<Part> spec{
      "Part", {{"text", Presence::kOptional, [](Reader& r, Part& p) { return opt_string_from_json(r, p.text); }}}};
  return json::read_struct(r, spec, out);
}
St read_content(Reader& r, Content& out) {
  static const StructSpec<Content> spec{
      "Content",
      {{"parts", Presence::kOptional, [](Reader& r, Content& c) { return json::read_seq(r, c.parts, read_part); }}}};
  return json::read_struct(r, spec, out);
}
// The finish reason is kept as an optional string because run() only asks whether there is one:
// "STOP" and "MAX_TOKENS" both count as a finished answer.
St read_candidate(Reader& r, Candidate& out) {
  static const StructSpec<Candidate> spec{
      "Candidate",
      {{"content", Presence::kOptional,
        [](Reader& r, Candidate& c) { return json::read_opt(r, c.content, read_content); }},
       {"finishReason", Presence::kOptional,
        [](Reader& r, Candidate& c) { return opt_string_from_json(r, c.finish_reason); }}}};
  return json::read_struct(r, spec, out);
}
St read_usage(Reader& r, UsageMeta& out) {
  static const StructSpec<UsageMeta> spec{
      "UsageMeta",
      {{"promptTokenCount", Presence::kOptional,
        [](Reader& r, UsageMeta& u) { return json::read_u64(r, u.prompt_token_count); }},
       {"candidatesTokenCount", Presence::kOptional,
        [](Reader& r, UsageMeta& u) { return json::read_u64(r, u.candidates_token_count); }}}};
  return json::read_struct(r, spec, out);
}
}  // namespace

// The text sits four levels down, candidates to content to parts to text, and each reader above
// hands over to the next. Usage and error stand beside the candidates.
json::Res<StreamChunk> read_stream_chunk(std::string_view payload) {
  static const StructSpec<StreamChunk> spec{
      "StreamChunk",
      {{"candidates", Presence::kOptional,
        [](Reader& r, StreamChunk& c) { return json::read_seq(r, c.candidates, read_candidate); }},
       {"usageMetadata", Presence::kOptional,
        [](Reader& r, StreamChunk& c) { return json::read_opt(r, c.usage_metadata, read_usage); }},
       {"error", Presence::kOptional, [](Reader& r, StreamChunk& c) { return opt_json_value_from_json(r, c.error); }}}};
  return json::struct_from_json(payload, spec);
}

// Differs from the Anthropic body in that the assistant's role is called "model", each text is
// wrapped in a parts list, and neither the model nor the streaming choice appears, since run()
// puts both in the URL.
std::string request_body(const CloudCall& call) {
  std::vector<std::string> system;
  nlohmann::json contents = nlohmann::json::array();
  for (const ChatMessage& m : call.messages) {
    if (m.role == "system") {
      system.push_back(m.content);
    } else {
      contents.push_back({{"role", m.role == "assistant" ? "model" : "user"},
                          {"parts", nlohmann::json::array({{{"text", m.content}}})}});
    }
  }
  nlohmann::json body = nlohmann::json::object();
  body["contents"] = std::move(contents);
  if (!system.empty()) {
    std::string joined;
    // The separator goes before each entry but the first, so "A" and "B" give "A\nB" with no
    // newline at the end.
    for (std::size_t i = 0; i < system.size(); ++i) joined += (i ? "\n" : "") + system[i];
    body["systemInstruction"] = {{"parts", nlohmann::json::array({{{"text", joined}}})}};
  }
  nlohmann::json gen = nlohmann::json::object();
  if (call.max_tokens) gen["maxOutputTokens"] = *call.max_tokens;
  if (call.temperature) gen["temperature"] = finite_or_null(*call.temperature);
  // With neither a token limit nor a temperature set, the whole object is left out and the service
  // applies its own defaults.
  if (!gen.empty()) body["generationConfig"] = std::move(gen);
  return dump_compact(body);
}
}  // namespace gemini

namespace {

// The final event of a call, or nothing when the handler went away.
using Outcome = std::optional<WorkerEvent>;

// Only the display text of the error travels on; its kind is lost to the receiver.
Outcome fail(const EngineError& e) { return WorkerEvent(WorkerError{e.to_string()}); }

Outcome run(const CloudCall& call) {
  auto client = build_http_client(call.http);
  if (!client) return fail(client.error());
  // A base that ends in a slash would otherwise give a path starting with "//v1".
  const std::string base = strip_trailing_slashes(call.base_url);
  std::string url, body;
  HeaderPairs headers;
  if (call.service == ByokService::Anthropic) {
    url = base + "/v1/messages";
    body = anthropic::request_body(call);
    headers = {{"x-api-key", call.api_key}, {"anthropic-version", "2023-06-01"}};
  } else {
    url = base + "/v1beta/models/" + call.model + ":streamGenerateContent?alt=sse";
    body = gemini::request_body(call);
    headers = {{"x-goog-api-key", call.api_key}};
  }
  std::uint64_t pieces = 0, prompt_tokens = 0, output_tokens = 0;
  bool completed = false;  // message_stop, or a Gemini finish reason
  bool gone = false;       // nobody listens any more
  // Returns false when the receiver is gone.
  auto text = [&](std::string_view t) {
    if (!send_text(call.events, t)) return false;
    ++pieces;
    return true;
  };
  const LineHandler on_line = [&](std::string_view line) -> EngineResult<LineStep> {
    std::string_view l = trim_end_ascii(line);
    // Event names and the blank lines between events carry nothing needed here, since the type is
    // also in the payload. The space after the colon is optional, so "data:{}" and "data: {}" read
    // alike.
    if (!l.starts_with("data:")) return LineStep::kMore;
    std::string_view payload = trim_start_ascii(l.substr(5));
    if (call.service == ByokService::Anthropic) {
      auto ev = anthropic::read_stream_event(payload);
      if (!ev) return base::err(EngineError::parse(ev.error().to_string()));
      // A service can report a failure inside a stream that began well. Returning an error from
      // the handler makes the whole call end in a WorkerError, even if text was already sent.
      if (ev->error) return base::err(EngineError::http("anthropic: " + dump_compact(*ev->error)));
      if (ev->type == "content_block_delta") {
        if (ev->delta && ev->delta->text && !ev->delta->text->empty() && !text(*ev->delta->text)) gone = true;
      } else if (ev->type == "message_start") {
        if (ev->message && ev->message->usage) prompt_tokens = ev->message->usage->input_tokens;
      } else if (ev->type == "message_delta") {
        // Assigns and does not add, because these counts are running totals: reports of 10 and
        // then 25 mean 25 tokens, not 35.
        if (ev->usage) output_tokens = ev->usage->output_tokens;
      } else if (ev->type == "message_stop") {
        completed = true;
      }
    } else {
      auto ch = gemini::read_stream_chunk(payload);
      if (!ch) return base::err(EngineError::parse(ch.error().to_string()));
      if (ch->error) return base::err(EngineError::http("gemini: " + dump_compact(*ch->error)));
      for (const auto& cand : ch->candidates) {
        // Reading goes on after this, since the same chunk may still hold the last text and the
        // usage counts.
        if (cand.finish_reason) completed = true;
        if (!cand.content) continue;
        for (const auto& part : cand.content->parts) {
          if (part.text && !part.text->empty() && !text(*part.text)) {
            gone = true;
            break;
          }
        }
        // The break above leaves only the parts loop; this one leaves the candidates too, so
        // nothing more is sent once a send has failed.
        if (gone) break;
      }
      if (!gone && ch->usage_metadata) {
        prompt_tokens = ch->usage_metadata->prompt_token_count;
        output_tokens = ch->usage_metadata->candidates_token_count;
      }
    }
    // Nobody listens any more: stop spending the operator's key.
    return gone ? LineStep::kStop : LineStep::kMore;
  };
  if (auto s = http_post_stream(*client, url, body, headers, on_line); !s) return fail(s.error());
  // Must come before the completeness check: a stream stopped on purpose has usually not completed
  // and would be reported as cut off.
  if (gone) return std::nullopt;
  // A body that ends before the service said it was done was cut off.
  if (!completed) return fail(EngineError::http(std::string(kStreamEndedEarly)));
  CompletionResult res;
  // If 12 pieces were sent and the service reported no output tokens, this gives 12, while
  // eval_count below stays 0. With 57 reported, both are 57.
  res.completion_tokens = output_tokens != 0 ? output_tokens : pieces;
  res.engine.prompt_eval_count = prompt_tokens;
  res.engine.eval_count = output_tokens;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - call.started);
  // Clamped at zero, since a negative count cast to unsigned would become a huge duration. The
  // time runs from call.started, not from the start of run().
  res.provider_serve_ns = static_cast<std::uint64_t>(d.count() > 0 ? d.count() : 0);
  return WorkerEvent(WorkerDone{std::move(res)});
}

}  // namespace

void byok_cloud_call(CloudCall call) {
  // run() has closed its transfer by the time it returns.
  Outcome final_event = run(call);
  // The final event goes out while the sender is still open. Then the permit is returned, and only
  // then is the sender dropped, so when there is no final event the capacity is free again before
  // the receiver can see this sender go.
  if (final_event) call.events.send(std::move(*final_event));
  call.permit.release();
  call.events.reset();
}

}  // namespace agent
