/*
 * Serves a node handle's commands on a private thread. The channel's notify hook, pause() and
 * stop() all set woken_ under mu_ and signal cv_; run() sleeps there, then drains the channel
 * until it is empty, paused or stopping.
 */
#include "network/testing/fake_node.hpp"

namespace network::testing {

FakeNode::FakeNode(Handler handler, IdentityPtr identity, std::shared_ptr<SharedProxyQueue> queue)
    : handler_(std::move(handler)) {
  auto [tx, rx] = bounded_channel<SwarmCommand>(kCommandChannelCapacity);
  rx_ = std::move(rx);
  rx_.set_notify([this] {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
  });
  handle_.commands = std::move(tx);
  handle_.proxy_queue = std::move(queue);
  handle_.network_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (identity) {
    handle_.libp2p_peer_id = identity->peer_id.to_string();
    handle_.velthorne_peer_id = identity->velthorne_peer_id;
    handle_.public_key_hex = identity->public_key_hex();
    handle_.identity = std::move(identity);
  }
  // Started last, since run() uses the receiver and hook set up above.
  thread_ = std::thread([this] { run(); });
}

FakeNode::~FakeNode() { stop(); }

void FakeNode::pause(bool paused) {
  std::lock_guard lk(mu_);
  paused_ = paused;
  // Needed on resume: a pause in mid-drain leaves commands queued with woken_ already false.
  woken_ = true;
  cv_.notify_all();
}

void FakeNode::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    woken_ = true;
    cv_.notify_all();
  }
  // Joined before the receiver is closed, because run() still reads from it.
  if (thread_.joinable()) thread_.join();
  rx_.close();
}

void FakeNode::run() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || (woken_ && !paused_); });
      if (stopping_) return;
      woken_ = false;
    }
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_ || paused_) break;
      }
      auto v = rx_.try_receive();
      if (auto* c = std::get_if<SwarmCommand>(&v)) {
        // Called without mu_ held, so a handler may call pause().
        handler_(std::move(*c));
        continue;
      }
      break;  // empty (the notify hook is armed again) or closed
    }
  }
}

}  // namespace network::testing
