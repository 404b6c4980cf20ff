#pragma once
// Inbound requests, by what they cost. Generations (0x10 buffered serve,
// 0x13 stream open) run on the generation pool, a stream open as a stream
// job; polls (0x14) and result fetches (0x11) are table look-ups, answered
// on the spot by the provider loop, so a poll never waits behind a
// generation; receipts (0x12), remote-scope commands (0x15) and anything
// else run on a small control lane of their own, so a flood of them cannot
// take a worker from a generation. Every request is answered exactly once:
// by its job, by the job's fault handler when the job threw before it
// answered, or by the provider loop (its on-the-spot answers, and the
// refusal, in the kind's own reply form, of a request a pool had no room
// for).
//
// Threading: jobs run on pool workers, on-the-spot answers on the loop's
// thread; they share the context and take its locks only for single lookups
// and updates.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/provider/context.hpp"
#include "agent/src/serve/reply_once.hpp"
#include "agent/src/serve/serve.hpp"
#include "agent/src/serve/serve_request.hpp"
#include "agent/src/workpool/work_pool.hpp"
#include "network/src/handle/types.hpp"

namespace agent::provider {

struct JobData {
  std::string request_id;
  std::string sender;  // libp2p peer id, authenticated by the transport
  base::Bytes payload;
  ContextPtr ctx;
  std::size_t max_concurrency = 8;
  std::uint64_t queued_at_ms = 0;  // the context's clock when the loop submitted it
};

// The control lane: two workers and room for 64 waiting requests.
inline constexpr std::size_t kControlLaneWorkers = 2;
inline constexpr std::size_t kControlLaneCapacity = 64;
// A stream open that waited this long for a worker is turned away as
// overloaded when it gets one: its consumer gives the open up after 30 s,
// and an answer begun after that would be generated for nobody.
inline constexpr std::uint64_t kStreamOpenMaxWaitMs = 20'000;

enum class Lane { kGeneration, kOnTheSpot, kControl };
// Where a request of this payload goes (an empty one: the control lane).
Lane lane_of(base::BytesView payload);

// What a job has begun, so that its fault handler can finish it: the reply
// (sent once), a buffered result marked pending, a stream that was opened.
struct JobProgress {
  explicit JobProgress(serve::ReplyOnce::Send send) : reply(std::move(send)) {}
  serve::ReplyOnce reply;
  std::optional<serve::Nonce> pending_result;
  std::string pending_owner;
  StreamHandle open_stream;
};

// One guarded generation: serve_with_engine with every fault caught and
// turned into the Error frame "provider generation failed".
serve::ServeOutcome run_generation(const serve::ServeRequest& request, const serve::ChatFn& chat,
                                   const serve::FrameSink& sink);

// Kind 0x10 after its checks: generates, keeps the answer for fetches,
// records the commitment and the serve metrics; the buffered body.
base::Bytes run_buffered_serve(ProviderContext& ctx, const serve::ServeRequest& request, JobProgress* progress);
// Kind 0x11: Ready / Pending (also when rate limited) / NotFound / Forbidden.
base::Bytes handle_result_fetch(ProviderContext& ctx, base::BytesView payload, std::string_view sender);
// Kind 0x14: a stream reply; NotFound for a payload that is not 21 bytes.
base::Bytes handle_stream_poll(ProviderContext& ctx, base::BytesView payload, std::string_view sender);
// The buffered body of one Error frame "unsupported method".
base::Bytes answer_unsupported();
// F1, index 1, done 1, then `body`: a stream open that ends before a stream exists.
base::Bytes stream_final_reply(base::BytesView body);

// The two job bodies; each sends exactly one reply through `progress`.
void handle_provider_request(JobData& job, JobProgress& progress);
void serve_stream_job(JobData& job, JobProgress& progress);

// The job of one inbound request, with its fault handler.
workpool::PoolJob make_provider_job(network::InboundProxyRequest request, ContextPtr ctx, std::size_t max_concurrency);

// The answer to a request a pool had no room for, in the reply form of its
// kind, each read by its consumer as "try again later": 0x13 Overloaded
// (0xF4); 0x12 the receipt refusal 0x01 "provider overloaded, retry"; 0x15
// a refused RemoteScopeAck with that text; 0x14 Overloaded (0xF4); 0x11
// Pending (0x02); 0x10, unknown kinds and the empty payload the buffered
// body of one Error frame "provider overloaded, retry".
base::Bytes overload_reply(base::BytesView payload);

// Answers a poll or a result fetch at once (a fault answers in the kind's
// fault form).
void answer_on_the_spot(ProviderContext& ctx, const network::InboundProxyRequest& request);

// Submits one inbound request to its lane, answering it itself when that
// lane's pool has no room (or when it is answered on the spot). Returns the
// lane it took.
Lane submit_inbound(workpool::WorkPool& generation, workpool::WorkPool& control, const ContextPtr& ctx,
                    network::InboundProxyRequest request, std::size_t max_concurrency);

}  // namespace agent::provider
