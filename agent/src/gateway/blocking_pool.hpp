#pragma once
// The gateway's pool for calls that block their thread for a whole exchange
// (the bring-your-own-key cloud stream, the embeddings call). Threads are
// made only when every existing one is busy, up to a cap, and then kept for
// the next call; beyond the cap jobs wait in order. No thread is made per
// request while one is idle.
//
//   auto r = co_await run_blocking(pool, [&] { return embeddings_call(job); });
//
// Thread-safety: submit from any thread. The destructor lets queued jobs run
// and joins the threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "agent/src/workpool/work_pool.hpp"
#include "base/asio.hpp"

namespace agent::gateway {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(workpool::PoolJob job);
  std::size_t threads() const;

 private:
  void work();
  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<workpool::PoolJob> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

// Runs `f` on the pool and resumes the calling coroutine on its own executor
// with f's result. `f` must not throw.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto init = [&pool, f = std::move(f)](auto handler) mutable {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    pool.submit(workpool::PoolJob([f = std::move(f), h = std::move(handler), work = std::move(work)]() mutable {
      R result = f();
      boost::asio::post(work, [h = std::move(h), result = std::move(result)]() mutable {
        std::move(h)(std::move(result));
      });
    }));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(init), boost::asio::use_awaitable);
}

}  // namespace agent::gateway
