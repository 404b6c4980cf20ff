/*
 * Lists the models of engines with an OpenAI-style HTTP API and runs their streamed chats. Each
 * stream line goes to a fast reader first; what that declines is parsed in full through the struct
 * specs, and both routes end in ChoiceView, so choices are handled in one place. Text leaves
 * through PieceSink as it arrives, while tool call fragments gather in slots that become calls
 * only once the stream has completed. Token counts come from the engine's usage report where there
 * is one, and the timings are measured here.
 */
#include "agent/src/adapters/openai_compat.hpp"

#include <chrono>
#include <cmath>

#include "agent/src/adapter/chat_json.hpp"
#include "agent/src/adapters/fast_chunk.hpp"
#include "agent/src/adapters/stream_text.hpp"
#include "agent/src/adapters/text_util.hpp"

namespace agent {

namespace json = base::json;
using json::Presence;
using json::Reader;
using json::St;
using json::StructSpec;

namespace openai {
namespace {

St read_function(Reader& r, DeltaToolCallFunction& out) {
  // Built on the first call and reused afterwards. The language makes this first initialisation
  // thread-safe, which concurrent chats need; the same goes for the other static specs here.
  static const StructSpec<DeltaToolCallFunction> spec{
      "DeltaToolCallFunction",
      {{"name", Presence::kOptional, [](Reader& r, DeltaToolCallFunction& f) { return opt_string_from_json(r, f.name); }},
       {"arguments", Presence::kOptional,
        [](Reader& r, DeltaToolCallFunction& f) { return opt_string_from_json(r, f.arguments); }}}};
  return json::read_struct(r, spec, out);
}

// A fragment without an index keeps the default 0, so the fragments of an engine that never sends
// one all join the first slot.
St read_tool_call(Reader& r, DeltaToolCall& out) {
  static const StructSpec<DeltaToolCall> spec{
      "DeltaToolCall",
      {{"index", Presence::kOptional, [](Reader& r, DeltaToolCall& c) { return json::read_u64(r, c.index); }},
       {"id", Presence::kOptional, [](Reader& r, DeltaToolCall& c) { return opt_string_from_json(r, c.id); }},
       {"type", Presence::kOptional, [](Reader& r, DeltaToolCall& c) { return opt_string_from_json(r, c.type); }},
       {"function", Presence::kOptional,
        [](Reader& r, DeltaToolCall& c) { return json::read_opt(r, c.function, read_function); }}}};
  return json::read_struct(r, spec, out);
}

// The reasoning text has three possible member names. They are kept apart here, and take_reasoning
// later picks one of them per choice.
St read_delta(Reader& r, Delta& out) {
  static const StructSpec<Delta> spec{
      "Delta",
      {{"content", Presence::kOptional, [](Reader& r, Delta& d) { return opt_string_from_json(r, d.content); }},
       {"reasoning_content", Presence::kOptional,
        [](Reader& r, Delta& d) { return opt_string_from_json(r, d.reasoning_content); }},
       {"thinking", Presence::kOptional, [](Reader& r, Delta& d) { return opt_string_from_json(r, d.thinking); }},
       {"reasoning", Presence::kOptional, [](Reader& r, Delta& d) { return opt_string_from_json(r, d.reasoning); }},
       {"tool_calls", Presence::kOptional, [](Reader& r, Delta& d) {
          // The optional around the list keeps an absent list apart from an empty one; view_of
          // turns the absent one into a null pointer.
          return json::read_opt(r, d.tool_calls, [](Reader& r, std::vector<DeltaToolCall>& v) {
            return json::read_seq(r, v, read_tool_call);
          });
        }}}};
  return json::read_struct(r, spec, out);
}

St read_choice(Reader& r, ChunkChoice& out) {
  static const StructSpec<ChunkChoice> spec{
      "ChunkChoice",
      {{"delta", Presence::kOptional, [](Reader& r, ChunkChoice& c) { return read_delta(r, c.delta); }},
       {"finish_reason", Presence::kOptional,
        [](Reader& r, ChunkChoice& c) { return opt_string_from_json(r, c.finish_reason); }}}};
  return json::read_struct(r, spec, out);
}

St read_usage(Reader& r, Usage& out) {
  static const StructSpec<Usage> spec{
      "Usage",
      {{"prompt_tokens", Presence::kOptional, [](Reader& r, Usage& u) { return json::read_u64(r, u.prompt_tokens); }},
       {"completion_tokens", Presence::kOptional,
        [](Reader& r, Usage& u) { return json::read_u64(r, u.completion_tokens); }}}};
  return json::read_struct(r, spec, out);
}

// The error is kept as a plain JSON value, so its shape does not matter; the chat dumps it into
// the message it returns.
St read_chunk(Reader& r, ChatChunk& out) {
  static const StructSpec<ChatChunk> spec{
      "ChatChunk",
      {{"choices", Presence::kOptional, [](Reader& r, ChatChunk& c) { return json::read_seq(r, c.choices, read_choice); }},
       {"usage", Presence::kOptional, [](Reader& r, ChatChunk& c) { return json::read_opt(r, c.usage, read_usage); }},
       {"error", Presence::kOptional, [](Reader& r, ChatChunk& c) { return opt_json_value_from_json(r, c.error); }}}};
  return json::read_struct(r, spec, out);
}

}  // namespace

json::Res<ChatChunk> read_chat_chunk(std::string_view payload) {
  ChatChunk out;
  auto s = json::parse_json(payload, [&](Reader& r) { return read_chunk(r, out); });
  if (!s) return base::err(std::move(s).error());
  return out;
}

// The views point into `c`, which must outlive them unchanged.
ChoiceView view_of(const ChunkChoice& c) {
  const Delta& d = c.delta;
  // The initialiser is positional. Reordering the text fields of ChoiceView would still compile
  // but would mix up answer and reasoning, so change both together.
  return ChoiceView{borrowed(d.content),       borrowed(d.reasoning_content), borrowed(d.thinking),
                    borrowed(d.reasoning),     borrowed(c.finish_reason),
                    d.tool_calls ? &*d.tool_calls : nullptr};
}

}  // namespace openai

json::Res<std::vector<std::string>> read_models_response(std::string_view text) {
  struct Entry {
    std::string id;
  };
  struct Models {
    std::vector<Entry> data;
  };
  // Static storage also lets the capture-free lambda in `models` name this spec. An entry without
  // an id stays in the result as an empty string.
  static const StructSpec<Entry> entry{
      "ModelEntry", {{"id", Presence::kOptional, [](Reader& r, Entry& e) { return json::read_string(r, e.id); }}}};
  static const StructSpec<Models> models{
      "ModelsResponse", {{"data", Presence::kOptional, [](Reader& r, Models& m) {
                            return json::read_seq(r, m.data,
                                                  [](Reader& r, Entry& e) { return json::read_struct(r, entry, e); });
                          }}}};
  auto m = json::struct_from_json(text, models);
  if (!m) return base::err(std::move(m).error());
  std::vector<std::string> ids;
  for (auto& e : m->data) ids.push_back(std::move(e.id));
  return ids;
}

EngineResult<std::vector<EngineModel>> openai_list_models(const HttpClient& client, const std::string& base_url) {
  auto body = VEL_TRY(http_get_text(client, base_url + "/v1/models"));
  auto ids = read_models_response(body);
  if (!ids) return base::err(EngineError::parse(ids.error().to_string()));
  std::vector<EngineModel> out;
  for (auto& id : *ids) {
    // An id that was missing was read as empty, so this drops it along with ids of mere white
    // space.
    if (is_blank_unicode(id)) continue;
    EngineModel m;
    m.name = std::move(id);
    out.push_back(std::move(m));
  }
  return out;
}

// nlohmann::json keeps object members sorted by key, so the order of the assignments does not show
// in the output: "messages" comes before "model" although it is set later.
std::string openai_chat_body(const EngineRequest& req) {
  nlohmann::json messages = nlohmann::json::array();
  for (const ChatMessage& m : req.messages) {
    nlohmann::json o = nlohmann::json::object();
    o["role"] = m.role;
    o["content"] = m.content;
    // Optional members are left out when unset, not sent as null.
    if (m.tool_calls) o["tool_calls"] = tool_call_to_value(*m.tool_calls);
    if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
    if (m.name) o["name"] = *m.name;
    messages.push_back(std::move(o));
  }
  nlohmann::json body = nlohmann::json::object();
  body["model"] = req.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  // Asks for a usage report in the stream. Without one, the output token count falls back to the
  // number of text pieces.
  body["stream_options"] = {{"include_usage", true}};
  if (req.max_tokens) body["max_tokens"] = *req.max_tokens;
  // JSON has no NaN or infinity, so such a temperature is sent as null.
  if (req.temperature) body["temperature"] = finite_or_null(*req.temperature);
  if (!req.tools.empty()) body["tools"] = req.tools;
  // Sent only when the request decides either way; an unset `think` leaves the choice to the
  // engine.
  if (req.think) body["chat_template_kwargs"] = {{"enable_thinking", *req.think}};
  return dump_compact(body);
}

namespace {
// One tool call under assembly, found by the index its fragments carry.
struct Slot {
  std::string id, type, name, arguments;
};
// The index comes from the engine and sizes the slot vector, so this caps what a single fragment
// can allocate. Index 63 is the last one accepted; fragments from 64 up are skipped.
constexpr std::uint64_t kMaxSlots = 64;

std::uint64_t ns_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  // Clamped before the cast, since a negative count would become a huge unsigned one.
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}
}  // namespace

// Pieces already passed to on_chunk cannot be taken back when this returns an error. The outcome
// itself carries tool calls, counts and timings, but not the text.
EngineResult<ChatOutcome> openai_chat_stream(const HttpClient& client, const std::string& url,
                                             const EngineRequest& request, const OnChunk& on_chunk) {
  const std::string body = openai_chat_body(request);
  // Taken before the request is sent, so the total includes connecting and the wait for the first
  // piece.
  const auto start = std::chrono::steady_clock::now();
  PieceSink sink(on_chunk);
  bool finished = false, usage_seen = false, saw_done = false;
  std::uint64_t prompt_tokens = 0, completion_tokens = 0;
  std::vector<Slot> slots;

  // The rarer parts of a choice, out of the piece loop.
  auto take_reasoning = [&](const openai::ChoiceView& c) __attribute__((noinline)) {
    // Only the first non-empty candidate is sent, so an engine that repeats the same text under
    // two names does not have it shown twice. An empty reasoning_content does not hide a filled
    // `thinking`.
    for (const auto* cand : {&c.reasoning_content, &c.thinking, &c.reasoning}) {
      if (*cand && !(*cand)->empty()) {
        sink.reasoning(**cand);
        break;
      }
    }
  };
  auto take_tool_calls = [&](const std::vector<openai::DeltaToolCall>& frags) __attribute__((noinline)) {
    for (const auto& frag : frags) {
      if (frag.index >= kMaxSlots) continue;
      // Indexes may arrive with gaps: a first fragment with index 2 creates three slots, and slots
      // 0 and 1 stay empty unless later fragments fill them.
      if (slots.size() <= frag.index) slots.resize(frag.index + 1);
      Slot& s = slots[frag.index];
      // The id, type and name replace what was there, and an empty one never erases an earlier
      // value. The arguments are appended: `{"a"` followed by `:1}` gives `{"a":1}`.
      if (frag.id && !frag.id->empty()) s.id = *frag.id;
      if (frag.type && !frag.type->empty()) s.type = *frag.type;
      if (frag.function) {
        if (frag.function->name && !frag.function->name->empty()) s.name = *frag.function->name;
        if (frag.function->arguments) s.arguments += *frag.function->arguments;
      }
    }
  };
  // One choice of one chunk, unless a finish reason came before.
  auto take_choice = [&](const openai::ChoiceView& c) __attribute__((always_inline)) {
    // Reasoning goes before content so that PieceSink can close the think block ahead of the
    // answer. The finish reason comes last, so text in the same choice is still delivered.
    if (c.reasoning_content || c.thinking || c.reasoning) take_reasoning(c);
    if (c.content && !c.content->empty()) sink.content(*c.content);
    if (c.tool_calls != nullptr) take_tool_calls(*c.tool_calls);
    if (c.finish_reason) finished = true;
  };
  // Replaces the counts instead of adding to them, so the last report in the stream wins.
  auto take_usage = [&](const openai::Usage& u) {
    prompt_tokens = u.prompt_tokens;
    completion_tokens = u.completion_tokens;
    usage_seen = true;
  };
  // Reused for every line of this chat. Texts of a fast chunk may lie in it, so each chunk must be
  // used up before the next read.
  FastScratch scratch;
  auto on_fast = [&](std::string_view, const openai::FastChunk& fast) -> EngineResult<LineStep> {
    // A finish reason ends the choices but not the stream, because the usage report may arrive in
    // a later chunk.
    for (std::size_t i = 0; i < fast.choice_count && !finished; ++i) take_choice(fast.choices[i]);
    if (fast.usage) take_usage(*fast.usage);
    return LineStep::kMore;
  };
  // Inlined into the batch loop below: no call per line.
  auto on_line = [&](std::string_view line) -> EngineResult<LineStep> {
    std::string_view l = trim_end_ascii(line);
    // Blank lines and other event fields are passed over. The space after the colon is optional,
    // as the payload is trimmed.
    if (l.size() < 5 || !l.starts_with("data:")) return LineStep::kMore;
    std::string_view payload = trim_start_ascii(l.substr(5));
    // The end marker is not JSON, so it must be caught before either reader sees it.
    if (payload == "[DONE]") {
      saw_done = true;
      return LineStep::kStop;
    }
    // Null only means that the fast reader declined this payload; the full reader then decides
    // whether it is valid.
    if (const openai::FastChunk* fast = openai::fast_read_chat_chunk(payload, scratch)) return on_fast(line, *fast);
    auto chunk = openai::read_chat_chunk(payload);
    if (!chunk) return base::err(EngineError::parse(chunk.error().to_string()));
    // An error member fails the whole chat, even after text has gone out.
    if (chunk->error) return base::err(EngineError::http("openai: " + dump_compact(*chunk->error)));
    for (const auto& choice : chunk->choices) {
      if (finished) break;
      take_choice(openai::view_of(choice));
    }
    if (chunk->usage) take_usage(*chunk->usage);
    return LineStep::kMore;
  };
  // "data: " and a payload of the memo's shape, read where it lies; the
  // blank line that ends the event (which on_line would pass over) is taken
  // with it, or alone when a read began with it.
  static constexpr openai::FastChunk kNothing{};
  // Null leaves the line to the slower route. Otherwise `line` is the text without its line ending
  // and `used` the number of bytes to step over.
  auto in_place = [&](std::string_view rest, std::string_view& line,
                      std::size_t& used) -> const openai::FastChunk* {
    constexpr std::string_view kData = "data: ";
    if (rest.starts_with('\n')) {
      line = {};
      used = 1;
      return &kNothing;
    }
    if (!rest.starts_with(kData)) return nullptr;
    std::string_view payload;
    const openai::FastChunk* fast = openai::fast_read_memo_line(rest.substr(kData.size()), scratch, payload, used);
    if (fast == nullptr) return nullptr;
    // The reader counted from the payload, so the six bytes of the prefix are added: 41 bytes for
    // payload and newline become 47, and a blank line after them makes it 48.
    used += kData.size();
    line = rest.substr(0, kData.size() + payload.size());
    if (rest.substr(used).starts_with("\n")) used += 1;
    else if (rest.substr(used).starts_with("\r\n")) used += 2;
    return fast;
  };
  const LinesHandler on_lines = [&](StreamLines& lines) {
    return each_line_in_place(lines, in_place, on_fast, on_line);
  };
  VEL_CHECK(http_post_stream_lines(client, url, body, {}, on_lines));
  // A body that ends with neither "[DONE]" nor a finish reason was cut off:
  // the engine died mid-answer, which must not pass as a finished completion.
  if (!saw_done && !finished) return base::err(EngineError::http(std::string(kStreamEndedEarly)));
  // Runs only after the check above, so a stream that was cut off gets no closing think tag.
  sink.finish();
  const auto end = std::chrono::steady_clock::now();

  ChatOutcome out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    // Without a name there is nothing to call; this also drops the slots that only fill gaps.
    if (s.name.empty()) continue;
    ToolCall c;
    // A made-up id follows the slot number, not the output position: named slots 0 and 2 give
    // "call_1" and "call_3".
    c.id = s.id.empty() ? "call_" + std::to_string(i + 1) : std::move(s.id);
    c.type = s.type.empty() ? "function" : std::move(s.type);
    c.function.name = std::move(s.name);
    c.function.arguments = std::move(s.arguments);
    out.tool_calls.push_back(std::move(c));
  }
  const auto& first_text = sink.first_piece();
  // A reported count of zero is not believed either: with 12 pieces sent, the result is 12.
  // Reasoning pieces count as well.
  out.output_tokens = usage_seen && completion_tokens > 0 ? completion_tokens : sink.pieces();
  EngineMetrics& m = out.metrics;
  m.total_duration_ns = ns_between(start, end);
  m.prompt_eval_count = usage_seen ? prompt_tokens : 0;
  // The wait for the first piece stands in for prompt evaluation. With the first piece at 300 ms
  // and the end at 1300 ms, this gives 300 ms here and 1000 ms for evaluation. A reply of tool
  // calls alone has no first piece, so all its time counts as prompt time.
  m.prompt_eval_duration_ns = first_text ? ns_between(start, *first_text) : m.total_duration_ns;
  m.eval_count = out.output_tokens;
  m.eval_duration_ns = first_text ? ns_between(*first_text, end) : 0;
  return out;
}

EngineResult<std::vector<EngineModel>> OpenAiCompatAdapter::list_models() const {
  return openai_list_models(client_, base_url_);
}

// The path is appended as it stands, so a base URL ending in a slash would yield a double one.
EngineResult<ChatOutcome> OpenAiCompatAdapter::chat(const EngineRequest& request, const OnChunk& on_chunk) const {
  return openai_chat_stream(client_, base_url_ + "/v1/chat/completions", request, on_chunk);
}

}  // namespace agent
