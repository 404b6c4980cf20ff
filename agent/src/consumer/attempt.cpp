/*
 * Runs one attempt at getting an answer from a provider, either streamed or buffered, and turns
 * its reply frames into text for the sink and a final result. Exchanges go through one forwarding
 * helper that carries the deadline and may record the round trip, while a shared frame routine
 * handles text, tool calls, Done and Error for both paths. The streamed path keeps a cursor of
 * frames already taken and polls from there, so tool calls and position carry over between
 * replies. The buffered path is given its send operation from outside, which decides whether a
 * lost answer is fetched again or simply fails.
 */
#include "agent/src/consumer/attempt.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "agent/src/consumer/log.hpp"

namespace agent::consumer {
namespace {

using Clock = std::chrono::steady_clock;


// Used by both paths when the frames run out with neither a result nor a provider error, so a
// cut-off answer is never taken for a complete one.
constexpr const char* kNoTerminator = "serve response ended without a Done/Error frame";

std::uint64_t elapsed_ns(Clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

// now + d, saturating at the clock's end.
Clock::time_point after(Clock::time_point now, std::chrono::nanoseconds d) {
  // The room left is compared before adding, because now + d with a huge d, such as
  // nanoseconds::max(), would overflow the signed count and could put the deadline in the past.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  return d >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(d);
}

// Decides whether an exchange writes the round-trip slot: kFirstOnly writes only while the slot is
// still 0, kAlways overwrites what is there, and kNever leaves it alone.
enum class Measure { kFirstOnly, kAlways, kNever };

// One proxy exchange with its deadline on the node; the transport's text on failure.
boost::asio::awaitable<network::BytesResult> forward(const AttemptTarget& t, base::Bytes payload,
                                                     std::chrono::nanoseconds timeout, Measure measure) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto start = Clock::now();
  auto r = co_await network::async_node_proxy_forward_timeout(*t.node, ex, t.peer, std::move(payload), timeout);
  // Zero doubles as "not measured yet". The duration is written for a failed exchange too, so
  // after a time-out the slot holds about the time-out's length.
  if (t.proxy_roundtrip_ns != nullptr &&
      (measure == Measure::kAlways || (measure == Measure::kFirstOnly && *t.proxy_roundtrip_ns == 0))) {
    *t.proxy_roundtrip_ns = elapsed_ns(start);
  }
  co_return r;
}

// Waits for this exchange's slot in the provider's poll and fetch budget.
boost::asio::awaitable<void> take_turn(const AttemptTarget& t) {
  if (t.pacer == nullptr) co_return;
  // The slot is reserved before the wait, so the wait is for a turn already booked. A caller sends
  // its exchange right after this returns.
  const auto wait = t.pacer->reserve(t.peer, Clock::now());
  if (wait > std::chrono::nanoseconds(0)) co_await wait_for(wait);
}

// Wire form of a request: one kind byte, then the JSON with no length or separator between them.
base::Bytes with_kind(serve::MessageKind kind, const serve::ServeRequest& request) {
  const std::string json = serve::serve_request_to_json(request);
  base::Bytes out;
  out.reserve(json.size() + 1);
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// Applies decoded frames from position `skip` on.
EngineResult<std::optional<CompletionResult>> apply_frames(const std::vector<serve::ServeChunk>& chunks,
                                                           std::size_t skip, std::vector<ToolCall>& tool_calls,
                                                           const TextSink& sink) {
  // Stops at the first Done or Error, so frames after it are ignored. Text already handed to the
  // sink stays delivered even when a later frame is an Error.
  for (std::size_t i = skip; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    if (const auto* text = std::get_if<serve::TextChunk>(&c)) {
      sink(text->text);
    } else if (const auto* calls = std::get_if<serve::ToolCallsChunk>(&c)) {
      // Replaces the list instead of appending, so the last tool-calls frame before Done is the
      // one that counts.
      tool_calls = calls->calls;
    } else if (const auto* done = std::get_if<serve::DoneChunk>(&c)) {
      CompletionResult r;
      r.tool_calls = tool_calls;
      r.completion_tokens = done->tokens;
      r.engine = done->metrics.engine;
      r.provider_serve_ns = done->metrics.provider_serve_ns;
      return std::optional<CompletionResult>(std::move(r));
    } else if (const auto* error = std::get_if<serve::ErrorChunk>(&c)) {
      return base::err(EngineError::http(error->text));
    }
  }
  // Ran out of frames without an ending: the streamed caller polls on, the buffered caller treats
  // it as a failure.
  return std::optional<CompletionResult>();
}

// A provider that turned a request away for want of room, in the form every
// kind used before each had its own: a buffered body of one Error frame.
bool is_overload_body(base::BytesView reply) {
  auto chunks = serve::decode_serve_response(reply);
  // Exactly one frame is required, so an answer that delivered text before failing with the same
  // words is not mistaken for a refusal.
  if (!chunks || chunks->size() != 1) return false;
  const auto* e = std::get_if<serve::ErrorChunk>(&chunks->front());
  return e != nullptr && e->text == serve::kProviderOverloaded;
}

}  // namespace

bool is_shed(const EngineError& e) {
  // Matches whole errors, so rewording or wrapping either text would stop it being recognised. The
  // first comes from a refused stream open, the second from an Error frame passed through by
  // apply_frames.
  return e == EngineError::http(kShedAtOpen) || e == EngineError::http(std::string(serve::kProviderOverloaded));
}

EngineResult<std::optional<CompletionResult>> collect_stream_chunks(base::BytesView body, std::uint32_t cursor,
                                                                    std::uint32_t next_index,
                                                                    std::vector<ToolCall>& tool_calls,
                                                                    const TextSink& sink) {
  auto chunks = serve::decode_serve_response(body);
  if (!chunks) return base::err(EngineError::parse(chunks.error().message));
  // The reply carries the frames just before next_index.
  const auto count = static_cast<std::int64_t>(chunks->size());
  // Signed arithmetic, since a reply may hold more frames than next_index and first then goes
  // below zero. Example: next_index 7 with 3 frames gives first 4. A cursor of 3 fails with frames
  // 3 to 3 missing, even though the later frames are readable.
  const std::int64_t first = static_cast<std::int64_t>(next_index) - count;
  if (first > static_cast<std::int64_t>(cursor)) {
    return base::err(EngineError::parse("stream reply is missing frames " + std::to_string(cursor) + " to " +
                                        std::to_string(first - 1)));
  }
  // Continuing with first 4 and 3 frames: cursor 4 skips none, cursor 5 skips one, and cursor 9
  // would skip five but is clamped to 3, so nothing is applied twice or read past the end.
  const auto skip = static_cast<std::size_t>(std::clamp<std::int64_t>(cursor - first, 0, count));
  return apply_frames(*chunks, skip, tool_calls, sink);
}

// The parameters are references held across suspensions, so target, runtime, request and sink must
// outlive the awaited coroutine.
boost::asio::awaitable<StreamResult> stream_attempt(const AttemptTarget& target, const ConsumerRuntime& runtime,
                                                    const serve::ServeRequest& request, const TextSink& sink) {
  const ConsumerTimings& tm = runtime.timings();
  const auto stream_start = Clock::now();
  const auto max_total = runtime.stream_max_total(request.max_tokens);
  // Lives for the whole stream because the tool calls and the Done frame that reports them can
  // arrive in different replies.
  std::vector<ToolCall> tool_calls;

  // Nobody to show the answer to: no generation is started for it.
  if (target.listener && !target.listener->receiver_alive()) co_return EngineError::http(kNobodyListens);
  // The open is neither paced nor retried; one failed exchange ends the attempt.
  auto opened = co_await forward(target, with_kind(serve::MessageKind::kStreamOpen, request), tm.stream_exchange,
                                 Measure::kFirstOnly);
  if (!opened) co_return EngineError::http(std::move(opened).error());
  auto open_reply = serve::decode_stream_frame(*opened);
  // An unreadable reply counts as "cannot stream" only here, before any text was shown. The same
  // thing during polling is a parse error.
  if (!open_reply) co_return CannotStream{};
  if (std::holds_alternative<serve::StreamNotFound>(*open_reply)) co_return EngineError::http("stream missing at open");
  if (std::holds_alternative<serve::StreamForbidden>(*open_reply)) co_return EngineError::http("stream open forbidden");
  if (std::holds_alternative<serve::StreamOverloaded>(*open_reply)) {
    co_return EngineError::http(kShedAtOpen);
  }
  // std::get throws on any other alternative, so a new kind of stream reply needs its own branch
  // above this line and above the matching one in the poll loop.
  const auto& first = std::get<serve::StreamChunks>(*open_reply);
  auto collected = collect_stream_chunks(first.body, 0, first.next_index, tool_calls, sink);
  if (!collected) co_return std::move(collected).error();
  // The result is looked at before the done flag, since a short answer can arrive complete in the
  // open's reply.
  if (*collected) co_return std::move(**collected);
  // A stream that says it ended but carried no Done or Error frame would
  // otherwise be polled until the stall limit.
  if (first.done) co_return EngineError::http(kNoTerminator);

  std::uint32_t cursor = first.next_index;
  std::chrono::nanoseconds backoff = tm.poll_backoff_first;
  // Adds up back-offs and retry pauses since the last progress, not elapsed time: time spent
  // inside exchanges or waiting for a turn is left out and is bounded by the max_total check
  // instead.
  std::chrono::nanoseconds stall{0};
  for (;;) {
    // Polling for nobody would keep the provider's answer alive for nothing.
    if (target.listener && !target.listener->receiver_alive()) co_return EngineError::http(kNobodyListens);
    // Checked once per round, so an exchange or retry run already under way can go past the limit
    // before it is noticed.
    if (Clock::now() - stream_start > max_total) co_return EngineError::http("stream exceeded max total time");
    // Built once per round: retries repeat the same nonce and cursor, so a poll whose reply was
    // lost asks for the same frames again.
    const base::Bytes poll = serve::encode_stream_poll(request.nonce, cursor);
    int failures = 0;
    base::Bytes bytes;
    for (;;) {
      co_await take_turn(target);
      auto got = co_await forward(target, poll, tm.stream_exchange, Measure::kFirstOnly);
      if (got) {
        bytes = std::move(*got);
        break;
      }
      // The budget counts retries, not tries: with a budget of 3, the fourth failed exchange gives
      // up.
      if (failures == kPollRetryBudget) {
        co_return EngineError::http("stream poll dropped past retry budget: " +
                                    EngineError::http(std::move(got).error()).to_string());
      }
      co_await wait_for(tm.poll_retry_pause);
      // The pause just waited is not in failures yet, hence the + 1. After the second failure in a
      // round, failures is still 1 and two pauses are counted.
      if (stall + (failures + 1) * tm.poll_retry_pause >= tm.stall_limit) {
        co_return EngineError::http("stream stalled (no progress before deadline)");
      }
      ++failures;
    }
    // Carries this round's pauses into the running total, so a provider that drops polls round
    // after round without progress still reaches the stall limit.
    stall += failures * tm.poll_retry_pause;

    auto reply = serve::decode_stream_frame(bytes);
    // A provider with no room for the poll just now: ask again after the
    // back-off. The stream makes no progress meanwhile, so the wait counts
    // toward the stall: a provider that refuses every poll gives way to the
    // next one within the stall window.
    if ((reply && std::holds_alternative<serve::StreamOverloaded>(*reply)) || (!reply && is_overload_body(bytes))) {
      // Doubled before waiting, so the first refusal after progress waits twice
      // poll_backoff_first, within the cap. The continue skips the wait at the loop's end, which
      // would otherwise pause a second time.
      backoff = std::min(2 * backoff, tm.poll_backoff_max);
      stall += backoff;
      if (stall >= tm.stall_limit) co_return EngineError::http("stream stalled (no progress before deadline)");
      co_await wait_for(backoff);
      continue;
    }
    if (!reply) {
      co_return EngineError::parse("bad stream poll reply: " + EngineError::parse(reply.error().message).to_string());
    }
    if (std::holds_alternative<serve::StreamNotFound>(*reply)) {
      co_return EngineError::http("stream result not found (provider restarted)");
    }
    if (std::holds_alternative<serve::StreamForbidden>(*reply)) co_return EngineError::http("stream poll forbidden");
    const auto& chunks = std::get<serve::StreamChunks>(*reply);
    auto step = collect_stream_chunks(chunks.body, cursor, chunks.next_index, tool_calls, sink);
    if (!step) co_return std::move(step).error();
    if (*step) co_return std::move(**step);
    if (chunks.done) co_return EngineError::http(kNoTerminator);

    // Progress means the cursor moved. A reply that repeats old frames or brings none leaves the
    // cursor where it was and never moves it back.
    if (chunks.next_index > cursor) {
      cursor = chunks.next_index;
      stall = std::chrono::nanoseconds(0);
      backoff = tm.poll_backoff_first;
    } else {
      backoff = std::min(2 * backoff, tm.poll_backoff_max);
      // Charged before the wait, so the attempt ends at once when the next back-off would reach
      // the limit, instead of sleeping first.
      stall += backoff;
      if (stall >= tm.stall_limit) co_return EngineError::http("stream stalled (no progress before deadline)");
    }
    co_await wait_for(backoff);
  }
}

boost::asio::awaitable<EngineResult<CompletionResult>> buffered_serve(const SendOp& send,
                                                                      const serve::ServeRequest& request,
                                                                      const TextSink& sink) {
  // The sink gets nothing until the whole reply is in. Both send operations return bytes in the
  // same serve-response form, including an answer recovered by fetch.
  auto reply = co_await send(with_kind(serve::MessageKind::kBufferedServe, request));
  if (!reply) co_return base::err(std::move(reply).error());
  auto chunks = serve::decode_serve_response(*reply);
  if (!chunks) co_return base::err(EngineError::parse(chunks.error().message));
  std::vector<ToolCall> tool_calls;
  auto applied = apply_frames(*chunks, 0, tool_calls, sink);
  if (!applied) co_return base::err(std::move(applied).error());
  if (!*applied) co_return base::err(EngineError::http(kNoTerminator));
  co_return std::move(**applied);
}

namespace {

boost::asio::awaitable<EngineResult<base::Bytes>> recover_result(AttemptTarget target, const ConsumerRuntime& runtime,
                                                                 serve::Nonce nonce,
                                                                 std::chrono::nanoseconds attempt_timeout,
                                                                 base::Bytes payload) {
  const ConsumerTimings& tm = runtime.timings();
  // Sends a copy and keeps the payload, which is needed again if the provider no longer has the
  // answer. kAlways makes the slot show this serve, even over an earlier measurement.
  auto sent = co_await forward(target, payload, attempt_timeout, Measure::kAlways);
  if (sent) co_return std::move(*sent);
  const std::string first_error = std::move(sent).error();
  // Keeps the original serve error in front of every recovery error, so the text shows both why
  // recovery began and why it ended.
  auto fail = [&](const std::string& why) {
    return base::err(EngineError::http("proxy_forward: " + first_error + "; reconnect-fetch: " + why));
  };
  // Counted from the moment the serve failed, not from its start: a 60 s time-out with 10 s of
  // grace allows fetching for 70 s more.
  const auto deadline = after(Clock::now(), attempt_timeout + tm.recovery_grace);
  const base::Bytes fetch = serve::encode_fetch_request(nonce);
  const std::string bad_fetch =
      "bad fetch response: " + EngineError::parse("fetch response: bad/empty frame").to_string();
  for (;;) {
    // Tested only before a fetch, so the last fetch, or a repeated serve it leads to, may finish
    // after the deadline.
    if (Clock::now() >= deadline) co_return fail("result not recovered before deadline");
    co_await take_turn(target);
    auto got = co_await forward(target, fetch, tm.fetch_exchange, Measure::kNever);
    // A failed fetch is retried with no count limit; only the deadline ends it.
    if (!got) {
      co_await wait_for(tm.fetch_pause);
      continue;
    }
    // Must come before the first byte is read as the status below.
    if (got->empty()) co_return fail(bad_fetch);
    // Comes before the status check because this body is a serve response with no status byte, and
    // its first byte would be misread as one.
    if (is_overload_body(*got)) {  // no room for the fetch just now: as if still generating
      co_await wait_for(tm.fetch_pause);
      continue;
    }
    // An if-chain, not a switch: clang 14 destroys this frame's locals wrongly
    // when it awaits inside a switch case (seen under ASan).
    const std::uint8_t status = (*got)[0];
    if (status == 0x02) {  // still generating
      co_await wait_for(tm.fetch_pause);
      continue;
    }
    if (status == 0x01) {
      log()->debug("reconnect-fetch recovered result provider={}", target.peer);
      // Drops the status byte; what remains is what the serve itself would have returned.
      co_return base::Bytes(got->begin() + 1, got->end());
    }
    if (status == 0x03) {
      log()->debug("reconnect-fetch NotFound → re-serve provider={}", target.peer);
      // Served again at most once, since both outcomes return. It is not measured, so the slot
      // keeps the duration of the first serve.
      auto again = co_await forward(target, payload, attempt_timeout, Measure::kNever);
      if (again) co_return std::move(*again);
      co_return fail("re-serve: " + again.error());
    }
    if (status == 0x04) co_return fail("fetch forbidden");
    co_return fail(bad_fetch);
  }
}

// Parameters by value: the frame must not point into the SendOp that made it.
boost::asio::awaitable<EngineResult<base::Bytes>> plain_exchange(AttemptTarget target,
                                                                 std::chrono::nanoseconds timeout,
                                                                 base::Bytes payload) {
  auto r = co_await forward(target, std::move(payload), timeout, Measure::kNever);
  if (!r) co_return base::err(EngineError::http("proxy_forward: " + r.error()));
  co_return std::move(*r);
}

}  // namespace

SendOp recovering_send(const AttemptTarget& target, const ConsumerRuntime& runtime, serve::Nonce nonce,
                       std::chrono::nanoseconds attempt_timeout) {
  // The target is copied but the runtime is captured by reference, and the copy still points at
  // the caller's node, slot, listener and pacer. All of these must outlive the operation and any
  // coroutine it started.
  return [target, &runtime, nonce, attempt_timeout](base::Bytes payload) {
    return recover_result(target, runtime, nonce, attempt_timeout, std::move(payload));
  };
}

SendOp plain_send(const AttemptTarget& target, std::chrono::nanoseconds timeout) {
  // The copied target lets the operation outlive the caller's struct, though not the objects its
  // pointers name. The pacer is not consulted on this path.
  return [target, timeout](base::Bytes payload) { return plain_exchange(target, timeout, std::move(payload)); };
}

}  // namespace agent::consumer
