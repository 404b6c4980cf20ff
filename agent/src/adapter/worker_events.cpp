/*
 * Moves worker events from any number of senders to one receiver, and hands out the permits of a
 * counting limit. An event takes one of two paths: into the queue, or straight to a coroutine
 * parked on an empty queue. Channel state changes under the channel's mutex; parked receives are
 * completed and timers cancelled once it is released. Only the party that takes the parked receive
 * out under the mutex may complete it, so an event, a close and a deadline cannot resume the same
 * coroutine twice. When the sender count falls to zero the channel closes, after queued events
 * have been read.
 */
#include "agent/src/adapter/worker_events.hpp"

namespace agent {
namespace {

using detail::RecvWaiter;
using detail::WorkerChannel;

// Takes the parked receive, if any, with the deadline timer that belongs to
// it. Caller holds ch.mu.
std::unique_ptr<RecvWaiter> take_waiter_locked(WorkerChannel& ch, std::function<void()>& cancel_timer) {
  // A moved-from std::function has an unspecified value, hence the explicit null; the moved-from
  // unique_ptr is null by itself, which marks that no receive is parked.
  cancel_timer = std::move(ch.cancel_waiter_timer);
  ch.cancel_waiter_timer = nullptr;
  return std::move(ch.waiter);
}

// Called after ch.mu is released. Either argument may be empty, so callers need not check whether
// a receive was parked.
void finish(std::unique_ptr<RecvWaiter> w, std::function<void()> cancel_timer, WorkerRecv outcome) {
  if (cancel_timer) cancel_timer();
  if (w) w->complete(std::move(outcome));
}

// The coroutine's completion handler, resumed on its own executor. Holds
// outstanding work there so that the io_context does not run dry while the
// coroutine waits for an event from another thread.
template <typename Handler>
class HandlerWaiter final : public RecvWaiter {
 public:
  // The executor must be read from h before h is moved. That holds because work_ is declared ahead
  // of h_ and is therefore initialised first; keep the members in this order.
  explicit HandlerWaiter(Handler h)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                  boost::asio::execution::outstanding_work.tracked)),
        h_(std::move(h)) {}
  void complete(WorkerRecv outcome) override {
    auto ex = boost::asio::get_associated_executor(h_);
    // Posting keeps the coroutine off the sender's thread, and keeps Asio's rule that a handler is
    // not run inside its initiating function, which matters when an event was already queued. It
    // uses up h_, so complete() works once.
    boost::asio::post(ex, [h = std::move(h_), out = std::move(outcome)]() mutable { std::move(h)(std::move(out)); });
  }

 private:
  boost::asio::any_io_executor work_;
  Handler h_;
};

}  // namespace

WorkerEventSender::WorkerEventSender(std::shared_ptr<detail::WorkerChannel> ch) : ch_(std::move(ch)) {
  if (ch_) {
    std::lock_guard lk(ch_->mu);
    ++ch_->senders;
  }
}

// Delegates so that the copy is counted; moves pass the pointer on and leave the count alone.
WorkerEventSender::WorkerEventSender(const WorkerEventSender& o) : WorkerEventSender(o.ch_) {}

WorkerEventSender& WorkerEventSender::operator=(const WorkerEventSender& o) {
  if (this != &o) {
    reset();
    // The temporary adds one to the count, and moving its pointer out leaves its destructor
    // nothing to subtract, so that one now belongs to this sender.
    WorkerEventSender copy(o);
    ch_ = std::move(copy.ch_);
  }
  return *this;
}

WorkerEventSender& WorkerEventSender::operator=(WorkerEventSender&& o) noexcept {
  if (this != &o) {
    reset();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

void WorkerEventSender::reset() {
  if (!ch_) return;
  std::unique_ptr<RecvWaiter> w;
  std::function<void()> cancel_timer;
  {
    std::lock_guard lk(ch_->mu);
    // With two senders the count goes 2, 1, 0, and just the step to 0 ends a parked receive with
    // kClosed.
    --ch_->senders;
    // A parked receive only exists while the queue is empty.
    if (ch_->senders == 0) w = take_waiter_locked(*ch_, cancel_timer);
  }
  ch_->cv.notify_all();
  finish(std::move(w), std::move(cancel_timer), WorkerRecv{WorkerRecv::Status::kClosed, std::nullopt});
  // A cleared pointer turns a second reset(), such as the destructor's, into a no-op, so no sender
  // is subtracted twice.
  ch_.reset();
}

bool WorkerEventSender::send(WorkerEvent ev) const {
  if (!ch_) return false;
  bool left = false;
  std::unique_ptr<RecvWaiter> w;
  std::function<void()> cancel_timer;
  {
    std::lock_guard lk(ch_->mu);
    if (!ch_->receiver_alive) return false;
    left = ch_->client_left;
    w = take_waiter_locked(*ch_, cancel_timer);
    // ev is moved here only when no receive was parked; otherwise it is still whole for the direct
    // hand-over below.
    if (!w) ch_->queue.push_back(std::move(ev));
  }
  if (w) {
    finish(std::move(w), std::move(cancel_timer), WorkerRecv{WorkerRecv::Status::kEvent, std::move(ev)});
  } else {
    ch_->cv.notify_one();
  }
  return !left;
}

bool WorkerEventSender::receiver_alive() const {
  if (!ch_) return false;
  std::lock_guard lk(ch_->mu);
  return ch_->receiver_alive && !ch_->client_left;
}

// Unlike abandoner(), this destroys a parked receive without completing it. The locals are
// declared outside the locked block so that handler and events are destroyed with the mutex free.
WorkerEventReceiver::~WorkerEventReceiver() {
  if (!ch_) return;
  std::unique_ptr<RecvWaiter> w;
  std::function<void()> cancel_timer;
  std::deque<WorkerEvent> dropped;
  {
    std::lock_guard lk(ch_->mu);
    ch_->receiver_alive = false;
    dropped.swap(ch_->queue);
    w = take_waiter_locked(*ch_, cancel_timer);
  }
  if (cancel_timer) cancel_timer();
}

std::function<void()> WorkerEventReceiver::abandoner() const {
  // The weak pointer lets the callable outlive the channel: it then does nothing.
  return [weak = std::weak_ptr(ch_)] {
    auto ch = weak.lock();
    if (!ch) return;
    std::unique_ptr<RecvWaiter> w;
    std::function<void()> cancel_timer;
    std::deque<WorkerEvent> dropped;
    {
      std::lock_guard lk(ch->mu);
      ch->receiver_alive = false;
      dropped.swap(ch->queue);
      w = take_waiter_locked(*ch, cancel_timer);
    }
    finish(std::move(w), std::move(cancel_timer), WorkerRecv{WorkerRecv::Status::kClosed, std::nullopt});
  };
}

std::function<void()> WorkerEventReceiver::leaver() const {
  return [weak = std::weak_ptr(ch_)] {
    auto ch = weak.lock();
    if (!ch) return;
    std::lock_guard lk(ch->mu);
    ch->client_left = true;
  };
}

std::optional<WorkerEvent> WorkerEventReceiver::try_recv() {
  std::lock_guard lk(ch_->mu);
  if (ch_->queue.empty()) return std::nullopt;
  WorkerEvent ev = std::move(ch_->queue.front());
  ch_->queue.pop_front();
  return ev;
}

std::optional<WorkerEvent> WorkerEventReceiver::recv() {
  std::unique_lock lk(ch_->mu);
  // Either condition ends the wait, but the queue is checked first afterwards, so events sent
  // before the last sender left are still delivered.
  ch_->cv.wait(lk, [&] { return !ch_->queue.empty() || ch_->senders == 0; });
  if (ch_->queue.empty()) return std::nullopt;
  WorkerEvent ev = std::move(ch_->queue.front());
  ch_->queue.pop_front();
  return ev;
}

boost::asio::awaitable<std::optional<WorkerEvent>> WorkerEventReceiver::async_recv() {
  auto r = co_await async_recv_until(std::chrono::steady_clock::time_point::max());
  co_return std::move(r.event);
}

boost::asio::awaitable<WorkerRecv> WorkerEventReceiver::async_recv_until(
    std::chrono::steady_clock::time_point deadline) {
  auto ch = ch_;
  auto init = [ch, deadline](auto handler) {
    using Handler = decltype(handler);
    // The mutex stays held until the timer is armed, so no sender can take the waiter while its
    // cancel function is half set up.
    std::unique_lock lk(ch->mu);
    if (!ch->queue.empty() || ch->senders == 0) {
      WorkerRecv out;
      if (!ch->queue.empty()) {
        out = WorkerRecv{WorkerRecv::Status::kEvent, std::move(ch->queue.front())};
        ch->queue.pop_front();
      }
      lk.unlock();
      HandlerWaiter<Handler>(std::move(handler)).complete(std::move(out));
      return;
    }
    // Tells a late timer which receive it belongs to. If receive 7 gets its event just as its
    // timer fires and receive 8 parks, the expiry carries 7, finds 8 and leaves it alone.
    const std::uint64_t seq = ++ch->waiter_seq;
    auto ex = boost::asio::get_associated_executor(handler);
    ch->waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
    if (deadline == std::chrono::steady_clock::time_point::max()) return;
    // The deadline's timer lives on a strand of its own, so that the
    // cancellation posted by a sender never races with its expiry.
    auto strand = boost::asio::make_strand(ex);
    auto timer = std::make_shared<boost::asio::steady_timer>(strand, deadline);
    ch->cancel_waiter_timer = [strand, weak = std::weak_ptr(timer)] {
      boost::asio::post(strand, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
    // The wait's handler owns the timer until it expires or is cancelled; the cancel function
    // refers to it only weakly.
    timer->async_wait([timer, weak_ch = std::weak_ptr(ch), seq](const boost::system::error_code& ec) {
      if (ec) return;
      auto c = weak_ch.lock();
      if (!c) return;
      std::unique_ptr<RecvWaiter> w;
      {
        std::lock_guard l(c->mu);
        if (!c->waiter || c->waiter_seq != seq) return;  // an event came first
        w = std::move(c->waiter);
        c->cancel_waiter_timer = nullptr;
      }
      w->complete(WorkerRecv{WorkerRecv::Status::kTimedOut, std::nullopt});
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(WorkerRecv)>(
      init, boost::asio::use_awaitable);
}

std::pair<WorkerEventSender, WorkerEventReceiver> make_worker_channel() {
  auto ch = std::make_shared<detail::WorkerChannel>();
  WorkerEventSender tx(ch);
  return {std::move(tx), WorkerEventReceiver(ch)};
}

GenerationPermit& GenerationPermit::operator=(GenerationPermit&& o) noexcept {
  if (this != &o) {
    release();
    limit_ = std::move(o.limit_);
  }
  return *this;
}

void GenerationPermit::release() {
  if (limit_) {
    // The permit goes back before the pointer is dropped, since this may be the last owner of the
    // limit.
    limit_->give_back();
    limit_.reset();
  }
}

std::shared_ptr<GenerationLimit> GenerationLimit::create(std::size_t permits) {
  return std::make_shared<GenerationLimit>(permits);
}

GenerationPermit GenerationLimit::acquire() {
  std::unique_lock lk(mu_);
  // With two permits, two calls take available_ from 2 to 0 and a third waits here until one is
  // given back.
  cv_.wait(lk, [&] { return available_ > 0; });
  --available_;
  // The permit shares ownership of the limit, so it can be given back even after other owners are
  // gone. This needs the limit itself to be held by a shared_ptr, as create() arranges.
  return GenerationPermit(shared_from_this());
}

std::optional<GenerationPermit> GenerationLimit::try_acquire() {
  std::lock_guard lk(mu_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return GenerationPermit(shared_from_this());
}

std::size_t GenerationLimit::available() const {
  std::lock_guard lk(mu_);
  return available_;
}

void GenerationLimit::give_back() {
  {
    std::lock_guard lk(mu_);
    ++available_;
  }
  cv_.notify_one();
}

}  // namespace agent
