/*
 * Speaks Ollama's native API: /api/tags and /api/show for the inventory, /api/chat for streamed
 * answers. The first part maps JSON to structs through static field tables and builds the chat
 * body; the adapter methods below use it. A streamed line is first offered to the fast reader, and
 * one it declines gets the full JSON read; both end in a ChunkView, so the handling after that is
 * shared. Text goes to the caller as it arrives, while tool calls and metrics gather in the
 * outcome returned at the end.
 */
#include "agent/src/adapters/ollama.hpp"

#include <algorithm>
#include <chrono>

#include "agent/src/adapter/chat_json.hpp"
#include "agent/src/adapter/model_ident.hpp"
#include "agent/src/adapters/fast_chunk.hpp"
#include "agent/src/adapters/stream_text.hpp"
#include "agent/src/adapters/text_util.hpp"
#include "base/log.hpp"

namespace agent {

namespace json = base::json;
using json::Presence;
using json::Reader;
using json::St;
using json::StructSpec;

namespace ollama {
namespace {

// The readers down to read_message() nest: each table's callback hands a nested object to the
// reader for that type, on the same Reader. The tables are static, so they are built once.
St read_details(Reader& r, TagDetails& out) {
  static const StructSpec<TagDetails> spec{
      "TagDetails",
      {{"family", Presence::kOptional, [](Reader& r, TagDetails& d) { return json::read_string(r, d.family); }},
       {"parameter_size", Presence::kOptional,
        [](Reader& r, TagDetails& d) { return json::read_string(r, d.parameter_size); }},
       {"quantization_level", Presence::kOptional,
        [](Reader& r, TagDetails& d) { return json::read_string(r, d.quantization_level); }}}};
  return json::read_struct(r, spec, out);
}

St read_entry(Reader& r, TagEntry& out) {
  static const StructSpec<TagEntry> spec{
      "TagEntry",
      {{"name", Presence::kOptional, [](Reader& r, TagEntry& e) { return json::read_string(r, e.name); }},
       {"size", Presence::kOptional, [](Reader& r, TagEntry& e) { return json::read_u64(r, e.size); }},
       {"details", Presence::kOptional, [](Reader& r, TagEntry& e) { return read_details(r, e.details); }}}};
  return json::read_struct(r, spec, out);
}

St read_function(Reader& r, ToolCallFunction& out) {
  static const StructSpec<ToolCallFunction> spec{
      "OllamaToolCallFunction",
      {{"name", Presence::kOptional, [](Reader& r, ToolCallFunction& f) { return json::read_string(r, f.name); }},
       {"arguments", Presence::kOptional,
        [](Reader& r, ToolCallFunction& f) { return json::read_value(r, f.arguments); }}}};
  return json::read_struct(r, spec, out);
}

St read_tool_call(Reader& r, ToolCall& out) {
  static const StructSpec<ToolCall> spec{
      "OllamaToolCall",
      {{"function", Presence::kOptional, [](Reader& r, ToolCall& c) { return read_function(r, c.function); }},
       {"id", Presence::kOptional, [](Reader& r, ToolCall& c) { return opt_string_from_json(r, c.id); }}}};
  return json::read_struct(r, spec, out);
}

// Tool calls are picked up on this full path; chat() takes them from here and not from a
// ChunkView.
St read_message(Reader& r, StreamMessage& out) {
  static const StructSpec<StreamMessage> spec{
      "ChatStreamMessage",
      {{"content", Presence::kOptional, [](Reader& r, StreamMessage& m) { return json::read_string(r, m.content); }},
       {"thinking", Presence::kOptional,
        [](Reader& r, StreamMessage& m) { return opt_string_from_json(r, m.thinking); }},
       {"tool_calls", Presence::kOptional,
        [](Reader& r, StreamMessage& m) { return json::read_seq(r, m.tool_calls, read_tool_call); }}}};
  return json::read_struct(r, spec, out);
}

}  // namespace

// The wrapper struct exists just to reach the "models" array; callers get the bare list, which is
// empty when the key is absent.
json::Res<std::vector<TagEntry>> read_tags_response(std::string_view text) {
  struct Tags {
    std::vector<TagEntry> models;
  };
  static const StructSpec<Tags> spec{
      "TagsResponse",
      {{"models", Presence::kOptional, [](Reader& r, Tags& t) { return json::read_seq(r, t.models, read_entry); }}}};
  auto t = json::struct_from_json(text, spec);
  if (!t) return base::err(std::move(t).error());
  return std::move(t->models);
}

json::Res<ShowResponse> read_show_response(std::string_view text) {
  static const StructSpec<ShowResponse> spec{
      "ShowResponse",
      {{"template", Presence::kOptional,
        [](Reader& r, ShowResponse& s) { return json::read_string(r, s.template_text); }},
       {"capabilities", Presence::kOptional,
        [](Reader& r, ShowResponse& s) { return json::read_seq(r, s.capabilities, json::read_string); }}}};
  return json::struct_from_json(text, spec);
}

json::Res<ChatStreamChunk> read_chat_stream_chunk(std::string_view line) {
  using C = ChatStreamChunk;
  static const StructSpec<C> spec{
      "ChatStreamChunk",
      {{"message", Presence::kOptional, [](Reader& r, C& c) { return read_message(r, c.message); }},
       {"done", Presence::kOptional, [](Reader& r, C& c) { return json::read_bool(r, c.done); }},
       {"error", Presence::kOptional, [](Reader& r, C& c) { return opt_string_from_json(r, c.error); }},
       {"total_duration", Presence::kOptional, [](Reader& r, C& c) { return opt_u64_from_json(r, c.total_duration); }},
       {"load_duration", Presence::kOptional, [](Reader& r, C& c) { return opt_u64_from_json(r, c.load_duration); }},
       {"prompt_eval_duration", Presence::kOptional,
        [](Reader& r, C& c) { return opt_u64_from_json(r, c.prompt_eval_duration); }},
       {"eval_duration", Presence::kOptional, [](Reader& r, C& c) { return opt_u64_from_json(r, c.eval_duration); }},
       {"prompt_eval_count", Presence::kOptional,
        [](Reader& r, C& c) { return opt_u64_from_json(r, c.prompt_eval_count); }},
       {"eval_count", Presence::kOptional, [](Reader& r, C& c) { return opt_u64_from_json(r, c.eval_count); }}}};
  return json::struct_from_json(line, spec);
}

// Lets chat() treat a fully read chunk like a fast one. The chunk must outlive the view and stay
// unchanged while it is used. Tool calls are not carried over.
ChunkView view_of(const ChatStreamChunk& c) {
  return ChunkView{c.message.content, borrowed(c.message.thinking), c.done, borrowed(c.error),
                   c.total_duration,  c.load_duration,              c.prompt_eval_duration,
                   c.eval_duration,   c.prompt_eval_count,          c.eval_count};
}

// The way back from a view to a chunk that owns its text. tool_calls stays empty, as nothing here
// fills it.
ChatStreamChunk to_chunk(const ChunkView& v) {
  ChatStreamChunk c;
  c.message.content = v.content;
  c.message.thinking = owned(v.thinking);
  c.done = v.done;
  c.error = owned(v.error);
  c.total_duration = v.total_duration;
  c.load_duration = v.load_duration;
  c.prompt_eval_duration = v.prompt_eval_duration;
  c.eval_duration = v.eval_duration;
  c.prompt_eval_count = v.prompt_eval_count;
  c.eval_count = v.eval_count;
  return c;
}

// Translates a request into the body of /api/chat. Optional settings are left out when unset, so
// the server's own defaults apply to them.
std::string chat_body(const EngineRequest& req, std::optional<bool> think) {
  nlohmann::json messages = nlohmann::json::array();
  for (const ChatMessage& m : req.messages) {
    nlohmann::json o = nlohmann::json::object();
    o["role"] = m.role;
    o["content"] = m.content;
    if (m.tool_calls) {
      nlohmann::json calls = nlohmann::json::array();
      for (const agent::ToolCall& c : *m.tool_calls) {
        // Ollama takes arguments as a JSON value; text that is not JSON goes
        // as a string.
        nlohmann::json args = nlohmann::json::parse(c.function.arguments, nullptr, false);
        if (args.is_discarded()) args = c.function.arguments;
        calls.push_back({{"function", {{"name", c.function.name}, {"arguments", std::move(args)}}}});
      }
      o["tool_calls"] = std::move(calls);
    }
    // The message's name goes out under the key "tool_name".
    if (m.name) o["tool_name"] = *m.name;
    messages.push_back(std::move(o));
  }
  nlohmann::json body = nlohmann::json::object();
  body["model"] = req.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  nlohmann::json options = nlohmann::json::object();
  if (req.max_tokens) options["num_predict"] = *req.max_tokens;
  if (req.temperature) options["temperature"] = finite_or_null(*req.temperature);
  // "options" is added only when it holds something, so a request without limits carries no empty
  // object.
  if (!options.empty()) body["options"] = std::move(options);
  if (think) body["think"] = *think;
  if (!req.tools.empty()) body["tools"] = req.tools;
  return dump_compact(body);
}

}  // namespace ollama

std::optional<OllamaAdapter::Show> OllamaAdapter::show(const std::string& model) const {
  // The double braces make this an object with one key, not an array of two strings.
  nlohmann::json req = {{"name", model}};
  auto body = http_post_json_text(client_, base_url_ + "/api/show", dump_compact(req));
  // A failed request and an unreadable reply both give nothing. Callers treat that as "details
  // unknown" and carry on, so this call alone does not fail an inventory or a chat.
  if (!body) return std::nullopt;
  auto s = ollama::read_show_response(*body);
  if (!s) return std::nullopt;
  return Show{std::move(s->template_text), std::move(s->capabilities)};
}

EngineResult<std::vector<EngineModel>> OllamaAdapter::list_models() const {
  auto body = VEL_TRY(http_get_text(client_, base_url_ + "/api/tags"));
  auto tags = ollama::read_tags_response(body);
  if (!tags) return base::err(EngineError::parse(tags.error().to_string()));
  std::vector<EngineModel> out;
  for (auto& e : *tags) {
    // One extra request per model, made in turn, because the template that goes into the canonical
    // id is read from /api/show. If it fails, the model is still listed, with no canonical id.
    auto details = show(e.name);
    std::string tmpl = details ? details->template_text : std::string();
    EngineModel m;
    if (!trim_unicode(e.details.family).empty() && !trim_unicode(e.details.parameter_size).empty() &&
        !ident::normalize_line_endings(tmpl).empty()) {
      // Must come before the moves below, which empty the detail strings. An empty quantization
      // level does not prevent the id, unlike an empty family, parameter size or template.
      m.canonical_id = ident::model_id_text_from_parts(e.details.family, e.details.parameter_size,
                                                       e.details.quantization_level, ident::sha256_hex(tmpl));
    }
    m.name = std::move(e.name);
    m.family = std::move(e.details.family);
    m.parameter_size = std::move(e.details.parameter_size);
    m.quantization = std::move(e.details.quantization_level);
    m.size_bytes = e.size;
    out.push_back(std::move(m));
  }
  return out;
}

EngineResult<ChatOutcome> OllamaAdapter::chat(const EngineRequest& request, const OnChunk& on_chunk) const {
  std::optional<bool> think;
  if (request.think) {
    // "think" is sent only to a model whose capabilities list "thinking". If the lookup fails or
    // the capability is absent, the request goes out without the key. This costs one more request,
    // made before the chat starts.
    auto details = show(request.model);
    if (details && std::find(details->capabilities.begin(), details->capabilities.end(), "thinking") !=
                       details->capabilities.end())
      think = request.think;
  }
  PieceSink sink(on_chunk);
  bool captured = false, saw_done = false;
  ChatOutcome out;
  EngineMetrics& m = out.metrics;
  // These three live outside the line handlers because views refer to them: full_view borrows from
  // `full`, which therefore has to last until the line is handled.
  FastScratch scratch;
  ollama::ChatStreamChunk full;  // a line the fast reader declined, read in full
  ollama::ChunkView full_view;
  // Any line but a plain piece; `fast` is the fast reader's verdict on it
  // when `tried`.
  auto other_line = [&](std::string_view line, const ollama::ChunkView* fast,
                        bool tried) __attribute__((noinline)) -> EngineResult<LineStep> {
    if (trim_ascii(line).empty()) return LineStep::kMore;
    // `tried` tells a null verdict from a reader that has not run yet. on_line passes false for a
    // line that does not start with '{', for example one with leading spaces, so the fast reader
    // gets its turn here.
    if (!tried) fast = ollama::fast_read_chat_stream_chunk(line, scratch);
    const std::vector<ollama::ToolCall>* tool_calls = nullptr;
    // The slow path for lines the fast reader declines. Because tool calls are taken just from
    // this full read, the fast reader has to decline lines that carry them, or they would be lost.
    // A line that fails here too ends the chat with a parse error.
    if (fast == nullptr) {
      auto read = ollama::read_chat_stream_chunk(line);
      if (!read) return base::err(EngineError::parse(read.error().to_string()));
      full = std::move(*read);
      full_view = ollama::view_of(full);
      tool_calls = &full.message.tool_calls;
    }
    const ollama::ChunkView& chunk = fast != nullptr ? *fast : full_view;
    // Checked first, so an error line ends the chat before its text, tool calls or metrics are
    // used. Pieces from earlier lines have already gone to the sink.
    if (chunk.error) return base::err(EngineError::http("ollama: " + std::string(*chunk.error)));
    // Reasoning goes before content when one line holds both.
    if (chunk.thinking && !chunk.thinking->empty()) sink.reasoning(*chunk.thinking);
    if (!chunk.content.empty()) sink.content(chunk.content);
    if (tool_calls != nullptr) {
      for (const auto& tc : *tool_calls) {
        ToolCall c;
        // A call without an id gets one from its place in the answer: with two calls already
        // collected, the next becomes "call_3". The count runs across lines, so generated ids do
        // not repeat within an answer.
        c.id = tc.id && !tc.id->empty() ? *tc.id : "call_" + std::to_string(out.tool_calls.size() + 1);
        c.type = "function";
        c.function.name = tc.function.name;
        // Our tool calls hold arguments as text, so the JSON value is written out again; null or
        // absent arguments become an empty string.
        c.function.arguments = tc.function.arguments.is_null() ? std::string() : dump_compact(tc.function.arguments);
        out.tool_calls.push_back(std::move(c));
      }
    }
    // The presence of eval_count, even with the value 0, marks a line that carries metrics.
    // Timings missing from it become 0. `captured` later decides whether the server's count is
    // used.
    if (chunk.eval_count) {
      m.total_duration_ns = chunk.total_duration.value_or(0);
      m.load_duration_ns = chunk.load_duration.value_or(0);
      m.prompt_eval_count = chunk.prompt_eval_count.value_or(0);
      m.prompt_eval_duration_ns = chunk.prompt_eval_duration.value_or(0);
      m.eval_count = *chunk.eval_count;
      m.eval_duration_ns = chunk.eval_duration.value_or(0);
      captured = true;
    }
    // Comes last so that text, tool calls and metrics on the final line are taken in before the
    // stream stops.
    if (chunk.done) {
      saw_done = true;
      return LineStep::kStop;
    }
    return LineStep::kMore;
  };
  // A line the fast reader read: a plain piece costs no call but the
  // reader's.
  auto on_fast = [&](std::string_view line, const ollama::ChunkView& fast) -> EngineResult<LineStep> {
    // A line with content and nothing else is the common case and is finished here. With an error,
    // thinking text, metrics or "done" present, it goes to other_line together with the view
    // already read, so it is not parsed again.
    if (!fast.error && !fast.thinking && !fast.eval_count && !fast.done) {
      if (!fast.content.empty()) sink.content(fast.content);
      return LineStep::kMore;
    }
    return other_line(line, &fast, true);
  };
  // Blank lines never reach the reader (a read that misses its memo drops
  // it).
  auto on_line = [&](std::string_view line) -> EngineResult<LineStep> {
    if (line.empty() || line.front() != '{') return other_line(line, nullptr, false);
    const ollama::ChunkView* fast = ollama::fast_read_chat_stream_chunk(line, scratch);
    // Passing true keeps other_line from running the fast reader a second time on a line it has
    // just declined.
    if (fast == nullptr) return other_line(line, nullptr, true);
    return on_fast(line, *fast);
  };
  // Lines of the memo's shape are read where they lie in the read.
  auto in_place = [&](std::string_view rest, std::string_view& line, std::size_t& used) {
    return ollama::fast_read_memo_line(rest, scratch, line, used);
  };
  const LinesHandler on_lines = [&](StreamLines& lines) {
    return each_line_in_place(lines, in_place, on_fast, on_line);
  };
  // The handlers capture local variables by reference, which works because the call runs the
  // stream to its end before these go out of scope.
  VEL_CHECK(http_post_stream_lines(client_, base_url_ + "/api/chat", ollama::chat_body(request, think), {}, on_lines));
  // Without a chunk saying "done" the engine stopped mid-answer.
  if (!saw_done) return base::err(EngineError::http(std::string(kStreamEndedEarly)));
  // Reached only after a "done" line, so an answer cut short returns its error without finishing
  // the sink. The piece count is read after this call.
  sink.finish();
  const std::uint64_t pieces = sink.pieces();
  // The server counted tokens but delivered neither text nor tool calls. This is logged, not
  // returned as an error: the caller gets a successful but empty outcome.
  if (pieces == 0 && out.tool_calls.empty() && captured && m.eval_count > 0) {
    base::logger("agent.ollama")
        ->warn("ollama serve produced no output despite eval_count>0 (silent empty response) eval_count={} model={}",
               m.eval_count, request.model);
  }
  // The server's count is preferred; without it the number of pieces stands in, so 42 pieces are
  // reported as 42 tokens.
  out.output_tokens = captured ? m.eval_count : pieces;
  // With no evaluation time from the server, the time since the first piece is used instead. If
  // there was no piece, for example in an answer of tool calls alone, the duration stays 0.
  if (m.eval_duration_ns == 0 && out.output_tokens > 0) {
    if (const auto& first = sink.first_piece()) {
      auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *first);
      // The clamp to 0 keeps a negative value from turning into a huge unsigned one.
      m.eval_duration_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    }
    // Fills in the count beside the duration, so that a rate worked out from the two has both
    // numbers.
    if (m.eval_count == 0) m.eval_count = out.output_tokens;
  }
  return out;
}

}  // namespace agent
