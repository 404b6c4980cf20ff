#include "agent/src/adapter/worker_events.hpp"

namespace agent {

WorkerEventSender::WorkerEventSender(std::shared_ptr<detail::WorkerChannel> ch) : ch_(std::move(ch)) {
  if (ch_) {
    std::lock_guard lk(ch_->mu);
    ++ch_->senders;
  }
}

WorkerEventSender::WorkerEventSender(const WorkerEventSender& o) : WorkerEventSender(o.ch_) {}

WorkerEventSender& WorkerEventSender::operator=(const WorkerEventSender& o) {
  if (this != &o) {
    reset();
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
  {
    std::lock_guard lk(ch_->mu);
    --ch_->senders;
  }
  ch_->cv.notify_all();
  ch_.reset();
}

bool WorkerEventSender::send(WorkerEvent ev) const {
  if (!ch_) return false;
  {
    std::lock_guard lk(ch_->mu);
    if (!ch_->receiver_alive) return false;
    ch_->queue.push_back(std::move(ev));
  }
  ch_->cv.notify_one();
  return true;
}

bool WorkerEventSender::receiver_alive() const {
  if (!ch_) return false;
  std::lock_guard lk(ch_->mu);
  return ch_->receiver_alive;
}

WorkerEventReceiver::~WorkerEventReceiver() {
  if (!ch_) return;
  std::lock_guard lk(ch_->mu);
  ch_->receiver_alive = false;
  ch_->queue.clear();
}

std::optional<WorkerEvent> WorkerEventReceiver::recv() {
  std::unique_lock lk(ch_->mu);
  ch_->cv.wait(lk, [&] { return !ch_->queue.empty() || ch_->senders == 0; });
  if (ch_->queue.empty()) return std::nullopt;
  WorkerEvent ev = std::move(ch_->queue.front());
  ch_->queue.pop_front();
  return ev;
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
    limit_->give_back();
    limit_.reset();
  }
}

std::shared_ptr<GenerationLimit> GenerationLimit::create(std::size_t permits) {
  return std::make_shared<GenerationLimit>(permits);
}

GenerationPermit GenerationLimit::acquire() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return available_ > 0; });
  --available_;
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
