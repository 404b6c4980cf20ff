// The TCP transport's choice of source port: a dial to a local peer leaves
// from a fresh port unless asked otherwise, so two local peers dialling each
// other at once cannot cross into one connection with two dialers.
#include <gtest/gtest.h>

#include "p2p/tests/support/stream_traffic.hpp"
#include "p2p/tests/support/swarm_node.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

namespace p2p {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using test::run;

struct Case {
  const char* name;
  std::optional<PortUse> port_use;
  bool from_listening_port;
};

TEST(TcpTransport, SourcePortOfALoopbackDial) {
  const Case cases[] = {
      {"unasked", std::nullopt, false},
      {"reuse asked", PortUse::kReuse, true},
      {"new asked", PortUse::kNew, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto ka = Ed25519KeyPair::generate();
      auto kb = Ed25519KeyPair::generate();
      tcp::TcpTransport a(ex, ka), b(ex, kb);
      auto la = a.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
      auto lb = b.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
      EXPECT_TRUE(la && lb);
      if (!la || !lb) co_return;
      const auto a_port = port_of((*la)->addresses().front(), Proto::kTcp);
      Signal accepted(ex);
      bool in = false;
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        (void)co_await accept(**lb);
        in = true;
        accepted.notify();
      }, asio::detached);
      auto up = co_await a.dial((*lb)->addresses().front(), std::nullopt, DialParams{DialRole::kDialer, c.port_use});
      while (!in) co_await accepted.wait();
      EXPECT_TRUE(up) << (up ? "" : up.error().message);
      if (!up) co_return;
      EXPECT_EQ(port_of(up->local_addr, Proto::kTcp) == a_port, c.from_listening_port) << up->local_addr.to_string();
    });
  }
}

// Two connections over sockets on one thread, streams both ways: each
// stream's bytes arrive intact while the connections' reads share the
// thread's spare receive block.
TEST(TcpTransport, ConcurrentTrafficArrivesIntact) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ka = Ed25519KeyPair::generate();
    auto kb = Ed25519KeyPair::generate();
    tcp::TcpTransport a(ex, ka), b(ex, kb);
    auto lb = b.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    EXPECT_TRUE(lb);
    if (!lb) co_return;
    std::optional<Upgraded> out[2], in[2];
    for (int c = 0; c < 2; ++c) {
      Signal accepted(ex);
      asio::co_spawn(ex, [&, c]() -> asio::awaitable<void> {
        auto inbound = co_await accept(**lb);
        EXPECT_TRUE(inbound && inbound->conn);
        if (inbound && inbound->conn) in[c] = std::move(*inbound->conn);
        accepted.notify();
      }, asio::detached);
      auto up = co_await a.dial((*lb)->addresses().front(), std::nullopt);
      EXPECT_TRUE(up) << (up ? "" : up.error().message);
      if (!up) co_return;
      out[c] = std::move(*up);
      while (!in[c]) co_await accepted.wait();
    }
    std::vector<std::pair<MuxedConnection*, MuxedConnection*>> pairs;
    for (int c = 0; c < 2; ++c) pairs.emplace_back(out[c]->conn.get(), in[c]->conn.get());
    co_await test::exchange_traffic_both_ways(ex, pairs);
    for (int c = 0; c < 2; ++c) {
      out[c]->conn->close();
      in[c]->conn->close();
    }
  });
}

}  // namespace
}  // namespace p2p
