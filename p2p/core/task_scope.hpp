#pragma once
// TaskScope: the member coroutines (and callbacks) of one owner — a behaviour,
// the swarm, a listener. Its tasks run on an executor that forwards work to
// the owner's io_context only while the scope is open; the scope closes when
// it is destroyed, and from then on every resumption of its tasks (an I/O
// completion, a timer, the first start that co_spawn posts) is dropped
// instead of run. Dropping a suspended coroutine's handler destroys its frame,
// so the locals of a task are released but no line of its body runs after the
// owner's destructor: the bodies need no liveness check after each co_await.
//
// Boost 1.74 has no per-operation cancellation slots; a task waiting on a
// socket or timer that never completes keeps its frame until the io_context
// ends. Owners close their sockets and timers anyway, which completes them.
//
// Spawn and destroy on the io_context's thread; work may be posted to its
// executor from any thread.
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/asio.hpp"

namespace p2p {

namespace detail {

struct ScopeState {
  bool open = true;
  std::size_t live = 0;  // task frames not yet destroyed
};

// An executor that runs work only while its scope's state is open.
template <class Inner>
class ScopedExecutor {
 public:
  ScopedExecutor(Inner inner, std::shared_ptr<ScopeState> st) : inner_(std::move(inner)), st_(std::move(st)) {}

  // Checked when the work runs, on the io_context's thread (work may be
  // posted from another thread, and may wait while the scope closes).
  template <class F>
  void execute(F&& f) const {
    boost::asio::execution::execute(inner_, [st = st_, f = std::forward<F>(f)]() mutable {
      if (st->open) std::move(f)();
    });
  }

  template <class P>
    requires boost::asio::can_query<const Inner&, const P&>::value
  decltype(auto) query(const P& p) const {
    return boost::asio::query(inner_, p);
  }
  template <class P>
    requires boost::asio::can_require<const Inner&, const P&>::value
  auto require(const P& p) const {
    auto in = boost::asio::require(inner_, p);
    return ScopedExecutor<std::decay_t<decltype(in)>>(std::move(in), st_);
  }
  template <class P>
    requires boost::asio::can_prefer<const Inner&, const P&>::value
  auto prefer(const P& p) const {
    auto in = boost::asio::prefer(inner_, p);
    return ScopedExecutor<std::decay_t<decltype(in)>>(std::move(in), st_);
  }

  bool operator==(const ScopedExecutor& o) const noexcept { return st_ == o.st_ && inner_ == o.inner_; }
  bool operator!=(const ScopedExecutor& o) const noexcept { return !(*this == o); }

 private:
  template <class>
  friend class ScopedExecutor;
  Inner inner_;
  std::shared_ptr<ScopeState> st_;
};

}  // namespace detail

class TaskScope {
 public:
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() { st_->open = false; }

  // `ex` wrapped so that what runs on it stops with this scope. Timers and
  // callbacks bound to it (boost::asio::bind_executor) are dropped the same way.
  boost::asio::any_io_executor executor(const boost::asio::any_io_executor& ex) const {
    return detail::ScopedExecutor<boost::asio::any_io_executor>(ex, st_);
  }

  // Starts `task` on `ex` inside this scope.
  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(executor(ex), counted(st_, std::move(task)), boost::asio::detached);
  }

  // A callback that runs on `ex` only while the scope is open.
  template <class F>
  auto bind(const boost::asio::any_io_executor& ex, F&& f) const {
    return boost::asio::bind_executor(executor(ex), std::forward<F>(f));
  }

  // For member coroutines that run on their caller's executor (awaited, not
  // spawned): these check open() themselves after each suspension.
  class Watch {
   public:
    explicit Watch(std::shared_ptr<const detail::ScopeState> st) : st_(std::move(st)) {}
    bool open() const { return st_->open; }

   private:
    std::shared_ptr<const detail::ScopeState> st_;
  };
  Watch watch() const { return Watch(st_); }

  // Task frames still held (running, suspended, or waiting to be dropped).
  std::size_t live() const { return st_->live; }
  // The count outlives the scope, for tests that check frames are released.
  std::shared_ptr<const detail::ScopeState> state() const { return st_; }

 private:
  struct Count {
    explicit Count(std::shared_ptr<detail::ScopeState> s) : st(std::move(s)) { ++st->live; }
    Count(const Count&) = delete;
    ~Count() { --st->live; }
    std::shared_ptr<detail::ScopeState> st;
  };
  static boost::asio::awaitable<void> counted(std::shared_ptr<detail::ScopeState> st,
                                              boost::asio::awaitable<void> task) {
    Count c(std::move(st));
    co_await std::move(task);
  }

  std::shared_ptr<detail::ScopeState> st_ = std::make_shared<detail::ScopeState>();
};

}  // namespace p2p
