// Limiter admissions (acquire + release) from 8 threads on one limiter,
// against an uncontended atomic counter per thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/src/ratelimit/rate_limiter.hpp"

namespace {

using namespace agent::ratelimit;

std::shared_ptr<RateLimiter> shared_limiter() {
  // Every request admitted: the bucket arithmetic runs, nothing is refused.
  static auto l = rate_limiter_new({1e12, 1e12, 4096, 0});
  return l;
}

void BM_Limiter_Ours(benchmark::State& state) {
  auto l = shared_limiter();
  const std::string id = "ip:10.0.0." + std::to_string(state.thread_index());
  std::uint64_t now = 1'700'000'000'000;
  for (auto _ : state) {
    auto p = l->acquire(id, now++);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Limiter_Ours)->Name("limiter/ours")->Threads(8)->UseRealTime();

void BM_Limiter_Ref(benchmark::State& state) {
  std::atomic<std::uint64_t> counter{0};  // one per thread: uncontended
  for (auto _ : state) {
    counter.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(counter);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Limiter_Ref)->Name("limiter/ref")->Threads(8)->UseRealTime();

}  // namespace
