// The TCP transport's choice of source port: a dial to a local peer leaves
// from a fresh port unless asked otherwise, so two local peers dialling each
// other at once cannot cross into one connection with two dialers.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace p2p
