// mDNS between two network namespaces this test creates (a veth pair,
// multicast on, addresses of the test's own). Each node runs on a thread
// that entered its namespace, so its sockets, interface list and netlink
// watcher belong there. Skipped with a message where namespaces cannot be made.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "p2p/mdns/behaviour.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

namespace p2p::mdns {
namespace VELTHORNE_UNITY_ID {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// True only when the command exits with 0. Its output is discarded, so a machine without the
// needed rights shows just the skip message.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Namespaces {
  // The process id in the names keeps test runs at the same time apart. Interface names stay short
  // because Linux allows only 15 characters.
  std::string a, b, va, vb;
  bool ok = false;
  Namespaces() {
    auto pid = std::to_string(getpid());
    a = "vel-mdns-a-" + pid;
    b = "vel-mdns-b-" + pid;
    va = "vma" + pid;
    vb = "vmb" + pid;
    // The chain stops at the first failure and leaves ok false. Both namespaces must exist before
    // the link, whose two ends are created directly inside them.
    ok = sh("ip netns add " + a) && sh("ip netns add " + b) &&
         sh("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) &&
         sh("ip -n " + a + " addr add 10.231.0.1/24 dev " + va) && sh("ip -n " + b + " addr add 10.231.0.2/24 dev " + vb) &&
         sh("ip -n " + a + " link set " + va + " up multicast on") &&
         sh("ip -n " + b + " link set " + vb + " up multicast on") && sh("ip -n " + a + " link set lo up") &&
         sh("ip -n " + b + " link set lo up");
  }
  // Also runs after a setup that failed halfway; deleting a namespace that was never made just
  // fails quietly. Removing a namespace takes its veth end with it.
  ~Namespaces() {
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }
};

// Runs one node inside namespace `ns` until it discovers `want` or the run ends.
struct NodeRun {
  // Made with the object and not in run(), because the other node needs this id as its `want`
  // before either thread starts.
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  PeerId id = PeerId::from_public_key(key.public_key());
  std::atomic<bool> found{false};
  std::string error;
  std::vector<std::string> addrs;

  void run(const std::string& ns, const std::string& ip, const PeerId& want, std::atomic<bool>& stop) {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter namespace";
      return;
    }
    // The thread stays in the namespace without the descriptor. setns() moved only this thread,
    // and the sockets opened from here on belong to that namespace.
    close(fd);
    asio::io_context io;
    auto ex = io.get_executor();
    std::vector<std::unique_ptr<Transport>> t;
    t.push_back(std::make_unique<tcp::TcpTransport>(ex, key));
    auto m = Behaviour::make(ex, id);
    if (!m) {
      error = m.error().message;
      return;
    }
    swarm::Swarm sw(ex, id, std::move(t), std::move(*m));
    // Port 0 lets the kernel choose, which is why the final check compares only the address up to
    // the port.
    if (!sw.listen(*Multiaddr::parse("/ip4/" + ip + "/tcp/0"))) {
      error = "listen failed";
      return;
    }
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // Keeps going after the discovery, since the other node may still need this one to answer
      // its queries.
      for (;;) {
        auto e = co_await sw.next_event();
        if (auto* me = swarm::behaviour_event<Behaviour>(e))
          if (auto* d = std::get_if<event::Discovered>(me); d && d->peer == want) {
            for (auto& a : d->addrs) addrs.push_back(a.to_string());
            found = true;
          }
      }
    }, asio::detached);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!stop && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
  }
};

TEST(MdnsNetns, TwoNodesInNamespacesFindEachOther) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; mDNS namespace test skipped";
  Namespaces ns;
  if (!ns.ok) GTEST_SKIP() << "cannot create network namespaces here; mDNS namespace test skipped";
  NodeRun a, b;
  std::atomic<bool> stop{false};
  std::thread ta([&] { a.run(ns.a, "10.231.0.1", b.id, stop); });
  std::thread tb([&] { b.run(ns.b, "10.231.0.2", a.id, stop); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(a.found && b.found) && std::chrono::steady_clock::now() < deadline && a.error.empty() && b.error.empty())
    std::this_thread::sleep_for(50ms);
  // Set before the joins; otherwise each thread would go on until its own 30 s deadline.
  stop = true;
  ta.join();
  tb.join();
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(b.error, "");
  EXPECT_TRUE(a.found);
  EXPECT_TRUE(b.found);
  ASSERT_FALSE(a.addrs.empty());
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a.addrs[0].rfind("/ip4/10.231.0.2/tcp/", 0), 0u) << a.addrs[0];
}

}  // namespace
}  // namespace p2p::mdns
