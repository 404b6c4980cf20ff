#pragma once
// Whole nodes for tests: identities from a seed byte, the node's real swarm
// (build_swarm) pumped by a small driver that keeps every event and answers
// proxy requests (an echo by default), and a runner that puts a test body
// inside a network namespace of its own with only loopback, since a node
// multicasts (mDNS, SSDP) as soon as it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "network/src/swarm/build.hpp"
#include "network/tests/netns.hpp"
#include "p2p/transport/signal.hpp"
#include "protocol/src/sig.hpp"

namespace network::test {

inline IdentityPtr test_identity(std::uint8_t fill) {
  protocol::Ed25519Seed seed;
  seed.fill(fill);
  const std::string text = "{\"peer_id\":\"" + protocol::velthorne_peer_id(protocol::ed25519_public_key(seed)) +
                           "\",\"private_key\":\"" + base::hex_encode(base::BytesView(seed.data(), seed.size())) +
                           "\",\"public_key\":\"\"}";
  auto id = identity_from_text(text);
  EXPECT_TRUE(id) << id.error().message;
  return *id;
}

// A namespace with loopback up, multicast kept on it; nullptr without root.
inline std::unique_ptr<Netns> loopback_namespace(const std::string& tag) {
  auto ns = std::make_unique<Netns>(tag);
  if (!ns->ok) return nullptr;
  if (!ns->run("link set lo up") || !ns->run("link set lo multicast on") || !ns->run("route add 224.0.0.0/4 dev lo"))
    return nullptr;
  return ns;
}

// Runs `body()` on a thread inside a fresh loopback namespace; threads it
// starts are in the namespace too.
template <typename F>
void in_namespace(const std::string& tag, F body) {
  auto ns = loopback_namespace(tag);
  ASSERT_TRUE(ns) << "namespace set-up failed";
  std::thread t([&] {
    ASSERT_TRUE(ns->enter());
    body();
  });
  t.join();
}

// Runs `body(io_context&)` (a coroutine) on a thread inside a fresh loopback
// namespace; fails the test if it has not finished within `limit`.
template <typename F>
void run_in_namespace(const std::string& tag, F body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto ns = loopback_namespace(tag);
  ASSERT_TRUE(ns) << "namespace set-up failed";
  bool done = false;
  std::thread t([&] {
    ASSERT_TRUE(ns->enter());
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
      co_await body(ioc);
      done = true;
      ioc.stop();
    }, boost::asio::detached);
    ioc.run_for(limit);
  });
  t.join();
  ASSERT_TRUE(done) << "test body did not finish";
}

#define NODE_TEST_NEEDS_ROOT()                                                           \
  do {                                                                                   \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run nodes in a network namespace"; \
  } while (0)

// ASSERT for coroutine bodies (gtest's ASSERT_* return void).
#define CO_ASSERT(cond)                       \
  do {                                        \
    if (!(cond)) {                            \
      ADD_FAILURE() << "failed: " #cond;      \
      co_return;                              \
    }                                         \
  } while (0)

// A node's swarm with a driver that records every event in order.
class TestNode {
 public:
  IdentityPtr id;
  BuiltSwarm built;
  std::vector<p2p::swarm::SwarmEvent> seen;
  // Answers each inbound proxy request; the default echoes it.
  std::function<void(TestNode&, const ProxyBehaviour::EventTypes::Request&)> on_proxy_request =
      [](TestNode& n, const ProxyBehaviour::EventTypes::Request& r) {
        auto copy = r.request;
        n.proxy().send_response(r.id, std::move(copy));
      };

  static std::unique_ptr<TestNode> start(boost::asio::io_context& ioc, std::uint8_t seed, SwarmSettings s) {
    auto n = std::unique_ptr<TestNode>(new TestNode(ioc, test_identity(seed)));
    if (s.identify_version.empty()) s.identify_version = "velthorne/0.1.0";
    auto b = build_swarm(ioc.get_executor(), *n->id, std::move(s));
    EXPECT_TRUE(b) << b.error();
    if (!b) return nullptr;
    n->built = std::move(*b);
    boost::asio::co_spawn(ioc, pump(n.get(), n->alive_), boost::asio::detached);
    return n;
  }
  ~TestNode() { *alive_ = false; }

  p2p::swarm::Swarm& swarm() { return *built.swarm; }
  NodeBehaviour& behaviour() { return *built.behaviour; }
  ProxyBehaviour& proxy() { return behaviour().get<"proxy">(); }
  const p2p::PeerId& peer() const { return id->peer_id; }

  template <typename Pred>
  boost::asio::awaitable<p2p::swarm::SwarmEvent> wait_for(Pred pred, std::size_t from = 0) {
    for (std::size_t i = from;; ++i) {
      while (i >= seen.size()) co_await got_.wait();
      if (pred(seen[i])) co_return seen[i];
    }
  }
  // The first event of child N matching `pred` (its own event type).
  template <p2p::swarm::Name N, typename Pred>
  boost::asio::awaitable<typename NodeBehaviour::template ChildType<N>::Event> wait_child(Pred pred) {
    using E = typename NodeBehaviour::template ChildType<N>::Event;
    auto e = co_await wait_for([&](const p2p::swarm::SwarmEvent& ev) {
      const E* c = child_event<N>(ev);
      return c && pred(*c);
    });
    co_return *child_event<N>(e);
  }
  template <p2p::swarm::Name N>
  static const typename NodeBehaviour::template ChildType<N>::Event* child_event(const p2p::swarm::SwarmEvent& e) {
    auto* ne = p2p::swarm::behaviour_event<NodeBehaviour>(e);
    if (!ne) return nullptr;
    auto* from = std::get_if<NodeBehaviour::child_index<N>>(ne);
    return from ? &from->event : nullptr;
  }
  // The first address the node reports listening on that contains `part`.
  boost::asio::awaitable<p2p::Multiaddr> listen_addr(std::string_view part) {
    auto e = co_await wait_for([&](const p2p::swarm::SwarmEvent& ev) {
      auto* l = std::get_if<p2p::swarm::event::NewListenAddr>(&ev);
      return l && l->addr.to_string().find(part) != std::string::npos;
    });
    co_return std::get<p2p::swarm::event::NewListenAddr>(e).addr;
  }

 private:
  TestNode(boost::asio::io_context& ioc, IdentityPtr i) : id(std::move(i)), got_(ioc.get_executor()) {}
  static boost::asio::awaitable<void> pump(TestNode* n, std::shared_ptr<bool> alive) {
    for (;;) {
      auto e = co_await n->built.swarm->next_event();
      if (!*alive) co_return;
      if (auto* r = child_event<"proxy">(e)) {
        if (auto* req = std::get_if<ProxyBehaviour::EventTypes::Request>(r)) n->on_proxy_request(*n, *req);
      }
      n->seen.push_back(std::move(e));
      n->got_.notify();
    }
  }
  p2p::Signal got_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Sleeps on the current executor.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace network::test
