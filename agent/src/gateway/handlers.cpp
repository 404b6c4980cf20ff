// The route handlers of the gateway: chat completions, Anthropic messages,
// embeddings, the model list, health and metrics.
#include <algorithm>

#include "agent/src/adapter/chat_json.hpp"
#include "agent/src/adapter/request_bodies.hpp"
#include "agent/src/adapters/embeddings.hpp"
#include "agent/src/gateway/answers.hpp"
#include "agent/src/gateway/dispatch.hpp"
#include "agent/src/gateway/server.hpp"
#include "agent/src/gateway/slash_replies.hpp"
#include "agent/src/gateway/unicode.hpp"

namespace agent::gateway {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNoResult = "gateway worker produced no result";
constexpr std::size_t kCoalesceBytes = 64 * 1024;  // one write gathers at most this much of what arrived

std::string sse_data(std::string_view text) {
  std::string out;
  // The 8 extra bytes are the six of "data: " and the two closing newlines.
  out.reserve(text.size() + 8);
  out += "data: ";
  out += text;
  out += "\n\n";
  return out;
}

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

std::chrono::nanoseconds since(Clock::time_point t) { return Clock::now() - t; }

// A slash command in the last message of a chat request, if it holds one.
std::optional<slash::SlashCommand> chat_slash(const std::vector<ChatMessage>& messages) {
  // The list must not be empty; the handler refuses an empty one before it calls this.
  const ChatMessage& last = messages.back();
  // A user turn that carries tool data is never read as a command, even if its text looks like
  // one.
  if (last.role != "user" || last.tool_calls || last.tool_call_id || blank(last.content)) return std::nullopt;
  return slash::parse_slash_command(last.content);
}

// What a buffered wait collected.
struct Collected {
  std::string text;
  // Stays empty when the channel closes without an outcome, which the handlers answer with a 500.
  std::optional<WorkerEvent> outcome;  // WorkerDone or WorkerError
  // Time to the first text piece; empty for an answer without text, such as one made of tool calls
  // alone, and the chat handler then uses the whole duration.
  std::optional<std::chrono::nanoseconds> ttft;
  bool abandoned = false;
};

// Reads the worker channel up to its first outcome. A client that leaves
// meanwhile ends the wait and lets the worker go.
asio::awaitable<Collected> collect(Dispatch& d, ClientWatch& w) {
  Collected c;
  // Registered before the first wait, so that a client leaving during that wait is already
  // covered.
  w.on_gone(d.events.abandoner());
  for (;;) {
    auto ev = co_await d.events.async_recv();
    // Tested before the event itself: once the client has gone, an event that arrived at the same
    // moment is dropped.
    if (w.gone()) {
      c.abandoned = true;
      co_return c;
    }
    if (!ev) co_return c;
    // What has already arrived is taken without suspending again.
    for (; ev; ev = d.events.try_recv()) {
      auto* t = std::get_if<WorkerText>(&*ev);
      if (!t) {
        // Anything that is not text is an outcome and ends the collection; events behind it stay
        // unread.
        c.outcome = std::move(*ev);
        co_return c;
      }
      if (!c.ttft) c.ttft = since(d.start);
      c.text += t->text;
    }
  }
}

// ---- streamed chat ----

struct ChatStream {
  std::shared_ptr<GatewayState> g;
  std::string id, model;
  std::uint64_t created = 0;
  bool include_usage = false;
  Dispatch d;
};

// The last events of a stream: a chunk that ends the answer, then [DONE].
std::string error_chunk(const ChatStream& s, std::string_view message, std::string_view type) {
  // The HTTP status has already gone out by now, so the failure travels inside the stream: an
  // empty delta with finish reason "error", plus an error member that says why.
  json c = chat_chunk(s.id, s.model, s.created, json::object(), "error");
  c["error"] = {{"message", message}, {"type", type}};
  return sse_data(dump_compact(c)) + sse_data("[DONE]");
}

std::string no_result_chunk(const ChatStream& s) { return error_chunk(s, kNoResult, "internal_error"); }

std::string final_chunk(const ChatStream& s, const CompletionResult& done, std::chrono::nanoseconds wall,
                        std::chrono::nanoseconds ttft) {
  // Tool calls are sent whole in this last chunk and not piece by piece, and they change the
  // finish reason from "stop" to "tool_calls".
  json c = done.tool_calls.empty()
               ? chat_chunk(s.id, s.model, s.created, json::object(), "stop")
               : chat_chunk(s.id, s.model, s.created, json{{"tool_calls", tool_call_deltas(done.tool_calls)}},
                            "tool_calls");
  c["velthorne"] = timing_json(done, wall, ttft);
  if (s.include_usage) c["usage"] = usage_json(done.completion_tokens, done.engine.prompt_eval_count);
  return sse_data(dump_compact(c)) + sse_data("[DONE]");
}

// Gives a command's reply the same sequence a model's answer has (role, content, stop, [DONE]), so
// a streaming client needs no special case for it.
std::vector<std::string> chat_slash_events(std::string_view id, std::string_view model, std::uint64_t created,
                                           const std::string& reply) {
  return {
      sse_data(chat_chunk_json(id, model, created, json{{"role", "assistant"}}, std::nullopt)),
      sse_data(chat_chunk_json(id, model, created, json{{"content", reply}}, std::nullopt)),
      sse_data(chat_chunk_json(id, model, created, json::object(), "stop")),
      sse_data("[DONE]"),
  };
}

// Sends the role chunk at once, then loops over the worker's events until one of them ends the
// stream: text is forwarded, silence is filled with keep-alives, and a result, an error or a
// closed channel each write their own last chunk followed by [DONE]. When the client has gone or a
// write fails, it returns without writing or counting anything more.
asio::awaitable<void> chat_sse_stream(ChatStream s, SseWriter& w) {
  GatewayState& g = *s.g;
  w.on_gone(s.d.events.abandoner());
  auto chunk = [&](json delta, std::optional<std::string_view> finish) {
    return chat_chunk(s.id, s.model, s.created, std::move(delta), finish);
  };
  std::string role = sse_data(dump_compact(chunk(json{{"role", "assistant"}}, std::nullopt)));
  if (!co_await w.write(std::move(role))) co_return;
  std::optional<std::chrono::nanoseconds> first_token;
  auto last_write = Clock::now();
  for (;;) {
    // The deadline runs from the last write, not from the last wake. If keep_alive were 15 s and
    // the last write came at second 10, a silent worker would lead to a keep-alive at second 25.
    auto r = co_await s.d.events.async_recv_until(last_write + g.options.keep_alive);
    if (w.gone()) co_return;
    if (r.status == WorkerRecv::Status::kTimedOut) {
      // A line that starts with a colon is a comment in server-sent events; clients skip it, but
      // it keeps the connection from looking idle.
      if (!co_await w.write(":\n\n")) co_return;
      last_write = Clock::now();
      continue;
    }
    if (r.status == WorkerRecv::Status::kClosed) {
      // The worker ended without an outcome: say so, or the client takes
      // a cut-off answer for a whole one.
      g.metrics.completion_errors.fetch_add(1, std::memory_order_relaxed);
      std::string end = no_result_chunk(s);
      co_await w.write(std::move(end));
      co_return;
    }
    WorkerEvent ev = std::move(*r.event);
    if (std::holds_alternative<WorkerText>(ev)) {
      // Taken when the first piece is read from the channel, before it is written, so a slow
      // client does not stretch the figure.
      if (!first_token) first_token = since(s.d.start);
      // Pieces that have already arrived go out together; nothing waits
      // for more to come.
      std::string out;
      std::optional<WorkerEvent> next = std::move(ev);
      // The first round handles the event just received. The size is tested before a piece is
      // added, so the last piece may carry the write past kCoalesceBytes. The loop ends with next
      // empty (nothing waiting), holding an outcome, or holding a text that the size stopped.
      while (next && std::holds_alternative<WorkerText>(*next) && out.size() < kCoalesceBytes) {
        out += sse_data(dump_compact(chunk(json{{"content", std::get<WorkerText>(*next).text}}, std::nullopt)));
        next = s.d.events.try_recv();
      }
      if (!co_await w.write(std::move(out))) co_return;
      last_write = Clock::now();
      if (!next) continue;
      ev = std::move(*next);
      // This text has already been taken off the channel when the size limit ended the loop, so it
      // must be written here or the answer would lose a piece.
      if (std::holds_alternative<WorkerText>(ev)) {
        std::string more = sse_data(dump_compact(chunk(json{{"content", std::get<WorkerText>(ev).text}}, std::nullopt)));
        if (!co_await w.write(std::move(more))) co_return;
        continue;
      }
    }
    if (auto* e = std::get_if<WorkerError>(&ev)) {
      g.metrics.completion_errors.fetch_add(1, std::memory_order_relaxed);
      // Only the type of the classification is used; its status is of no use once the stream has
      // begun.
      std::string end = error_chunk(s, e->text, classify_upstream_error(e->text).type);
      co_await w.write(std::move(end));
      co_return;
    }
    // The outcome is final: the answer ends here, whatever the worker does next.
    const auto& done = std::get<WorkerDone>(ev).result;
    const auto wall = since(s.d.start);
    // Without any text there was no first token, and the whole duration stands in for it.
    std::string end = final_chunk(s, done, wall, first_token.value_or(wall));
    if (!co_await w.write(std::move(end))) co_return;
    // Counted only once the client has the whole answer.
    log_completion(done, wall);
    g.metrics.observe_completion(done.completion_tokens, wall, done.discover_ns, done.proxy_roundtrip_ns);
    co_return;
  }
}

// Joins the prepared pieces into a single write, as nothing has to be waited for between them.
asio::awaitable<void> replay(std::vector<std::string> pieces, SseWriter& w) {
  std::string all;
  for (const auto& p : pieces) all += p;
  co_await w.write(std::move(all));
}

Reply stream_reply(std::function<asio::awaitable<void>(SseWriter&)> f) {
  return Reply{StreamReply{std::move(f)}, std::nullopt, false};
}

Reply replay_reply(std::vector<std::string> pieces) {
  // The pieces are moved out when the stream runs, so the function made here works for one run
  // only.
  auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
  return stream_reply([shared](SseWriter& w) { return replay(std::move(*shared), w); });
}

// ---- streamed messages ----

struct AnthropicStream {
  std::shared_ptr<GatewayState> g;
  std::string id, model;
  Dispatch d;
};

// Logs and counts one finished answer. The messages stream calls it for a client that is there and
// for one that has left, so both enter the same totals.
void count_completion(GatewayState& g, const CompletionResult& done, std::chrono::nanoseconds wall) {
  log_completion(done, wall);
  g.metrics.observe_completion(done.completion_tokens, wall, done.discover_ns, done.proxy_roundtrip_ns);
}

// The client has gone: nothing more is written, but the worker's outcome is
// still read (its polls stop, since it is told nobody listens), and a Done
// that comes is logged and counted like one the client saw. An error then
// is the worker giving up for the client that left: not counted.
asio::awaitable<void> read_on_after_client_left(AnthropicStream& s) {
  GatewayState& g = *s.g;
  s.d.events.leaver()();  // also when only a write failed (a client too slow to read)
  for (;;) {
    // Text that still arrives is read and dropped; the loop goes on until an outcome or the end of
    // the channel.
    auto ev = co_await s.d.events.async_recv();
    if (!ev || std::holds_alternative<WorkerError>(*ev)) co_return;
    if (auto* done = std::get_if<WorkerDone>(&*ev)) {
      count_completion(g, done->result, since(s.d.start));
      co_return;
    }
  }
}

// Runs in two phases. Until the first event it sends only the head and comment keep-alives, so an
// early error can stand alone; from the first text on it sends named events, with pings during
// pauses. In both phases a result is looked for before the client's departure, so an answer that
// was finished is counted even if nobody is left to read it. Once the client is gone,
// read_on_after_client_left takes over unless the outcome is already in hand.
asio::awaitable<void> anthropic_sse_stream(AnthropicStream s, SseWriter& w) {
  GatewayState& g = *s.g;
  // The chat stream registers the abandoner and stops when its client leaves; this one goes on
  // reading for the outcome and registers the leaver instead.
  w.on_gone(s.d.events.leaver());
  auto fail = [&](std::string_view text) {
    g.metrics.completion_errors.fetch_add(1, std::memory_order_relaxed);
    return sse_named(ant_error(text));
  };
  // The head goes out as soon as the request is admitted, so the client's
  // own time-outs run from here and not from the first piece; the events
  // themselves wait for it (an error before any text is sent alone).
  if (!co_await w.open()) {
    co_await read_on_after_client_left(s);
    co_return;
  }
  // Before the first event the stream's keep-alive covers the wait.
  auto last_write = Clock::now();
  WorkerRecv r;
  for (;;) {
    r = co_await s.d.events.async_recv_until(last_write + g.options.keep_alive);
    // Must come before the test for a departed client: otherwise a result that arrives together
    // with the departure would be taken off the channel and never counted.
    if (r.status == WorkerRecv::Status::kEvent && std::holds_alternative<WorkerDone>(*r.event)) break;
    bool left = w.gone();
    if (!left && r.status == WorkerRecv::Status::kTimedOut) {
      const bool written = co_await w.write(":\n\n");
      left = !written;
    }
    if (left) {
      // A closed channel has no outcome left to read.
      if (r.status == WorkerRecv::Status::kClosed) co_return;
      co_await read_on_after_client_left(s);
      co_return;
    }
    if (r.status != WorkerRecv::Status::kTimedOut) break;
    last_write = Clock::now();
  }
  // A worker that ends without an outcome gets an "error" event, so the
  // client sees a failure rather than an empty answer.
  if (r.status == WorkerRecv::Status::kClosed) {
    co_await w.write(fail(kNoResult));
    co_return;
  }
  if (auto* e = std::get_if<WorkerError>(&*r.event)) {
    co_await w.write(fail(e->text));
    co_return;
  }
  // Held back and put in front of whatever is written first. With text it goes out with the first
  // piece; with a result that has no text it goes out together with the closing events.
  std::string opening = sse_named(ant_message_start(s.id, s.model)) + sse_named(ant_text_block_start());
  std::optional<WorkerEvent> ev = std::move(r.event);
  for (;;) {
    if (auto* t = std::get_if<WorkerText>(&*ev)) {
      std::string out = opening + sse_named(ant_text_delta(t->text));
      // Cleared after its first use, so message_start and the start of block 0 are sent once per
      // answer.
      opening.clear();
      std::optional<WorkerEvent> next = s.d.events.try_recv();
      while (next && std::holds_alternative<WorkerText>(*next) && out.size() < kCoalesceBytes) {
        out += sse_named(ant_text_delta(std::get<WorkerText>(*next).text));
        next = s.d.events.try_recv();
      }
      // After a failed write the event already taken off the channel decides: a result is counted
      // here, an error ends it uncounted, and with a text or nothing in hand the outcome is still
      // to come and is read on for.
      if (!co_await w.write(std::move(out))) {
        if (next && std::holds_alternative<WorkerDone>(*next)) {
          count_completion(g, std::get<WorkerDone>(*next).result, since(s.d.start));
        } else if (!next || std::holds_alternative<WorkerText>(*next)) {
          co_await read_on_after_client_left(s);
        }
        co_return;
      }
      // The event that ended the gathering, be it an outcome or a text stopped by the size, goes
      // round the loop again without waiting.
      if (next) {
        ev = std::move(next);
        continue;
      }
      // While text flows, a ping after every quiet interval.
      bool left = false;
      for (;;) {
        // The deadline is set anew on each round, so each ping starts a fresh interval. Pings are
        // sent only in this phase, after message_start has gone out.
        r = co_await s.d.events.async_recv_until(Clock::now() + g.options.ping_interval);
        if (r.status == WorkerRecv::Status::kEvent && std::holds_alternative<WorkerDone>(*r.event)) break;
        if (w.gone()) {
          left = true;
          break;
        }
        if (r.status != WorkerRecv::Status::kTimedOut) break;
        if (!co_await w.write(sse_named(ant_ping()))) {
          left = true;
          break;
        }
      }
      if (left) {
        if (r.status == WorkerRecv::Status::kClosed) co_return;
        // A result leaves the loop above with left still false, so an event here that is not text
        // is an error. It was the outcome, and nothing more will be read.
        if (r.status == WorkerRecv::Status::kEvent && !std::holds_alternative<WorkerText>(*r.event)) co_return;
        co_await read_on_after_client_left(s);
        co_return;
      }
      if (r.status == WorkerRecv::Status::kClosed) {
        co_await w.write(fail(kNoResult));
        co_return;
      }
      ev = std::move(r.event);
      continue;
    }
    if (auto* e = std::get_if<WorkerError>(&*ev)) {
      co_await w.write(opening + fail(e->text));
      co_return;
    }
    // Counted once the Done is here, whether or not the client is still
    // there to take the closing events.
    const auto& done = std::get<WorkerDone>(*ev).result;
    count_completion(g, done, since(s.d.start));
    // Not empty only when no text came before the result; the closing events need the message and
    // block 0 to have been opened first.
    std::string closing = std::move(opening);
    for (const auto& e : ant_closing_events(done)) closing += sse_named(e);
    co_await w.write(std::move(closing));
    co_return;
  }
}

// ---- messages translation ----

std::string text_of_blocks(const std::vector<AntBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<AntBlockText>(&b)) out += t->text;
  }
  return out;
}

// The values are raw JSON: those that are no object, or whose "text" is missing or not a string,
// are skipped without an error.
std::string text_members(const std::vector<nlohmann::json>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!v.is_object()) continue;
    auto it = v.find("text");
    if (it != v.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

// A turn's role never depends on the shape of its content. System turns
// (Claude Code sends one after the user's prompt, describing its
// environment) join the system prompt: many engines' chat templates refuse a
// system message anywhere but first, and a system turn taken for a user turn
// would become the prompt the model answers.
std::vector<ChatMessage> translate_messages(const MessagesRequest& m) {
  std::vector<ChatMessage> out;
  std::string sys;
  // Separates parts with a blank line: a system prompt "A" and a later system turn "B" become
  // "A\n\nB". Empty parts add nothing, so no stray separators appear.
  const auto add_system = [&sys](std::string text) {
    if (text.empty()) return;
    if (!sys.empty()) sys += "\n\n";
    sys += text;
  };
  if (m.system) {
    add_system(std::visit(
        [](const auto& s) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, AntSystemText>) {
            return s.text;
          } else {
            return text_members(s.blocks);
          }
        },
        *m.system));
  }
  for (const auto& msg : m.messages) {
    const auto* t = std::get_if<AntContentText>(&msg.content);
    if (msg.role == "system") {
      add_system(t ? t->text : text_of_blocks(std::get<AntContentBlocks>(msg.content).blocks));
      continue;
    }
    if (t) {
      out.push_back(ChatMessage{msg.role, t->text, std::nullopt, std::nullopt, std::nullopt});
      continue;
    }
    const auto& blocks = std::get<AntContentBlocks>(msg.content).blocks;
    if (msg.role == "assistant") {
      std::vector<ToolCall> calls;
      for (const auto& b : blocks) {
        if (const auto* u = std::get_if<AntBlockToolUse>(&b)) {
          // The input is written back as JSON text, because a ToolCall carries its arguments as a
          // string.
          calls.push_back(ToolCall{u->id, "function", ToolCallFunction{u->name, dump_compact(u->input)}});
        }
      }
      // Kept even when its text is empty, as in a turn that only calls tools; the results that
      // follow refer to those calls.
      ChatMessage cm{"assistant", text_of_blocks(blocks), std::nullopt, std::nullopt, std::nullopt};
      if (!calls.empty()) cm.tool_calls = std::move(calls);
      out.push_back(std::move(cm));
      continue;
    }
    // Tool results go out first, each as a message of its own, and the turn's text after them. A
    // user turn with the text "go on" and a result for t1 becomes a tool message for t1 and then
    // the user message "go on", which leaves the result next to the assistant turn that made the
    // call.
    for (const auto& b : blocks) {
      if (const auto* r = std::get_if<AntBlockToolResult>(&b)) {
        std::string content = std::visit(
            [](const auto& c) -> std::string {
              if constexpr (std::is_same_v<std::decay_t<decltype(c)>, AntToolResultText>) {
                return c.text;
              } else {
                return text_members(c.blocks);
              }
            },
            r->content);
        out.push_back(ChatMessage{"tool", std::move(content), std::nullopt, r->tool_use_id, std::nullopt});
      }
    }
    std::string text = text_of_blocks(blocks);
    // A turn that holds nothing but tool results adds no empty user message.
    if (!text.empty()) out.push_back(ChatMessage{msg.role, std::move(text), std::nullopt, std::nullopt, std::nullopt});
  }
  // Inserted after the loop because system turns may stand anywhere in the conversation, and the
  // prompt is complete only now.
  if (!sys.empty()) {
    out.insert(out.begin(), ChatMessage{"system", std::move(sys), std::nullopt, std::nullopt, std::nullopt});
  }
  return out;
}

std::vector<nlohmann::json> translate_tools(const std::vector<AntTool>& tools) {
  std::vector<nlohmann::json> out;
  for (const auto& t : tools) {
    // A missing description becomes an empty string, and the input schema is passed on unchanged
    // as "parameters".
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", t.name}, {"description", t.description.value_or("")}, {"parameters", t.input_schema}}}});
  }
  return out;
}

std::optional<slash::SlashCommand> messages_slash(const std::vector<AntMessage>& messages) {
  // Needs at least one message; the handler has already refused an empty list.
  const AntMessage& last = messages.back();
  if (last.role != "user") return std::nullopt;
  std::string text;
  if (const auto* t = std::get_if<AntContentText>(&last.content)) {
    text = t->text;
  } else {
    text = text_of_blocks(std::get<AntContentBlocks>(last.content).blocks);
  }
  // Also covers a last turn of tool results alone, whose joined text is empty.
  if (blank(text)) return std::nullopt;
  return slash::parse_slash_command(text);
}

// max_completion_tokens is the newer spelling of max_tokens; a client that
// sends both gets the tighter limit.
std::optional<std::uint32_t> token_limit(std::optional<std::uint32_t> max_tokens,
                                         std::optional<std::uint32_t> max_completion_tokens) {
  // With 100 and 50 the limit is 50; with one of them missing the other holds, and with both
  // missing there is none.
  if (max_tokens && max_completion_tokens) return std::min(*max_tokens, *max_completion_tokens);
  return max_tokens ? max_tokens : max_completion_tokens;
}

// What the client reads of a failed embeddings call: every text begins
// "embeddings: ". The service's own error member is given as the back-end
// wrote it ("embeddings: " and the member); any other failure (transport,
// status, an unreadable reply) is the engine error's display after that
// prefix.
std::string embeddings_error_text(const EngineError& e) {
  static constexpr std::string_view kPrefix = "embeddings: ";
  // The text already carries the prefix in this case; adding it again would give "embeddings:
  // embeddings: ".
  if (e.kind == EngineError::Kind::Http && e.text.starts_with(kPrefix)) return e.text;
  return std::string(kPrefix) + e.to_string();
}

}  // namespace

// ---- POST /v1/chat/completions ----

asio::awaitable<Reply> chat_completions_handler(std::shared_ptr<GatewayState> g, Request req, ClientWatch& w) {
  auto parsed = read_chat_request(req.body);
  if (!parsed) co_return error_reply(400, parsed.error(), "invalid_request_error");
  ChatRequest& body = *parsed;
  // Counted after parsing, so a body that cannot be read is not counted as a chat request, while
  // one with a missing model is.
  g->metrics.chat_requests.fetch_add(1, std::memory_order_relaxed);
  if (blank(body.model)) co_return error_reply(400, "missing required field: model", "invalid_request_error");
  if (body.messages.empty()) co_return error_reply(400, "missing or empty field: messages", "invalid_request_error");

  // fetch_add returns the value before the addition, so a counter at 0 gives "chatcmpl-1".
  // Commands use up a number too.
  const std::string id = "chatcmpl-" + std::to_string(g->chat_ids.fetch_add(1) + 1);
  const std::uint64_t created = unix_secs();
  const bool include_usage = body.stream_options && body.stream_options->include_usage;
  std::optional<bool> think = body.think;
  // The template argument is only a fallback; a think member in the body wins, even when it is
  // false.
  if (!think && body.chat_template_kwargs) think = body.chat_template_kwargs->enable_thinking;
  const std::string session = session_key(*g, req);

  // A command is answered before dispatch, so it starts no worker here and echoes the model name
  // as the client sent it.
  if (auto cmd = chat_slash(body.messages)) {
    const std::string reply = co_await handle_slash_command(std::move(*cmd), session, g);
    if (!body.stream) co_return json_reply(200, chat_completion_text_json(id, body.model, created, reply));
    auto events = chat_slash_events(id, body.model, created, reply);
    co_return replay_reply(std::move(events));
  }

  DispatchRequest dr;
  dr.model = body.model;
  dr.pinned = g->session_pins.lookup(session);
  dr.messages = std::move(body.messages);
  dr.tools = std::move(body.tools);
  dr.max_tokens = token_limit(body.max_tokens, body.max_completion_tokens);
  dr.temperature = body.temperature;
  dr.think = think;
  dr.resolve_against_served = false;
  // Points into this coroutine's own copy of the request, which lives until the awaited dispatch
  // has returned.
  dr.request = &req;
  auto dispatched = co_await resolve_model_and_dispatch(g, std::move(dr));
  // Nothing has been sent yet, so a refused dispatch still gets a proper HTTP status, even for a
  // streaming client.
  if (!dispatched) co_return dispatch_error_response(dispatched.error());

  if (body.stream) {
    // std::function needs a callable that can be copied, so the lambda holds the stream through a
    // shared pointer and moves it out when it runs. Braced initializers are evaluated left to
    // right, which means the model is copied before the dispatch is moved from.
    auto s = std::make_shared<ChatStream>(ChatStream{g, id, dispatched->model, created, include_usage,
                                                     std::move(*dispatched)});
    co_return stream_reply([s](SseWriter& sw) { return chat_sse_stream(std::move(*s), sw); });
  }

  Dispatch d = std::move(*dispatched);
  Collected c = co_await collect(d, w);
  // The empty reply with its last member set is what the handlers return when the client has left
  // and nobody is there to read an answer.
  if (c.abandoned) co_return Reply{FullReply{}, std::nullopt, true};
  if (!c.outcome) co_return error_reply(500, kNoResult, "internal_error");
  if (auto* e = std::get_if<WorkerError>(&*c.outcome)) {
    g->metrics.completion_errors.fetch_add(1, std::memory_order_relaxed);
    const auto cls = classify_upstream_error(e->text);
    // Here the whole answer was held back, so the classification can set the HTTP status as well
    // as the type.
    co_return error_reply(cls.status, e->text, cls.type);
  }
  const auto& done = std::get<WorkerDone>(*c.outcome).result;
  const auto wall = since(d.start);
  log_completion(done, wall);
  g->metrics.observe_completion(done.completion_tokens, wall, done.discover_ns, done.proxy_roundtrip_ns);
  co_return json_reply(200, chat_completion_json(id, d.model, created, c.text, done, wall, c.ttft.value_or(wall)));
}

// ---- POST /v1/messages ----

asio::awaitable<Reply> messages_handler(std::shared_ptr<GatewayState> g, Request req, ClientWatch& w) {
  auto parsed = read_messages_request(req.body);
  if (!parsed) co_return anthropic_error_reply(400, parsed.error(), "invalid_request_error");
  MessagesRequest& body = *parsed;
  g->metrics.chat_requests.fetch_add(1, std::memory_order_relaxed);
  if (blank(body.model)) co_return anthropic_error_reply(400, "missing required field: model", "invalid_request_error");
  if (body.messages.empty()) {
    co_return anthropic_error_reply(400, "missing or empty field: messages", "invalid_request_error");
  }
  const std::string id = "msg_" + std::to_string(g->message_ids.fetch_add(1) + 1);
  const std::string session = session_key(*g, req);

  if (auto cmd = messages_slash(body.messages)) {
    const std::string reply = co_await handle_slash_command(std::move(*cmd), session, g);
    if (!body.stream) co_return json_reply(200, anthropic_text_message_json(id, body.model, reply));
    std::vector<std::string> pieces;
    for (const auto& e : anthropic_events_for_text(reply, id, body.model)) pieces.push_back(sse_named(e));
    co_return replay_reply(std::move(pieces));
  }

  DispatchRequest dr;
  dr.model = body.model;
  dr.pinned = g->session_pins.lookup(session);
  // Translated before dispatch, so the limits there are applied to the messages as the worker will
  // get them, with the system prompt counted as a message.
  dr.messages = translate_messages(body);
  dr.tools = translate_tools(body.tools);
  dr.max_tokens = body.max_tokens;
  dr.temperature = body.temperature;
  // A client may name a model the network does not serve; with this set, dispatch looks for a
  // served one instead of sending the name on.
  dr.resolve_against_served = true;
  dr.request = &req;
  auto dispatched = co_await resolve_model_and_dispatch(g, std::move(dr));
  if (!dispatched) co_return anthropic_dispatch_error_response(dispatched.error());

  if (body.stream) {
    auto s = std::make_shared<AnthropicStream>(AnthropicStream{g, id, dispatched->model, std::move(*dispatched)});
    co_return stream_reply([s](SseWriter& sw) { return anthropic_sse_stream(std::move(*s), sw); });
  }

  Dispatch d = std::move(*dispatched);
  Collected c = co_await collect(d, w);
  if (c.abandoned) co_return Reply{FullReply{}, std::nullopt, true};
  if (!c.outcome) co_return anthropic_error_reply(500, kNoResult, "api_error");
  if (auto* e = std::get_if<WorkerError>(&*c.outcome)) {
    g->metrics.completion_errors.fetch_add(1, std::memory_order_relaxed);
    // The status follows the classification, but the type stays "api_error" in this format.
    co_return anthropic_error_reply(classify_upstream_error(e->text).status, e->text, "api_error");
  }
  const auto& done = std::get<WorkerDone>(*c.outcome).result;
  const auto wall = since(d.start);
  log_completion(done, wall);
  g->metrics.observe_completion(done.completion_tokens, wall, done.discover_ns, done.proxy_roundtrip_ns);
  co_return json_reply(200, anthropic_message_json(id, d.model, c.text, done));
}

// ---- POST /v1/embeddings ----

asio::awaitable<Reply> embeddings_handler(std::shared_ptr<GatewayState> g, Request req, ClientWatch& w) {
  auto parsed = read_embedding_request(req.body);
  if (!parsed) co_return error_reply(400, parsed.error(), "invalid_request_error");
  EmbeddingRequest& body = *parsed;
  if (blank(body.model)) co_return error_reply(400, "missing required field: model", "invalid_request_error");
  // The client decodes what it asked for: answering floats to a client that
  // asked for base64 (the openai client's default) gives it garbage.
  const auto encoding = embedding_encoding(body.encoding_format);
  // Empty only for a value that was sent and not recognised, since an absent field means floats;
  // that is why the field can be read without a test in the message.
  if (!encoding) {
    co_return error_reply(400,
                          "invalid value for encoding_format: '" + *body.encoding_format +
                              "' (expected \"float\" or \"base64\")",
                          "invalid_request_error");
  }
  // The model must match a configured name exactly; there is no alias and no search of the network
  // here.
  if (g->embeddings.models.find(body.model) == g->embeddings.models.end()) {
    co_return error_reply(400, "'" + body.model + "' is not a configured embeddings model", "invalid_request_error");
  }
  auto key = provider_key(&req, g->embeddings.key);
  if (!key) {
    co_return error_reply(400, "no API key available for embeddings model '" + body.model + "'",
                          "invalid_request_error");
  }
  std::vector<std::string> input;
  if (auto* one = std::get_if<EmbedInputOne>(&body.input)) {
    input.push_back(one->text);
  } else {
    input = std::get<EmbedInputMany>(body.input).texts;
    // Only the list form can be empty; a single string has become a list of one.
    if (input.empty()) co_return error_reply(400, "missing or empty field: input", "invalid_request_error");
  }
  std::vector<ChatMessage> as_messages;
  // Each input is dressed as a user message so that the chat limits apply: three inputs under a
  // limit of two messages are refused. No completion tokens are asked for, hence the empty last
  // argument below.
  for (const auto& t : input) as_messages.push_back(ChatMessage{"user", t, std::nullopt, std::nullopt, std::nullopt});
  if (auto st = aup_check(g->aup, as_messages, std::nullopt); !st) {
    co_return error_reply(400, st.error().to_string(), "invalid_request_error");
  }
  EmbeddingsJob job;
  job.base_url = g->embeddings.base_url;
  job.api_key = std::move(*key);
  job.model = body.model;
  job.input = std::move(input);
  job.http = g->options.cloud_http;
  auto call = [job = std::move(job)] { return embeddings_call(job); };
  // The call blocks a thread of the pool while this coroutine is suspended; the job lives inside
  // the lambda, so nothing in it depends on this frame.
  auto result = co_await run_blocking(g->blocking, std::move(call));
  // Looked at only once the call is over: a client that leaves does not cut the call short, its
  // result is just dropped.
  if (w.gone()) co_return Reply{FullReply{}, std::nullopt, true};
  if (!result) {
    const std::string text = embeddings_error_text(result.error());
    // Classified with its prefix included; the search is for words inside the text, so the prefix
    // does not get in the way.
    const auto cls = classify_upstream_error(text);
    co_return error_reply(cls.status, text, cls.type);
  }
  json data = json::array();
  for (std::size_t i = 0; i < result->vectors.size(); ++i) {
    // The index is the vector's place in the result, by which a client can match it to its input.
    data.push_back({{"embedding", embedding_value(result->vectors[i], *encoding)}, {"index", i}, {"object", "embedding"}});
  }
  json out = {{"data", std::move(data)},
              {"model", body.model},
              {"object", "list"},
              {"usage", {{"prompt_tokens", result->prompt_tokens}, {"total_tokens", result->prompt_tokens}}}};
  co_return json_reply(200, dump_compact(out));
}

// ---- GET /v1/models, /health, /metrics ----

asio::awaitable<Reply> models_handler(std::shared_ptr<GatewayState> g) {
  g->metrics.models_requests.fetch_add(1, std::memory_order_relaxed);
  const auto ids = co_await served_model_list(*g);
  json data = json::array();
  auto entry = [](std::string_view id) {
    return json{{"created", 0}, {"id", id}, {"object", "model"}, {"owned_by", "velthorne"}};
  };
  // The alias comes first, and only when at least one model is listed: with nothing served the
  // client gets an empty list, not an automatic model that could not run.
  if (!ids.empty()) data.push_back(entry(slash::kAutoModel));
  for (const auto& id : ids) data.push_back(entry(id));
  co_return json_reply(200, dump_compact(json{{"data", std::move(data)}, {"object", "list"}}));
}

Reply health_handler() { return json_reply(200, "{\"status\":\"ok\"}"); }

Reply metrics_handler(const GatewayState& g) {
  FullReply r;
  r.content_type = metrics::kPrometheusContentType;
  r.body = g.metrics.render_prometheus();
  return Reply{std::move(r), std::nullopt, false};
}

}  // namespace agent::gateway
