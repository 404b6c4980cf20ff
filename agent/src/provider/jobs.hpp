#pragma once
// Inbound requests as work-pool jobs. A stream open (first byte 0x13)
// becomes a stream job; every other payload, an empty one included, a
// request job that dispatches on the first byte. Every request is answered
// exactly once: by its job, by the job's fault handler when the job threw
// before it answered, or by the provider loop when the pool refused it.
//
// Threading: jobs run on pool workers; they share the context and take its
// locks only for single lookups and updates.
#include <cstddef>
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
};

// What a job has begun, so that its fault handler can finish it: the reply
// (sent once), a buffered result marked pending, a stream that was opened.
struct JobProgress {
  explicit JobProgress(serve::ReplyOnce::Send send) : reply(std::move(send)) {}
  serve::ReplyOnce reply;
  std::optional<serve::Nonce> pending_result;
  std::string pending_owner;
  std::optional<serve::Nonce> open_stream;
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

// The answer to a request the pool refused: 0xF4 for a stream open, else the
// buffered body of one Error frame "provider overloaded, retry".
base::Bytes overload_reply(base::BytesView payload);

// Submits one inbound request, answering it itself when the pool refuses.
// Returns true for a stream open (after which the loop skips maintenance).
bool submit_inbound(workpool::WorkPool& pool, const ContextPtr& ctx, network::InboundProxyRequest request,
                    std::size_t max_concurrency);

}  // namespace agent::provider
