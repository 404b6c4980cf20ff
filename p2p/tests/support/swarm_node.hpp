#pragma once
// Test support for swarms over real sockets: a runner for coroutine test
// bodies with a hang guard, and a node whose event loop runs all the time, as
// in a real node, keeping every event so a test can wait on them in order.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "p2p/swarm/composed.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

namespace p2p::test {

// Runs `body` (taking the io_context& or its executor) on a fresh io_context;
// a hung body fails the test after `limit` instead of blocking CI.
template <typename F>
void run(F body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context ioc;
  bool done = false;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    if constexpr (std::is_invocable_v<F&, boost::asio::io_context&>) {
      co_await body(ioc);
    } else {
      co_await body(ioc.get_executor());
    }
    done = true;
    ioc.stop();
  }, boost::asio::detached);
  ioc.run_for(limit);
  ASSERT_TRUE(done) << "test body did not finish";
}

template <typename T>
bool is(const swarm::SwarmEvent& e) { return std::holds_alternative<T>(e); }

// The event of type T a child behaviour reported, if `e` is one (from the
// child called `name` only, when given).
template <typename T>
const T* child_event(const swarm::SwarmEvent& e, std::string_view name = {}) {
  auto* ce = swarm::behaviour_event<swarm::ComposedBehaviour>(e);
  if (!ce || (!name.empty() && ce->name != name)) return nullptr;
  return ce->as<T>();
}

// Children for a ComposedBehaviour; null ones are left out.
template <typename... B>
std::vector<std::unique_ptr<swarm::Behaviour>> behaviours(std::unique_ptr<B>... b) {
  std::vector<std::unique_ptr<swarm::Behaviour>> v;
  auto add = [&v](auto p) {
    if (p) v.push_back(std::move(p));
  };
  (add(std::move(b)), ...);
  return v;
}

template <typename... T>
std::vector<std::unique_ptr<Transport>> transports(std::unique_ptr<T>... t) {
  std::vector<std::unique_ptr<Transport>> v;
  (v.push_back(std::move(t)), ...);
  return v;
}

// A node with a fresh identity. Derived nodes build their behaviours and call
// start() (or start_tcp()) in their constructor.
class SwarmNode {
 public:
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  PeerId id = PeerId::from_public_key(key.public_key());
  std::unique_ptr<swarm::Swarm> swarm;
  std::vector<swarm::SwarmEvent> seen;  // every event, in order
  std::unique_ptr<Signal> got;          // notified after each event
  // The node's own reaction to an event, run before it is kept (e.g. feeding
  // identify results into Kademlia).
  std::function<void(const swarm::SwarmEvent&)> on_event;

  explicit SwarmNode(boost::asio::any_io_executor ex) : got(std::make_unique<Signal>(ex)), ex_(ex) {}
  SwarmNode(const SwarmNode&) = delete;
  SwarmNode& operator=(const SwarmNode&) = delete;
  ~SwarmNode() { *alive_ = false; }

  void start(std::vector<std::unique_ptr<Transport>> t, std::vector<std::unique_ptr<swarm::Behaviour>> b,
             swarm::Settings s = {}) {
    swarm = std::make_unique<swarm::Swarm>(ex_, id, std::move(t),
                                           std::make_unique<swarm::ComposedBehaviour>(std::move(b)), s);
    boost::asio::co_spawn(ex_, pump(this, alive_), boost::asio::detached);
  }
  // TCP as the only transport.
  void start_tcp(std::vector<std::unique_ptr<swarm::Behaviour>> b, tcp::Settings ts = {}, swarm::Settings s = {}) {
    start(transports(std::make_unique<tcp::TcpTransport>(ex_, key, ts)), std::move(b), s);
  }

  // The first event satisfying `pred`, counting every event seen so far.
  template <typename Pred>
  boost::asio::awaitable<swarm::SwarmEvent> wait_for(Pred pred) {
    for (std::size_t i = 0;; ++i) {
      while (i >= seen.size()) co_await got->wait();
      if (pred(seen[i])) co_return seen[i];
    }
  }
  // The first event of type T from a child behaviour satisfying `pred`.
  template <typename T, typename Pred>
  boost::asio::awaitable<T> wait_child(Pred pred) {
    auto e = co_await wait_for([&pred](const swarm::SwarmEvent& e) {
      auto* v = child_event<T>(e);
      return v && pred(*v);
    });
    co_return *child_event<T>(e);
  }
  // Listens on `addr` and returns the first address the swarm reports.
  boost::asio::awaitable<Multiaddr> listen(std::string_view addr = "/ip4/127.0.0.1/tcp/0") {
    EXPECT_TRUE(swarm->listen(*Multiaddr::parse(std::string(addr))));
    auto e = co_await wait_for(is<swarm::event::NewListenAddr>);
    co_return std::get<swarm::event::NewListenAddr>(e).addr;
  }

 private:
  static boost::asio::awaitable<void> pump(SwarmNode* n, std::shared_ptr<bool> alive) {
    for (;;) {
      auto e = co_await n->swarm->next_event();
      if (!*alive) co_return;
      if (n->on_event) n->on_event(e);
      n->seen.push_back(std::move(e));
      n->got->notify();
    }
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace p2p::test
