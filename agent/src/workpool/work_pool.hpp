#pragma once
// A fixed set of worker threads running opaque jobs from a bounded queue.
//
// The provider loop submits every inbound request as a job; submission never
// waits: a full queue refuses the job at once and hands it back, so the loop
// can answer "overloaded" itself. The pool knows nothing of requests.
//
// Threading: `try_submit` may be called from any thread (the provider loop is
// the only caller in practice); jobs run on the workers. The queue guards its
// jobs, closed flag and receiver count with its own mutex; a second mutex
// (the shared receiving end) lets one idle worker at a time wait in the queue.
// Neither mutex is held while a job runs.
#include <cstddef>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace agent::workpool {

// A move-only piece of work that runs at most once, with an optional fault
// handler. When `run` throws, the pool calls `on_fault` (once, on the same
// worker) so that whatever the job owed its requester — a reply — is still
// sent; see `serve::fault_reply` and `serve::ReplyOnce`. Releasing a job that
// never ran releases what it captured and calls neither.
class PoolJob {
 public:
  PoolJob() = default;
  template <typename Run, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Run>, PoolJob>>>
  explicit PoolJob(Run run) : run_(make(std::move(run))) {}
  template <typename Run, typename Fault>
  PoolJob(Run run, Fault on_fault) : run_(make(std::move(run))), on_fault_(make(std::move(on_fault))) {}

  PoolJob(PoolJob&&) noexcept = default;
  PoolJob& operator=(PoolJob&&) noexcept = default;

  explicit operator bool() const { return run_ != nullptr; }

  // Runs the job and consumes it. Exceptions from the job propagate.
  void run() {
    auto r = std::move(run_);
    if (r) r->call();
  }
  // Runs the fault handler, if any, and consumes it.
  void fault() {
    auto f = std::move(on_fault_);
    if (f) f->call();
  }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Holder final : Callable {
    explicit Holder(F f) : fn(std::move(f)) {}
    void call() override { fn(); }
    F fn;
  };
  template <typename F>
  static std::unique_ptr<Callable> make(F f) {
    return std::make_unique<Holder<F>>(std::move(f));
  }

  std::unique_ptr<Callable> run_;
  std::unique_ptr<Callable> on_fault_;
};

// Sizes fixed at construction from the requested worker count n.
std::size_t work_pool_workers(std::size_t n);          // max(n, 1)
std::size_t work_pool_capacity(std::size_t workers);   // max(4 * workers, 8), saturating

namespace detail {
class JobQueue;
}

class WorkPool {
 public:
  // Starts max(n, 1) workers one after another, with work_pool_capacity
  // places in the queue unless `capacity` (at least 1) is given. Error:
  // "failed to spawn thread: {}" with the system's text (threads already
  // started are stopped).
  static base::Result<std::unique_ptr<WorkPool>, base::Error> create(std::size_t n, std::size_t capacity = 0);

  // Closes the queue, lets the workers run what is still queued, and waits
  // for each of them in start order.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Never waits. true: the job was queued and `job` is now empty. false: the
  // queue is full, closed or has no worker left; `job` is untouched and the
  // caller answers the requester itself.
  bool try_submit(PoolJob& job);

  // Stops accepting jobs and waits for the workers (what the destructor does).
  void shutdown();

  std::size_t workers() const { return workers_.size(); }
  std::size_t capacity() const;

 private:
  explicit WorkPool(std::shared_ptr<detail::JobQueue> queue);

  std::shared_ptr<detail::JobQueue> queue_;  // the sending side
  std::vector<std::thread> workers_;         // start order
};

}  // namespace agent::workpool
