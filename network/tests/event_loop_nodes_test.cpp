// Whole nodes with the event loop, in a network namespace with only
// loopback: two nodes of the node's real composition bootstrapped one to the
// other (direct path, the routing cache written, a warm start from it after
// a restart), and three nodes where two reach each other through the third
// as relay (reduced nodes without Kademlia, mDNS or DCUtR, so that the relay
// is their only way to each other), and relay reservations that fail or are
// lost going onto the loop's retry schedule.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "network/src/event_loop/driver.hpp"
#include "network/src/swarm/node_behaviour.hpp"
#include "network/testing/test_swarm.hpp"
#include "network/tests/netns.hpp"
#include "network/tests/support/log_capture.hpp"

namespace {

namespace el = network::event_loop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Dir {
  fs::path path;
  explicit Dir(const std::string& tag)
      : path(fs::temp_directory_path() / ("vel-nodes-" + tag + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
};

struct Node {
  network::NodeHandle handle;
  std::shared_ptr<std::promise<void>> exited = std::make_shared<std::promise<void>>();
  std::future<void> exit_future = exited->get_future();

  // Drops the handle and waits for the node thread to end.
  bool stop() {
    handle = {};
    return exit_future.wait_for(10s) == std::future_status::ready;
  }
};

// A node with the real composition (build_swarm) unless `stand_in` names the
// reduced one of network/testing.
std::unique_ptr<Node> start(const fs::path& home, std::vector<std::string> bootstrap, el::EventLoopSettings s = {},
                             std::optional<network::testing::TestSwarmOptions> stand_in = std::nullopt, bool relay = false) {
  network::NodeConfig cfg;
  cfg.identity_path = home / "identity.key";
  cfg.listen = {"/ip4/127.0.0.1/tcp/0"};
  cfg.bootstrap = std::move(bootstrap);
  cfg.peer_relay = relay;
  // Loopback addresses are ours to use; none of them is a built-in relay's own.
  s.bootstrap_ips = std::vector<std::string>{};
  auto node = std::make_unique<Node>();
  network::NodeStartOptions opts;
  if (stand_in) {
    opts.build = network::testing::test_swarm_builder(*stand_in);
    opts.run_loop = [s](network::EventLoopInputs in) {
      return el::run_event_loop<network::testing::TestNodeBehaviour>(std::move(in), s);
    };
  } else {
    opts.build = network::build_swarm;
    opts.run_loop = [s](network::EventLoopInputs in) {
      return el::run_event_loop<network::NodeBehaviour>(std::move(in), s);
    };
  }
  opts.on_thread_exit = [p = node->exited] { p->set_value(); };
  auto h = network::start_node(cfg, std::move(opts));
  if (!h) {
    ADD_FAILURE() << "start_node: " << h.error();
    return nullptr;
  }
  node->handle = std::move(*h);
  return node;
}

// The node's status once `pred` holds for it (checked every 50 ms).
template <typename Pred>
std::optional<network::NetworkStatusRecord> status_when(const Node& n, Pred pred, std::chrono::seconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<network::NetworkStatusRecord> last;
  while (std::chrono::steady_clock::now() < end) {
    auto r = network::node_network_status(n.handle.commands);
    if (r) {
      last = *r;
      if (pred(*last)) return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string tcp_listen_addr(const network::NetworkStatusRecord& s) {
  for (const auto& a : s.listen_addrs)
    if (a.find("/tcp/") != std::string::npos && a.find("p2p-circuit") == std::string::npos) return a;
  return {};
}

const network::PeerPathSummary* peer_row(const network::NetworkStatusRecord& s, const std::string& id) {
  for (const auto& p : s.peers)
    if (p.peer_id == id) return &p;
  return nullptr;
}

// Runs `body` on a thread inside a fresh loopback-only namespace (the node
// threads it starts inherit it). Skips without root.
template <typename F>
void in_netns(const char* tag, F body) {
  network::test::Netns ns(tag);
  if (!ns.ok) GTEST_SKIP() << "needs root to make a network namespace";
  ASSERT_TRUE(ns.run("link set lo up") && ns.run("link set lo multicast on") && ns.run("route add 224.0.0.0/4 dev lo"));
  std::thread t([&] {
    if (!ns.enter()) {
      ADD_FAILURE() << "could not enter the namespace";
      return;
    }
    body();
  });
  t.join();
}

TEST(EventLoopNodes, TwoNodesDirectPathRoutingCacheAndWarmStart) {
  in_netns("el2", [] {
    network::test::LogCapture logs("network.event_loop");
    Dir da("a"), db("b");
    auto a = start(da.path, {});
    ASSERT_TRUE(a);
    auto sa = status_when(*a, [](const auto& s) { return !tcp_listen_addr(s).empty(); });
    ASSERT_TRUE(sa);
    const std::string a_id = a->handle.libp2p_peer_id;
    const std::string a_addr = tcp_listen_addr(*sa) + "/p2p/" + a_id;

    auto b = start(db.path, {a_addr});
    ASSERT_TRUE(b);
    auto sb = status_when(*b, [&](const auto& s) {
      auto* row = peer_row(s, a_id);
      return row && row->path == "direct" && row->tcp_direct >= 1;
    });
    ASSERT_TRUE(sb) << "B never saw A on a direct path";
    EXPECT_GE(sb->tier_connect_success.at("direct_tcp_v4"), 1u);

    // The routing cache beside B's identity names A.
    const auto cache = db.path / "routing_cache.json";
    std::string text;
    for (int i = 0; i < 100 && text.find(a_id) == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream f(cache);
      text.assign((std::istreambuf_iterator<char>(f)), {});
    }
    EXPECT_NE(text.find("\"version\": 1"), std::string::npos) << text;
    EXPECT_NE(text.find(a_id), std::string::npos) << text;
    EXPECT_NE(text.find("/ip4/127.0.0.1/tcp/"), std::string::npos) << text;

    // Restarted without bootstrap peers, B warm-starts its routing table from the cache.
    ASSERT_TRUE(b->stop());
    logs.clear();
    b = start(db.path, {});
    ASSERT_TRUE(b);
    // (mDNS may find A first; the warm start is the cache's own line.)
    auto warm = status_when(*b, [&](const auto& s) {
      return s.kad_routing_peers >= 1 && logs.has("R-DHT-6: warm-started routing table from cache contacts=");
    }, 5s);
    ASSERT_TRUE(warm) << "no warm start from the routing cache";
    EXPECT_TRUE(b->stop());
    EXPECT_TRUE(a->stop());
  });
}

TEST(EventLoopNodes, ThreeNodesThroughARelay) {
  in_netns("el3", [] {
    Dir dr("r"), da("a"), db("b");
    auto r = start(dr.path, {}, {}, network::testing::TestSwarmOptions{.kademlia = false, .dcutr = false}, /*relay=*/true);
    ASSERT_TRUE(r);
    auto sr = status_when(*r, [](const auto& s) { return !tcp_listen_addr(s).empty(); });
    ASSERT_TRUE(sr);
    const std::string r_addr = tcp_listen_addr(*sr) + "/p2p/" + r->handle.libp2p_peer_id;

    // A and B know R only as their built-in relay; with neither Kademlia nor
    // DCUtR they have no way to each other but through it.
    el::EventLoopSettings s;
    s.builtin_bootstrap = {r_addr};
    const network::testing::TestSwarmOptions leaf{.kademlia = false, .dcutr = false};
    auto a = start(da.path, {}, s, leaf);
    auto b = start(db.path, {}, s, leaf);
    ASSERT_TRUE(a && b);
    auto reserved = [](const auto& st) {
      for (const auto& x : st.relay_reservations)
        if (x.find("/p2p-circuit") != std::string::npos) return true;
      return false;
    };
    auto sa = status_when(*a, reserved);
    ASSERT_TRUE(sa) << "A holds no relay reservation";
    ASSERT_TRUE(status_when(*b, reserved)) << "B holds no relay reservation";

    const std::string a_id = a->handle.libp2p_peer_id;
    const std::string circuit = r_addr + "/p2p-circuit/p2p/" + a_id;
    auto rx = network::oneshot<network::UnitResult>();
    ASSERT_FALSE(b->handle.commands.send(network::cmd::DialAddress{circuit, std::move(rx.first)}));
    auto dialled = rx.second.wait_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_EQ(dialled.status, network::WaitStatus::kValue);
    ASSERT_TRUE(*dialled.value) << dialled.value->error();
    auto sb = status_when(*b, [&](const auto& st) {
      auto* row = peer_row(st, a_id);
      return row && row->path == "relay" && row->tcp_relay >= 1;
    });
    ASSERT_TRUE(sb) << "B never reached A through the relay";
    EXPECT_GE(sb->tier_connect_success.at("relay"), 1u);
    EXPECT_TRUE(b->stop());
    EXPECT_TRUE(a->stop());
    EXPECT_TRUE(r->stop());
  });
}

// A reservation refused by a node that relays nothing, and one lost when
// its relay goes away, both end on the loop's back-off schedule; the lost
// one is first asked for again at once.
TEST(EventLoopNodes, FailedAndLostRelayReservationsAreRetried) {
  in_netns("el4", [] {
    network::test::LogCapture logs("network.event_loop");
    Dir dr("r"), dn("n"), da("a");
    const network::testing::TestSwarmOptions leaf{.kademlia = false, .dcutr = false};
    auto r = start(dr.path, {}, {}, leaf, /*relay=*/true);
    auto n = start(dn.path, {}, {}, leaf, /*relay=*/false);
    ASSERT_TRUE(r && n);
    auto listen_of = [](const Node& x) {
      auto st = status_when(x, [](const auto& s) { return !tcp_listen_addr(s).empty(); });
      return st ? tcp_listen_addr(*st) + "/p2p/" + x.handle.libp2p_peer_id : std::string();
    };
    const std::string r_addr = listen_of(*r);
    const std::string n_addr = listen_of(*n);
    ASSERT_FALSE(r_addr.empty() || n_addr.empty());

    el::EventLoopSettings s;
    s.builtin_bootstrap = {r_addr, n_addr};
    auto a = start(da.path, {}, s, leaf);
    ASSERT_TRUE(a);
    const std::string r_circuit = r_addr + "/p2p-circuit";
    const std::string n_circuit = n_addr + "/p2p-circuit";
    auto held_at_r = [&](const auto& st) {
      for (const auto& x : st.relay_reservations)
        if (x.rfind(r_circuit, 0) == 0) return true;
      return false;
    };
    auto sa = status_when(*a, held_at_r);
    ASSERT_TRUE(sa) << "A holds no reservation at R";
    for (const auto& x : sa->relay_reservations) EXPECT_EQ(x.find(n_addr), std::string::npos) << x;

    const std::string scheduled = "relay reservation lost — retry scheduled with backoff (F-5) circuit=";
    auto log_line = [&](const std::string& prefix) {
      return status_when(*a, [&](const auto&) { return logs.has(prefix); }, 10s).has_value();
    };
    EXPECT_TRUE(log_line(scheduled + n_circuit + " attempt=1 backoff_ms=1000"));
    EXPECT_TRUE(log_line("relay re-reservation requested (F-5 retry) circuit=" + n_circuit));
    EXPECT_TRUE(log_line(scheduled + n_circuit + " attempt=2 backoff_ms=2000"));
    EXPECT_FALSE(logs.has(scheduled + r_circuit));

    ASSERT_TRUE(r->stop());
    EXPECT_TRUE(log_line("relay reservation expired, requesting renewal address=" + r_circuit));
    EXPECT_TRUE(log_line(scheduled + r_circuit + " attempt=1"));
    auto after = status_when(*a, [&](const auto& st) { return !held_at_r(st); });
    EXPECT_TRUE(after) << "A still lists the reservation of a relay that is gone";
    EXPECT_TRUE(a->stop());
    EXPECT_TRUE(n->stop());
  });
}

}  // namespace
