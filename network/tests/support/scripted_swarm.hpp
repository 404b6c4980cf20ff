#pragma once
// A LoopSwarm for driver tests: the FakeSwarm's recorder and facts, plus
// swarm events the test hands in (from any thread; they are posted to the
// loop's io_context).
#include <deque>
#include <mutex>

#include "network/src/event_loop/swarm_port.hpp"
#include "network/tests/support/fake_swarm.hpp"
#include "p2p/transport/signal.hpp"

namespace network::test {

class ScriptedSwarm final : public event_loop::LoopSwarm {
 public:
  explicit ScriptedSwarm(boost::asio::any_io_executor ex) : ex_(ex), got_(ex) {}
  ~ScriptedSwarm() override { *alive_ = false; }

  // Any thread.
  void push(event_loop::SwarmInput e) {
    boost::asio::post(ex_, [this, alive = alive_, e = std::move(e)]() mutable {
      if (!*alive) return;
      queue_.push_back(std::move(e));
      got_.notify();
    });
  }
  // Any thread: `f(fake)` runs on the loop thread before whatever is posted
  // after it (before the loop itself when posted ahead of it).
  template <typename F>
  void post_to_fake(F f) {
    boost::asio::post(ex_, [this, alive = alive_, f = std::move(f)]() mutable {
      if (*alive) f(fake_);
    });
  }
  // Runs `f(fake)` on the loop thread and waits for it (not from the loop thread).
  template <typename F>
  auto with_fake(F f) {
    std::promise<decltype(f(fake_))> p;
    boost::asio::post(ex_, [&] { p.set_value(f(fake_)); });
    return p.get_future().get();
  }

  boost::asio::awaitable<std::vector<event_loop::SwarmInput>> next_inputs() override {
    auto alive = alive_;
    while (queue_.empty()) {
      co_await got_.wait();
      if (!*alive) co_return std::vector<event_loop::SwarmInput>{};
    }
    std::vector<event_loop::SwarmInput> v;
    v.push_back(std::move(queue_.front()));
    queue_.pop_front();
    co_return v;
  }

  event_loop::Outcome execute(event_loop::Action a) override { return fake_.execute(std::move(a)); }
  p2p::PeerId local_peer() const override { return fake_.local_peer(); }
  std::vector<p2p::Multiaddr> listen_addrs() const override { return fake_.listen_addrs(); }
  std::vector<p2p::Multiaddr> external_addrs() const override { return fake_.external_addrs(); }
  std::vector<event_loop::RoutingEntry> routing_entries() override { return fake_.routing_entries(); }
  std::size_t routing_peer_count() override { return fake_.routing_peer_count(); }

  FakeSwarm fake_;  // the loop thread's; other threads go through with_fake

 private:
  boost::asio::any_io_executor ex_;
  p2p::Signal got_;
  std::deque<event_loop::SwarmInput> queue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace network::test
