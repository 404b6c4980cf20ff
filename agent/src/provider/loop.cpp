#include "agent/src/provider/loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

using Clock = std::chrono::steady_clock;

// The re-announce runs on a worker of its own: a pass lists the engine over
// HTTP (in auto mode it detects every engine), and the loop answers polls
// meanwhile. At most one pass runs or waits at a time.
struct Upkeep {
  std::atomic<bool> busy{false};
  std::atomic<Clock::rep> ended{0};  // when the last pass ended (the period runs from there)
};

void reannounce(ProviderContext& ctx) {
  // The watcher may be announcing: skip rather than wait behind it.
  std::unique_lock<std::mutex> lock(ctx.announce_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto r = build_announce(ctx);
  lock.unlock();
  if (r) {
    ctx.say("re-announced " + std::to_string(r->announced) + " model(s)");
  } else {
    ctx.say("re-announce failed: " + r.error().to_string());
  }
}

}  // namespace

base::Result<void, std::string> provider_start(const ContextPtr& ctx, std::uint64_t reannounce_secs,
                                               std::size_t max_concurrency, std::stop_token stop) {
  auto pool = workpool::WorkPool::create(max_concurrency);
  if (!pool) return base::err(pool.error().message);
  auto control = workpool::WorkPool::create(kControlLaneWorkers, kControlLaneCapacity);
  if (!control) return base::err(control.error().message);
  auto upkeep_pool = workpool::WorkPool::create(1, 1);
  if (!upkeep_pool) return base::err(upkeep_pool.error().message);
  auto upkeep = std::make_shared<Upkeep>();
  std::jthread watcher;
  try {
    watcher = std::jthread([ctx](std::stop_token st) { share_policy_watcher(ctx, st); });
  } catch (const std::system_error& e) {
    return base::err(std::string("failed to spawn thread: ") + e.what());
  }
  auto last_announce = Clock::now();
  auto last_maintenance = Clock::now();
  std::uint64_t last_generation = generation_of(*ctx);
  bool owed = false;  // a change seen while a pass was running: one more pass once it ends
  auto& queue = *ctx->node.proxy_queue;

  while (!stop.stop_requested()) {
    if (auto request = queue.pop(network::SharedProxyQueue::kPopWait)) {
      const bool stream_open =
          !request->payload.empty() && request->payload[0] == static_cast<std::uint8_t>(serve::MessageKind::kStreamOpen);
      const Lane lane = submit_inbound(**pool, **control, ctx, std::move(*request), max_concurrency);
      // A steady stream of stream opens is drained before any maintenance.
      if (stream_open) continue;
      // Polls come steadily for as long as anything streams: after one,
      // maintenance runs only when its last pass is half a second old, so it
      // neither runs per poll nor waits for a quiet moment that never comes.
      if (lane == Lane::kOnTheSpot && Clock::now() - last_maintenance < network::SharedProxyQueue::kPopWait) continue;
    }
    last_maintenance = Clock::now();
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
    if (upkeep->busy.load()) {
      owed = owed || due;
      continue;
    }
    last_announce = std::max(last_announce, Clock::time_point(Clock::duration(upkeep->ended.load())));
    due = due || owed;
    if (!due) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_announce).count();
      if (static_cast<std::uint64_t>(secs) < reannounce_secs) continue;
    }
    owed = false;
    upkeep->busy.store(true);
    auto done = [upkeep] {
      upkeep->ended.store(Clock::now().time_since_epoch().count());
      upkeep->busy.store(false);
    };
    workpool::PoolJob job(
        [ctx, done] {
          reannounce(*ctx);
          done();
        },
        done);
    if (!(*upkeep_pool)->try_submit(job)) done();
    last_announce = Clock::now();
  }
  return {};
}

}  // namespace agent::provider
