// The upnp behaviour in a swarm listening on 127.0.0.1, with a stand-in
// gateway: its blocking calls run off the io_context thread, a listen port
// becomes an external address, and shutdown removes the mapping before it
// reports done.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "p2p/swarm/swarm.hpp"
#include "p2p/tests/support/swarm_node.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"
#include "p2p/upnp/behaviour.hpp"

namespace p2p::upnp {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Shared record of gateway calls, filled from whatever thread the gateway is called on and read by
// the test at the end. Both vectors grow in the same locked step, so entry i of threads is the
// thread that made call i of log.
struct Calls {
  std::mutex mu;
  std::vector<std::string> log;  // "search", "add TCP 4001", "delete TCP 4001"
  std::vector<std::thread::id> threads;
  void note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
    threads.push_back(std::this_thread::get_id());
  }
};

class FakeGateway : public Gateway {
 public:
  // found picks the scenario: true lets search() succeed, false makes it return the error that the
  // second test expects to see again in an event.
  FakeGateway(std::shared_ptr<Calls> calls, bool found) : calls_(std::move(calls)), found_(found) {}
  base::Result<GatewayInfo, base::Error> search() override {
    calls_->note("search");
    if (!found_) return base::err_text("no UPnP device answered the search");
    // The first address is expected back as the client of the mapping, the second as the host of
    // the external address. They differ so that a mix-up of the two fails the checks.
    return GatewayInfo{"127.0.0.1", "11.0.0.101"};
  }
  base::Status<base::Error> add_mapping(Protocol p, std::uint16_t ext, const std::string& client, std::uint16_t in,
                                        std::chrono::seconds, const std::string&) override {
    calls_->note(std::string("add ") + to_string(p) + " " + std::to_string(ext) + " " + client + ":" +
                 std::to_string(in));
    return {};
  }
  base::Status<base::Error> delete_mapping(Protocol p, std::uint16_t ext) override {
    calls_->note(std::string("delete ") + to_string(p) + " " + std::to_string(ext));
    return {};
  }

 private:
  std::shared_ptr<Calls> calls_;
  bool found_;
};

struct Node : test::SwarmNode {
  Behaviour* upnp = nullptr;

  Node(asio::any_io_executor ex, std::unique_ptr<Gateway> g) : SwarmNode(ex) {
    auto b = std::make_unique<Behaviour>(Settings{}, std::move(g));
    // Taken before the move below, which leaves b null. The pointer does not own the behaviour and
    // must not be used after the node is gone.
    upnp = b.get();
    start_tcp(test::behaviours(std::move(b)));
  }
  // The next upnp event from index `i` on.
  asio::awaitable<Event> next_upnp(std::size_t& i) {
    // i stays on the event that was found, so a caller must step past it before asking again or it
    // gets the same event back.
    for (;; ++i) {
      while (i >= seen.size()) co_await got->wait();
      if (auto* e = test::child_event<Event>(seen[i], "upnp")) co_return *e;
    }
  }
};

using test::run;

TEST(UpnpIo, MapsListenPortOffThreadAndRemovesItOnShutdown) {
  auto calls = std::make_shared<Calls>();
  std::uint16_t port = 0;
  bool done_called = false;
  run([&](asio::io_context& ioc) -> asio::awaitable<void> {
    auto node = std::make_unique<Node>(ioc.get_executor(), std::make_unique<FakeGateway>(calls, true));
    // Port 0 lets the system choose a free port, so the expected number is read from the event.
    EXPECT_TRUE(node->swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    std::size_t i = 0;
    auto e = co_await node->next_upnp(i);
    auto* added = std::get_if<event::NewExternalAddr>(&e);
    EXPECT_TRUE(added);
    // An ASSERT macro would expand to a plain return, which a coroutine may not contain; hence
    // EXPECT followed by co_return.
    if (!added) co_return;
    port = *port_of(added->addr, Proto::kTcp);
    EXPECT_EQ(added->addr, make_tcp_multiaddr("11.0.0.101", port));
    EXPECT_EQ(port_of(added->listen_addr, Proto::kTcp), port);

    auto sig = std::make_shared<Signal>(ioc.get_executor());
    // The callback holds its own reference to sig. The flag is tested before waiting, so a
    // callback that has already run does not leave the loop stuck.
    node->upnp->shutdown([&, sig] {
      done_called = true;
      sig->notify();
    });
    while (!done_called) co_await sig->wait();
    ++i;
    e = co_await node->next_upnp(i);
    EXPECT_EQ(std::get<event::ExpiredExternalAddr>(e).addr, added->addr);
    node.reset();
  });
  ASSERT_TRUE(done_called);
  std::lock_guard lock(calls->mu);
  // Exactly three entries also rules out a repeated search or a second mapping.
  ASSERT_EQ(calls->log.size(), 3u);
  EXPECT_EQ(calls->log[0], "search");
  EXPECT_EQ(calls->log[1], "add TCP " + std::to_string(port) + " 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(calls->log[2], "delete TCP " + std::to_string(port));
  for (auto id : calls->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(UpnpIo, NoGatewayIsReported) {
  auto calls = std::make_shared<Calls>();
  run([&](asio::io_context& ioc) -> asio::awaitable<void> {
    // Nothing listens here: the search has to start without a listen address, and its failure has
    // to surface as an event.
    auto node = std::make_unique<Node>(ioc.get_executor(), std::make_unique<FakeGateway>(calls, false));
    std::size_t i = 0;
    auto e = co_await node->next_upnp(i);
    EXPECT_EQ(std::get<event::GatewayNotFound>(e).reason, "no UPnP device answered the search");
    EXPECT_EQ(node->upnp->state(), UpnpCore::State::kNoGateway);
    node.reset();
  });
}

}  // namespace
}  // namespace p2p::upnp
