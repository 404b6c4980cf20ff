#include "agent/src/provider/loop.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "agent/src/provider/announce.hpp"
#include "agent/src/provider/jobs.hpp"
#include "agent/src/provider/watcher.hpp"
#include "agent/src/workpool/work_pool.hpp"

namespace agent::provider {
namespace {

std::uint64_t generation_of(const ProviderContext& ctx) {
  return ctx.node.network_generation ? ctx.node.network_generation->load() : 0;
}

}  // namespace

base::Result<void, std::string> provider_start(const ContextPtr& ctx, std::uint64_t reannounce_secs,
                                               std::size_t max_concurrency, std::stop_token stop) {
  auto pool = workpool::WorkPool::create(max_concurrency);
  if (!pool) return base::err(pool.error().message);
  std::jthread watcher;
  try {
    watcher = std::jthread([ctx](std::stop_token st) { share_policy_watcher(ctx, st); });
  } catch (const std::system_error& e) {
    return base::err(std::string("failed to spawn thread: ") + e.what());
  }
  using Clock = std::chrono::steady_clock;
  auto last_announce = Clock::now();
  std::uint64_t last_generation = generation_of(*ctx);
  auto& queue = *ctx->node.proxy_queue;

  while (!stop.stop_requested()) {
    if (auto request = queue.pop(network::SharedProxyQueue::kPopWait)) {
      // A steady stream of stream opens is drained before any maintenance.
      if (submit_inbound(**pool, ctx, std::move(*request), max_concurrency)) continue;
    }
    // Both every time: the file is re-read and the other threads' flag cleared.
    const bool file_changed = share_policy_changed(*ctx);
    const bool changed_elsewhere = ctx->policy_changed_elsewhere.exchange(false);
    const bool policy_changed = file_changed || changed_elsewhere;
    if (policy_changed) ctx->say("share policy changed — re-announcing");
    const std::uint64_t generation = generation_of(*ctx);
    bool due = policy_changed;
    if (generation != last_generation) {
      ctx->say("network change (generation " + std::to_string(generation) + ") — re-announcing");
      last_generation = generation;
      due = true;
    }
    if (!due) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_announce).count();
      if (static_cast<std::uint64_t>(secs) < reannounce_secs) continue;
    }
    // The watcher may be announcing: skip rather than wait behind it.
    if (std::unique_lock<std::mutex> lock(ctx->announce_lock, std::try_to_lock); lock.owns_lock()) {
      auto r = build_announce(*ctx);
      lock.unlock();
      if (r) {
        ctx->say("re-announced " + std::to_string(r->announced) + " model(s)");
      } else {
        ctx->say("re-announce failed: " + r.error().to_string());
      }
    }
    last_announce = Clock::now();
  }
  return {};
}

}  // namespace agent::provider
