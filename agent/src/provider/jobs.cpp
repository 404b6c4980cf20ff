/*
 * Takes inbound requests from their first byte to their reply. submit_inbound picks a lane: polls
 * and fetches are answered on the calling thread, and the rest become pool jobs with a run step
 * and a fault step. Buffered and streamed serves share run_generation and account_serve but put
 * their frames in different tables, the kept results or the open streams. JobProgress notes what a
 * job has begun, so that finish_after_fault can close it when the job throws.
 */
#include "agent/src/provider/jobs.hpp"

#include "agent/src/adapter/http.hpp"
#include "agent/src/provider/admission.hpp"
#include "agent/src/provider/receipt.hpp"
#include "agent/src/provider/remote_scope.hpp"
#include "base/log.hpp"
#include "protocol/src/remote_scope.hpp"

namespace agent::provider {
namespace {

using serve::MessageKind;

void respond(ProviderContext& ctx, const std::string& request_id, base::Bytes reply) {
  // A node that is gone cannot deliver anything; nothing else to do.
  (void)network::node_proxy_respond(ctx.node, request_id, std::move(reply));
}

double native_rate(const EngineMetrics& m) {
  // No measured duration gives a rate of 0 and not a division by zero. Otherwise 120 tokens in
  // 2,000,000,000 ns make 60 per second.
  if (m.eval_duration_ns == 0) return 0;
  return static_cast<double>(m.eval_count) / (static_cast<double>(m.eval_duration_ns) / 1e9);
}

// Commitment and metrics of a finished serve, shared by both serve kinds.
// Runs before the consumer can see the end of the answer (the Done frame of
// a stream, the kept result of a buffered serve): a consumer sends its
// receipt the moment it sees the end, and a receipt that arrives before the
// commitment is refused.
void account_serve(ProviderContext& ctx, const serve::ServeRequest& request, const serve::ServeOutcome& out) {
  // A failed or empty serve leaves nothing to co-sign a receipt against, while the metrics below
  // count it either way.
  if (out.success && out.tokens > 0) {
    ctx.commitments.record(request.nonce, request.reply_to, request.model_ref, out.tokens, ctx.now_ms());
  }
  if (ctx.metrics) ctx.metrics->record_serve(request.model_ref, out.tokens, out.success, native_rate(out.metrics));
}

base::Bytes generation_failed_frame() { return serve::encode_serve_frame(serve::ErrorChunk{std::string(serve::kGenerationFailed)}); }

// Finishes what a job that threw had begun, then owes its reply.
void finish_after_fault(JobData& job, JobProgress& progress) {
  ProviderContext& ctx = *job.ctx;
  const std::uint64_t now = ctx.now_ms();
  // Still set only if the job threw before its frames were stored. The failure frame takes their
  // place, so the nonce is not left pending.
  if (progress.pending_result) {
    ctx.results.store(*progress.pending_result, progress.pending_owner, {generation_failed_frame()}, now);
  }
  if (progress.open_stream) {
    ctx.streams.finish_if_open(progress.open_stream, generation_failed_frame(), now);
    ctx.streams.mark_failed(progress.open_stream);
  }
  progress.reply.send(serve::fault_reply(job.payload));
}

// Where a stream job's frames go: the frames of one engine read are
// gathered and appended under one lock when the read has been handled, so a
// consumer polling flat out does not fight the generation for the lock on
// every piece; a frame that arrives outside a read goes in at once, after
// whatever was gathered. It also tells the engine's transfer when nobody has
// polled the stream for kStreamAbandonMs: the answer is abandoned.
class StreamSink final : public EngineReadListener, public EngineStopProbe {
 public:
  StreamSink(ProviderContext& ctx, StreamHandle stream)
      : ctx_(ctx), stream_(std::move(stream)), listening_(*this), watching_(*this) {}
  void frame(base::BytesView f) {
    if (engine_read_open()) {
      batch_.add(f);
      return;
    }
    flush();
    ctx_.streams.append(stream_, f, ctx_.now_ms());
  }
  void flush() { ctx_.streams.append(stream_, batch_, ctx_.now_ms()); }
  void read_ended() override { flush(); }
  bool stop_requested() override {
    // Relaxed order is enough, since the time is used by itself and no other data is read on the
    // strength of it.
    const std::uint64_t polled = stream_->last_poll_ms.load(std::memory_order_relaxed);
    const std::uint64_t now = ctx_.now_ms();
    // A poll time ahead of the clock counts as recent and does not wrap around. Once set,
    // abandoned_ stays set, so a late poll cannot revive a stream whose transfer was told to stop.
    if (now > polled && now - polled > kStreamAbandonMs) abandoned_ = true;
    return abandoned_;
  }
  bool abandoned() const { return abandoned_; }

 private:
  ProviderContext& ctx_;
  StreamHandle stream_;
  FrameBatch batch_;
  bool abandoned_ = false;
  // Declared last because both are given *this: they are built after the members that the
  // callbacks use, and destroyed before them.
  EngineReadListening listening_;
  EngineStopWatch watching_;
};

bool is_kind(base::BytesView payload, MessageKind kind) {
  return !payload.empty() && payload[0] == static_cast<std::uint8_t>(kind);
}

}  // namespace

serve::ServeOutcome run_generation(const serve::ServeRequest& request, const serve::ChatFn& chat,
                                   const serve::FrameSink& sink) {
  try {
    return serve::serve_with_engine(request, chat, sink);
  } catch (...) {
  }
  // Frames already passed on stay where they are, and this one follows them as the end. It is sent
  // outside the try block, so a sink that throws here reaches the job's fault step.
  sink(generation_failed_frame());
  return serve::ServeOutcome{};
}

base::Bytes run_buffered_serve(ProviderContext& ctx, const serve::ServeRequest& request, JobProgress* progress) {
  // Entered before the generation starts, so the nonce is already known to the table while the
  // engine works.
  ctx.results.mark_pending(request.nonce, request.reply_to, ctx.now_ms());
  if (progress) {
    progress->pending_result = request.nonce;
    progress->pending_owner = request.reply_to;
  }
  std::vector<base::Bytes> frames;
  const auto out =
      run_generation(request, ctx.engine.chat(), [&](base::BytesView f) { frames.emplace_back(f.begin(), f.end()); });
  // The reply body has to be joined before the frames are moved into the results table below.
  base::Bytes body = serve::concat_serve_frames(frames);
  account_serve(ctx, request, out);
  ctx.results.store(request.nonce, request.reply_to, std::move(frames), ctx.now_ms());
  // Cleared only after the store, so a throw anywhere before it still makes finish_after_fault
  // close the entry.
  if (progress) progress->pending_result.reset();
  return body;
}

base::Bytes handle_result_fetch(ProviderContext& ctx, base::BytesView payload, std::string_view sender) {
  // A sender over its limit is told that the result is pending, not that it is missing, so it has
  // reason to ask again.
  if (!ratelimit::rate_limiter_acquire(ctx.fetch_limiter, sender, ctx.now_ms())) {
    return serve::encode_fetch_reply(serve::FetchPending{});
  }
  const auto nonce = serve::parse_fetch_request(payload);
  if (!nonce) return serve::encode_fetch_reply(serve::FetchNotFound{});
  return serve::encode_fetch_reply(ctx.results.fetch(*nonce, sender, ctx.now_ms()));
}

base::Bytes handle_stream_poll(ProviderContext& ctx, base::BytesView payload, std::string_view sender) {
  // Parsed before the limiter is asked, because the throttled answer needs the index: a poll at 7
  // over the limit gets 7 back with no chunks.
  const auto poll = serve::parse_stream_poll(payload);
  if (!poll) return serve::encode_stream_frame(serve::StreamNotFound{});
  if (!ratelimit::rate_limiter_acquire(ctx.fetch_limiter, sender, ctx.now_ms())) {
    return serve::encode_stream_frame(serve::StreamChunks{poll->index, false, {}});
  }
  return ctx.streams.poll_encoded(poll->nonce, sender, poll->index, ctx.now_ms());
}

base::Bytes answer_unsupported() { return serve::error_body(serve::kUnsupportedMethod); }

// Carries an error body in the same frame type as stream data, so a consumer that asked for a
// stream decodes refusals with the same reader.
base::Bytes stream_final_reply(base::BytesView body) {
  return serve::encode_stream_frame(serve::StreamChunks{1, true, base::Bytes(body.begin(), body.end())});
}

void handle_provider_request(JobData& job, JobProgress& progress) {
  ProviderContext& ctx = *job.ctx;
  const base::BytesView payload = job.payload;
  // Only the JSON kinds need the payload without its kind byte; the handlers for fetches,
  // receipts, polls and scopes get it whole. An empty payload has no first byte to cut off.
  const base::BytesView body = payload.empty() ? payload : payload.subspan(1);
  auto reply = [&]() -> base::Bytes {
    if (payload.empty()) return answer_unsupported();
    switch (payload[0]) {
      case static_cast<std::uint8_t>(MessageKind::kBufferedServe): {
        auto request = serve::serve_request_from_json(body);
        if (!request) return serve::error_body("bad serve request: " + request.error().message);
        // Comes before admission, because the result and the commitment are filed under reply_to.
        // A request naming another peer must not get that far.
        if (!check_reply_to_binding(request->reply_to, job.sender)) return serve::error_body(kReplyToMismatch);
        if (auto refusal = admit_serve(ctx, *request, job.sender, job.max_concurrency)) return std::move(*refusal);
        return run_buffered_serve(ctx, *request, &progress);
      }
      case static_cast<std::uint8_t>(MessageKind::kResultFetch):
        return handle_result_fetch(ctx, payload, job.sender);
      case static_cast<std::uint8_t>(MessageKind::kReceiptExchange):
        return handle_receipt_request(ctx, payload, job.sender);
      case static_cast<std::uint8_t>(MessageKind::kStreamPoll):
        return handle_stream_poll(ctx, payload, job.sender);
      case static_cast<std::uint8_t>(MessageKind::kRemoteScopeSet):
        return handle_remote_scope(ctx, payload, job.sender);
      default:
        return answer_unsupported();  // 0x13 never reaches this job in normal operation
    }
  }();
  // Each branch above returns its bytes to this one send, so a request gets its reply in a single
  // place.
  progress.reply.send(std::move(reply));
}

void serve_stream_job(JobData& job, JobProgress& progress) {
  ProviderContext& ctx = *job.ctx;
  // A request that sat in the queue too long is turned away before it is parsed or admitted. The
  // wait is counted from the time make_provider_job took, and a clock that went back counts as no
  // wait.
  if (const std::uint64_t now = ctx.now_ms(); now > job.queued_at_ms && now - job.queued_at_ms > kStreamOpenMaxWaitMs) {
    progress.reply.send(serve::encode_stream_frame(serve::StreamOverloaded{}));
    return;
  }
  auto final_reply = [&](base::Bytes body) { progress.reply.send(stream_final_reply(body)); };
  // The payload cannot be empty here: make_provider_job chooses this function only when the first
  // byte is kStreamOpen.
  auto request = serve::serve_request_from_json(base::BytesView(job.payload).subspan(1));
  if (!request) return final_reply(serve::error_body("bad serve request: " + request.error().message));
  if (!check_reply_to_binding(request->reply_to, job.sender)) {
    base::logger("velthorne_agent::provider")
        ->warn("serve_stream: reply_to does not match the authenticated sender — rejecting reply_to={} source={}",
               request->reply_to, job.sender);
    return final_reply(serve::error_body(kReplyToMismatch));
  }
  if (auto refusal = admit_serve(ctx, *request, job.sender, job.max_concurrency)) return final_reply(std::move(*refusal));

  // Kept in progress and not in a local, so that the fault step can finish the stream if anything
  // below throws.
  progress.open_stream = ctx.streams.open(request->nonce, request->reply_to, ctx.now_ms());
  // No room without losing an open answer: nothing runs, the consumer may retry.
  if (!progress.open_stream) {
    progress.reply.send(serve::encode_stream_frame(serve::StreamOverloaded{}));
    return;
  }
  // The opening request is answered before the generation starts, and the consumer polls for the
  // rest. From here on a failure has to show in the stream, because the reply is spent.
  progress.reply.send(serve::encode_stream_frame(serve::StreamChunks{0, false, {}}));
  // The Done frame waits until the serve is accounted for: it is what tells
  // the consumer to send its receipt.
  std::optional<base::Bytes> done_frame;
  StreamSink sink(ctx, progress.open_stream);
  const auto out = run_generation(*request, ctx.engine.chat(), [&](base::BytesView f) {
    if (!f.empty() && f[0] == serve::kFrameDone) {
      done_frame.emplace(f.begin(), f.end());
      return;
    }
    sink.frame(f);
  });
  // Frames gathered in a read that has not been closed off would otherwise be missing, or land
  // behind the Done frame appended below.
  sink.flush();
  if (sink.abandoned()) {
    // Nothing was delivered: no commitment, no serve counted, and its room
    // goes back to its owner at once.
    ctx.streams.close(progress.open_stream);
    base::logger("velthorne_agent::provider")
        ->info("streamed generation abandoned — not polled for {} s, engine request closed model={} consumer={}",
               kStreamAbandonMs / 1000, request->model_ref, request->reply_to);
    return;
  }
  account_serve(ctx, *request, out);
  if (!out.success) ctx.streams.mark_failed(progress.open_stream);
  // A Done frame from a run that did not succeed is dropped, so a failed stream does not look
  // complete.
  if (done_frame && out.success) ctx.streams.append(progress.open_stream, *done_frame, ctx.now_ms());
}

workpool::PoolJob make_provider_job(network::InboundProxyRequest request, ContextPtr ctx, std::size_t max_concurrency) {
  // The kind and the time are read first, because the payload and ctx are moved into the job data
  // just below. The reply callback takes the context from data for the same reason.
  const bool stream = is_kind(request.payload, MessageKind::kStreamOpen);
  const std::uint64_t now = ctx->now_ms();
  auto data = std::make_shared<JobData>(
      JobData{std::move(request.request_id), std::move(request.peer_id), std::move(request.payload), std::move(ctx),
              max_concurrency, now});
  auto progress = std::make_shared<JobProgress>([c = data->ctx, id = data->request_id](base::Bytes b) {
    respond(*c, id, std::move(b));
  });
  // Both steps hold the same data and progress, which is how the fault step knows what the run
  // step had begun.
  return workpool::PoolJob(
      [data, progress, stream] {
        if (stream) {
          serve_stream_job(*data, *progress);
        } else {
          handle_provider_request(*data, *progress);
        }
      },
      [data, progress] { finish_after_fault(*data, *progress); });
}

// Says "overloaded" in the reply format that each kind of request expects. A fetch gets "pending"
// in its place, which leaves the consumer free to ask again.
base::Bytes overload_reply(base::BytesView payload) {
  if (payload.empty()) return serve::error_body(serve::kProviderOverloaded);
  switch (payload[0]) {
    case static_cast<std::uint8_t>(MessageKind::kStreamOpen):
    case static_cast<std::uint8_t>(MessageKind::kStreamPoll):
      return serve::encode_stream_frame(serve::StreamOverloaded{});
    case static_cast<std::uint8_t>(MessageKind::kResultFetch):
      return serve::encode_fetch_reply(serve::FetchPending{});
    case static_cast<std::uint8_t>(MessageKind::kReceiptExchange):
      return serve::receipt_refusal(serve::kProviderOverloaded);
    case static_cast<std::uint8_t>(MessageKind::kRemoteScopeSet):
      return base::to_bytes(
          protocol::remote_scope_ack_to_json(protocol::RemoteScopeRefused{std::string(serve::kProviderOverloaded)}));
    default:
      return serve::error_body(serve::kProviderOverloaded);
  }
}

// Generations have a pool of their own, so long engine runs do not hold up receipts and scope
// changes. Empty and unknown payloads also go to the control lane, where they are answered as
// unsupported.
Lane lane_of(base::BytesView payload) {
  if (is_kind(payload, MessageKind::kStreamOpen) || is_kind(payload, MessageKind::kBufferedServe)) {
    return Lane::kGeneration;
  }
  if (is_kind(payload, MessageKind::kStreamPoll) || is_kind(payload, MessageKind::kResultFetch)) {
    return Lane::kOnTheSpot;
  }
  return Lane::kControl;
}

void answer_on_the_spot(ProviderContext& ctx, const network::InboundProxyRequest& request) {
  base::Bytes reply;
  // No pool job stands behind this call, so there is no fault step. An exception has to become a
  // reply here, or it would escape into the thread that takes in requests.
  try {
    reply = is_kind(request.payload, MessageKind::kStreamPoll)
                ? handle_stream_poll(ctx, request.payload, request.peer_id)
                : handle_result_fetch(ctx, request.payload, request.peer_id);
  } catch (...) {
    reply = serve::fault_reply(request.payload);
  }
  respond(ctx, request.request_id, std::move(reply));
}

Lane submit_inbound(workpool::WorkPool& generation, workpool::WorkPool& control, const ContextPtr& ctx,
                    network::InboundProxyRequest request, std::size_t max_concurrency) {
  const Lane lane = lane_of(request.payload);
  if (lane == Lane::kOnTheSpot) {
    answer_on_the_spot(*ctx, request);
    return lane;
  }
  // The id and the refusal are prepared before the request is moved into the job, since a full
  // pool is discovered only afterwards.
  std::string id = request.request_id;
  base::Bytes refused = overload_reply(request.payload);
  auto job = make_provider_job(std::move(request), ctx, max_concurrency);
  workpool::WorkPool& pool = lane == Lane::kGeneration ? generation : control;
  if (!pool.try_submit(job)) {
    job = workpool::PoolJob();  // released unrun
    respond(*ctx, id, std::move(refused));
  }
  return lane;
}

}  // namespace agent::provider
