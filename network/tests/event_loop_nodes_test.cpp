// Whole nodes with the event loop, in a network namespace with only
// loopback: two nodes of the node's real composition bootstrapped one to the
// other (direct path, the routing cache written, a warm start from it after
// a restart), and three nodes where two reach each other through the third
// as relay (reduced nodes without Kademlia, mDNS or DCUtR, so that the relay
// is their only way to each other, given as built-in relays or as the
// operator's bootstrap peer), and relay reservations that fail or are lost
// going onto the loop's retry schedule; and a node attacked by a peer that
// sends what no honest node would.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/secret.hpp"
#include "network/src/event_loop/driver.hpp"
#include "network/src/event_loop/records.hpp"
#include "network/src/handle/handle.hpp"
#include "network/src/swarm/node_behaviour.hpp"
#include "network/src/swarm/protocols.hpp"
#include "network/testing/test_swarm.hpp"
#include "network/tests/netns.hpp"
#include "network/tests/support/log_capture.hpp"
#include "p2p/kad/codec.hpp"
#include "p2p/transport/stream.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

namespace VELTHORNE_UNITY_ID {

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

// A record of the node's own for `model`, as the provider fills it in
// before the node signs it.
protocol::PeerRecord own_record(const Node& n, const std::string& model) {
  protocol::PeerRecord r;
  r.peer_id = n.handle.velthorne_peer_id;
  r.model_id = model;
  r.host = "127.0.0.1";
  r.port = 4001;
  r.updated_unix_ms = el::now_unix_ms();
  return r;
}

bool lists(const network::NetworkStatusRecord& s, const std::string& model) {
  return std::find(s.known_models.begin(), s.known_models.end(), model) != s.known_models.end();
}

TEST(EventLoopNodes, AnnouncedModelsReachAPeerThroughTheDhtAndGossipAndAWithdrawalRemovesThem) {
  in_netns("el-ann", [] {
    network::test::LogCapture logs("network.event_loop");
    Dir da("a"), db("b");
    el::EventLoopSettings s;
    s.kad_server_at_start = true;  // two nodes on loopback: nobody could confirm reachability
    auto a = start(da.path, {}, s);
    ASSERT_TRUE(a);
    auto sa = status_when(*a, [](const auto& st) { return !tcp_listen_addr(st).empty(); });
    ASSERT_TRUE(sa);
    const std::string a_id = a->handle.libp2p_peer_id;

    // Announced while A is alone: the advert reached nobody; B learns it from
    // the DHT or from the advert A sends again when B joins the topic.
    ASSERT_TRUE(network::node_announce(a->handle, own_record(*a, "dht-only")));

    auto b = start(db.path, {tcp_listen_addr(*sa) + "/p2p/" + a_id}, s);
    ASSERT_TRUE(b);
    ASSERT_TRUE(status_when(*b, [&](const auto& st) { return peer_row(st, a_id) != nullptr; })) << "B never reached A";

    network::CandidatesResult found = base::err(std::string("not tried"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      found = network::node_discover_providers(b->handle, "dht-only");
      if (found && !found->empty()) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).libp2p_peer_id, a_id);
    EXPECT_EQ(found->at(0).model_id, "dht-only");
    EXPECT_TRUE(logs.has("provider record not local; fetching via get_record provider_pid=" + a_id) ||
                logs.has("provider_pex: learned new provider via gossip model_id=dht-only"));

    // Announced with B connected: the advert reaches B's cache (announced
    // again until it does, as a provider re-announces: the first publish
    // may go out before A has heard B's subscription).
    std::optional<network::NetworkStatusRecord> seen;
    for (int i = 0; i < 15 && !seen; ++i) {
      ASSERT_TRUE(network::node_announce(a->handle, own_record(*a, "m")));
      seen = status_when(*b, [](const auto& st) { return lists(st, "m"); }, 1s);
    }
    ASSERT_TRUE(seen) << "B never learned m by gossip";
    EXPECT_TRUE(logs.has("provider_pex: learned new provider via gossip model_id=m"));

    ASSERT_TRUE(network::node_withdraw_model(a->handle, "m"));
    auto gone = status_when(*b, [](const auto& st) { return !lists(st, "m"); }, 10s);
    ASSERT_TRUE(gone) << "B still lists m after the withdrawal";
    EXPECT_TRUE(lists(*gone, "dht-only"));
    EXPECT_TRUE(logs.has("evicted model via MODEL_WITHDRAWN gossip pid=" + a_id + " model=m"));

    // A departure of A's, signed by A but an hour old (a recording played
    // back): B keeps what it knows of A.
    const std::string stale = el::peer_departed_body(a_id, el::now_unix_ms() / 1000 - 3600);
    const std::string stale_line = "ignored stale PEER_DEPARTED (replay?) departed_pid=" + a_id;
    for (int i = 0; i < 20 && !logs.has(stale_line); ++i) {
      auto [tx, rx] = network::oneshot<network::UnitResult>();
      ASSERT_FALSE(a->handle.commands.send(network::SwarmCommand{network::cmd::Publish{stale, std::move(tx)}}));
      (void)rx.wait();
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(logs.has(stale_line));
    auto kept = network::node_network_status(b->handle.commands);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(lists(*kept, "dht-only"));

    EXPECT_TRUE(b->stop());
    EXPECT_TRUE(a->stop());
  });
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(EventLoopNodes, ProxyForwardReachesTheProviderAndAProviderThatNeverAnswersTimesOut) {
  in_netns("el-proxy", [] {
    Dir da("a"), db("b");
    auto a = start(da.path, {});
    ASSERT_TRUE(a);
    auto sa = status_when(*a, [](const auto& st) { return !tcp_listen_addr(st).empty(); });
    ASSERT_TRUE(sa);
    const std::string a_id = a->handle.libp2p_peer_id;
    auto b = start(db.path, {tcp_listen_addr(*sa) + "/p2p/" + a_id});
    ASSERT_TRUE(b);
    ASSERT_TRUE(status_when(*b, [&](const auto& st) { return peer_row(st, a_id) != nullptr; }));

    // A's provider: answers what it pops with the bytes reversed, and
    // never answers requests starting with 'S'.
    std::atomic<bool> stop{false};
    std::atomic<int> popped{0};
    std::string seen_from;
    std::thread provider([&] {
      while (!stop) {
        auto r = a->handle.proxy_queue->pop();
        if (!r) continue;
        ++popped;
        seen_from = r->peer_id;
        if (!r->payload.empty() && r->payload[0] == 'S') continue;
        base::Bytes out(r->payload.rbegin(), r->payload.rend());
        (void)network::node_proxy_respond(a->handle, r->request_id, std::move(out));
      }
    });

    const base::Bytes big(1 << 20, 0x5A);
    auto r = network::node_proxy_forward_timeout(b->handle.commands, a_id, base::Bytes{'a', 'b', 'c'}, 10s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (base::Bytes{'c', 'b', 'a'}));
    EXPECT_EQ(seen_from, b->handle.libp2p_peer_id);  // the authenticated sender
    auto rb = network::node_proxy_forward_timeout(b->handle.commands, a_id, big, 10s);
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(rb->size(), big.size());

    // Unanswered: the caller stops at its deadline; no thread is left behind.
    const auto threads = thread_count();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
      auto s = network::node_proxy_forward_timeout(b->handle.commands, a_id, base::Bytes{'S'}, 500ms);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), "proxy_forward timed out after 500ms");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    EXPECT_EQ(thread_count(), threads);
    // The node still serves after them.
    auto again = network::node_proxy_forward_timeout(b->handle.commands, a_id, base::Bytes{'x', 'y'}, 10s);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (base::Bytes{'y', 'x'}));

    stop = true;
    provider.join();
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

// The operator's own relay, given only as their bootstrap peer: A reserves
// on it, B's forward to A (never connected) goes over a circuit through it,
// and each node's own link to it stays a direct one.
TEST(EventLoopNodes, TheBootstrapPeerIsTheUsersRelay) {
  in_netns("el5", [] {
    Dir dr("r"), da("a"), db("b");
    const network::testing::TestSwarmOptions leaf{.kademlia = false, .dcutr = false};
    auto r = start(dr.path, {}, {}, leaf, /*relay=*/true);
    ASSERT_TRUE(r);
    auto sr = status_when(*r, [](const auto& s) { return !tcp_listen_addr(s).empty(); });
    ASSERT_TRUE(sr);
    const std::string r_id = r->handle.libp2p_peer_id;
    const std::string r_addr = tcp_listen_addr(*sr) + "/p2p/" + r_id;

    auto a = start(da.path, {r_addr}, {}, leaf);
    auto b = start(db.path, {r_addr}, {}, leaf);
    ASSERT_TRUE(a && b);
    const std::string a_id = a->handle.libp2p_peer_id;
    auto sa = status_when(*a, [&](const auto& st) {
      for (const auto& x : st.relay_reservations)
        if (x.find("/p2p/" + r_id + "/p2p-circuit") != std::string::npos) return true;
      return false;
    });
    ASSERT_TRUE(sa) << "A holds no reservation on its bootstrap relay";
    auto sb = status_when(*b, [&](const auto& st) {
      auto* row = peer_row(st, r_id);
      return row && row->tcp_direct >= 1;
    });
    ASSERT_TRUE(sb) << "B is not connected to R";
    EXPECT_EQ(peer_row(*sb, r_id)->path, "direct");
    EXPECT_EQ(peer_row(*sb, r_id)->tcp_relay, 0u);
    EXPECT_EQ(peer_row(*sb, a_id), nullptr);

    std::atomic<bool> stop{false};
    std::thread provider([&] {
      while (!stop) {
        auto q = a->handle.proxy_queue->pop();
        if (!q) continue;
        base::Bytes out(q->payload.rbegin(), q->payload.rend());
        (void)network::node_proxy_respond(a->handle, q->request_id, std::move(out));
      }
    });
    auto got = network::node_proxy_forward_timeout(b->handle.commands, a_id, base::Bytes{'h', 'i'}, 10s);
    stop = true;
    provider.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (base::Bytes{'i', 'h'}));
    auto via = status_when(*b, [&](const auto& st) { return peer_row(st, a_id) != nullptr; });
    ASSERT_TRUE(via);
    EXPECT_EQ(peer_row(*via, a_id)->path, "relay");
    EXPECT_GE(peer_row(*via, a_id)->tcp_relay, 1u);
    EXPECT_EQ(peer_row(*via, r_id)->path, "direct");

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


// ------------------------------------------------------------ hostile peer

namespace asio = boost::asio;
namespace sw = p2p::swarm;

// The peer that attacks a node: its own swarm on 127.0.0.1 (TCP, identify,
// gossipsub signing with its own key, and a registry that answers what the
// test puts in `registry_answer`), on a thread of its own. Kademlia and
// tensor messages it writes by hand on raw streams, so that it can send what
// no well-behaved stack would.
using HostileBehaviour =
    sw::Composed<sw::Child<"identify", p2p::identify::Behaviour>, sw::Child<"registry", network::RegistryBehaviour>,
                 sw::Child<"gossipsub", p2p::gossipsub::Behaviour>>;

struct Hostile {
  asio::io_context ioc;
  network::IdentityPtr id;
  std::unique_ptr<sw::Swarm> swarm;
  HostileBehaviour* b = nullptr;
  std::vector<protocol::PeerRecord> registry_answer;  // io thread
  std::promise<std::string> listen_promise;
  std::thread thread;

  explicit Hostile(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    id = network::identity_from_seed(seed);
    auto gossip = p2p::gossipsub::Behaviour::make(id->keypair.clone(), network::node_gossipsub_settings());
    (*gossip)->subscribe(std::string(network::swarm::kEventsTopic));
    auto root = std::make_unique<HostileBehaviour>(
        std::make_unique<p2p::identify::Behaviour>(id->keypair.public_key(), network::node_identify_settings("velthorne/0.1.0")),
        std::make_unique<network::RegistryBehaviour>(
            "registry", network::registry::RegistryCodec{},
            p2p::reqresp::Settings{{{std::string(network::swarm::kRegistryProtocol), p2p::reqresp::ProtocolSupport::kFull}},
                                   10s, 100}),
        std::move(*gossip));
    b = root.get();
    std::vector<std::unique_ptr<p2p::Transport>> t;
    t.push_back(std::make_unique<p2p::tcp::TcpTransport>(ioc.get_executor(), id->keypair));
    swarm = std::make_unique<sw::Swarm>(ioc.get_executor(), id->peer_id, std::move(t), std::move(root));
    (void)swarm->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    asio::co_spawn(ioc, pump(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Hostile() {
    ioc.stop();
    thread.join();
  }
  asio::awaitable<void> pump() {
    bool listening = false;
    for (;;) {
      auto e = co_await swarm->next_event();
      if (auto* l = std::get_if<sw::event::NewListenAddr>(&e); l && !listening) {
        listening = true;
        auto a = l->addr;
        a.push_p2p(id->peer_id);
        listen_promise.set_value(a.to_string());
      }
      if (auto* ev = sw::behaviour_event<HostileBehaviour>(e)) {
        if (auto* f = std::get_if<HostileBehaviour::child_index<"registry">>(ev)) {
          if (auto* rq = std::get_if<network::RegistryBehaviour::EventTypes::Request>(&f->event))
            b->get<"registry">().send_response(rq->id, network::registry::RegistryReply{registry_answer});
        }
      }
    }
  }
  // Runs `f` (a coroutine) on the peer's thread and waits for its result.
  template <typename F>
  auto run(F f) {
    using T = typename decltype(f())::value_type;
    std::promise<T> p;
    auto done = p.get_future();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await f();
            p.set_value();
          } else {
            p.set_value(co_await f());
          }
        },
        asio::detached);
    return done.get();
  }
  void set_registry_answer(std::vector<protocol::PeerRecord> r) {
    run([&]() -> asio::awaitable<void> {
      registry_answer = std::move(r);
      co_return;
    });
  }
  // Bytes written on a fresh stream of `protocol` to `to`, our side closed,
  // then everything the node answers until it closes: the answer, or the
  // stream's error (a reset).
  base::Result<base::Bytes, std::string> exchange(const p2p::PeerId& to, std::string protocol, base::Bytes out,
                                                  std::size_t limit = 1 << 20) {
    return run([&]() -> asio::awaitable<base::Result<base::Bytes, std::string>> {
      std::vector<std::string> protocols{protocol};
      auto s = co_await swarm->open_stream(to, std::move(protocols));
      if (!s) co_return base::err("open: " + s.error().to_string());
      auto stream = *s;
      auto guard = p2p::reset_after(ioc.get_executor(), stream, 5s);
      auto w = co_await stream->write(out);
      if (!w) co_return base::err(std::string("write: ") + p2p::to_string(w.error()));
      stream->close_write();
      auto back = co_await p2p::read_to_end(*stream, limit);
      guard->cancel();
      if (!back) co_return base::err(std::string(p2p::to_string(back.error())));
      co_return std::move(*back);
    });
  }
  // One Kademlia request; the node's answer, or none when it ended the
  // stream without one (Kademlia keeps its streams open for more requests,
  // so one answer is read, not the stream to its end).
  std::optional<p2p::kad::Message> kad(const p2p::PeerId& to, const p2p::kad::Message& m) {
    return run([&]() -> asio::awaitable<std::optional<p2p::kad::Message>> {
      std::vector<std::string> protocols{std::string(network::swarm::kKadProtocol)};
      auto s = co_await swarm->open_stream(to, std::move(protocols));
      if (!s) co_return std::nullopt;
      auto stream = *s;
      auto guard = p2p::reset_after(ioc.get_executor(), stream, 5s);
      auto w = co_await stream->write(p2p::kad::encode_prefixed(m));
      if (!w) co_return std::nullopt;
      p2p::kad::FrameReader fr(1 << 20);
      std::array<std::uint8_t, 4096> buf;
      for (;;) {
        auto n = co_await stream->read_some(buf);
        if (!n || *n == 0 || !fr.feed(base::BytesView(buf.data(), *n))) break;
        if (auto body = fr.next()) {
          guard->cancel();
          stream->reset();
          auto msg = p2p::kad::decode(*body);
          if (!msg) co_return std::nullopt;
          co_return std::optional(std::move(*msg));
        }
      }
      guard->cancel();
      co_return std::nullopt;
    });
  }
  // Gossips `body` until the node has logged `line` (the first publishes can
  // go out before the node's subscription reached us).
  bool gossip_until(const std::string& body, const network::test::LogCapture& logs, const std::string& line) {
    for (int i = 0; i < 40 && !logs.has(line); ++i) {
      run([&]() -> asio::awaitable<void> {
        (void)b->get<"gossipsub">().publish(std::string(network::swarm::kEventsTopic), base::to_bytes(body));
        co_return;
      });
      std::this_thread::sleep_for(250ms);
    }
    return logs.has(line);
  }
};

base::Bytes frame(base::BytesView body, std::uint32_t len) {
  base::Bytes f{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

protocol::PeerRecord signed_by(const network::NodeIdentity& id, const std::string& model, std::uint64_t ms) {
  protocol::PeerRecord r;
  r.peer_id = id.velthorne_peer_id;
  r.model_id = model;
  r.host = "127.0.0.1";
  r.port = 4001;
  r.updated_unix_ms = ms;
  auto seed = id.seed_array();
  auto s = protocol::sign_peer_record(std::move(r), seed);
  base::secure_zero(seed.data(), seed.size());
  return *s;
}

p2p::kad::Message kad_put(base::Bytes key, base::Bytes value) {
  p2p::kad::Message m;
  m.type = p2p::kad::MessageType::kPutValue;
  m.key = key;
  m.record = p2p::kad::Record{std::move(key), std::move(value), {}};
  return m;
}
p2p::kad::Message kad_ask(p2p::kad::MessageType t, base::Bytes key) {
  p2p::kad::Message m;
  m.type = t;
  m.key = std::move(key);
  return m;
}

// A node attacked over real sockets by a peer that means harm: every
// hostile input is refused, and after each the node still answers a
// status, a DHT read and a proxy exchange.
TEST(EventLoopNodes, AHostilePeerIsRefusedAndTheNodeKeepsServing) {
  in_netns("el-hostile", [] {
    network::test::LogCapture logs("network.event_loop");
    network::test::LogCapture rr_logs("velthorne_network::reqresp");
    Hostile h(0x66);
    auto hf = h.listen_promise.get_future();
    ASSERT_EQ(hf.wait_for(10s), std::future_status::ready);
    const auto hostile_addr = hf.get();
    const std::string h_id = h.id->peer_id.to_string();

    Dir dv("v");
    el::EventLoopSettings s;
    s.kad_server_at_start = true;  // it answers DHT requests from the start
    auto v = start(dv.path, {hostile_addr}, s);  // the attacker is its bootstrap peer: its registry
    ASSERT_TRUE(v);
    ASSERT_TRUE(status_when(*v, [&](const auto& st) { return peer_row(st, h_id) != nullptr; })) << "never connected";
    const auto v_pid = *p2p::PeerId::parse(v->handle.libp2p_peer_id);

    // The node's provider answers with the bytes reversed.
    std::atomic<bool> stop{false};
    std::jthread provider([&, q = v->handle.proxy_queue, tx = v->handle.commands] {
      while (!stop) {
        auto r = q->pop();
        if (!r) continue;
        (void)tx.send(network::SwarmCommand{
            network::cmd::ProxyRespond{r->request_id, base::Bytes(r->payload.rbegin(), r->payload.rend())}});
      }
    });
    struct Stop {
      std::atomic<bool>& flag;
      ~Stop() { flag = true; }
    } stop_provider{stop};

    // Two other nodes the attacker holds records of (never connected).
    std::array<std::uint8_t, 32> sc{}, sd{};
    sc.fill(0xC3);
    sd.fill(0xD4);
    const auto c = network::identity_from_seed(sc), d = network::identity_from_seed(sd);
    const std::string c_id = c->peer_id.to_string();
    const auto now_ms = el::now_unix_ms();
    const auto fresh = signed_by(*c, "m", now_ms);
    const auto c_key = protocol::dht_record_key("m", c_id);
    // A genuine record of C, as any replica holds it.
    ASSERT_TRUE(h.kad(v_pid, kad_put(c_key, protocol::peer_record_to_cbor(fresh))));
    auto stored_value = [&](const base::Bytes& key) -> std::optional<base::Bytes> {
      auto r = h.kad(v_pid, kad_ask(p2p::kad::MessageType::kGetValue, key));
      if (!r || !r->record) return std::nullopt;
      return r->record->value;
    };
    ASSERT_EQ(stored_value(c_key), protocol::peer_record_to_cbor(fresh)) << "a good record was not stored";
    auto models = [&] { return *network::node_list_network_models(v->handle); };
    auto listed = [&](const std::string& m) {
      auto l = models();
      return std::find(l.begin(), l.end(), m) != l.end();
    };

    auto forged = fresh;
    forged.host = "10.6.6.6";  // no longer what C signed
    // The echo of a PUT comes from the DHT layer before the loop has checked
    // the record: its verdict is awaited in the log.
    auto logged = [&](const network::test::LogCapture& l, const std::string& line) {
      for (int i = 0; i < 100 && !l.has(line); ++i) std::this_thread::sleep_for(50ms);
      return l.has(line);
    };
    auto huge = signed_by(*c, "big", now_ms);
    huge.host = std::string(17000, 'h');  // over the DHT's 16 KiB message

    struct Case {
      const char* name;
      std::function<void()> attack;
      std::function<void()> refused;  // asserts the refusal
    };
    const std::vector<Case> cases = {
        {"DHT PUT of bytes that are no record",
         [&] { (void)h.kad(v_pid, kad_put(protocol::dht_record_key("junk", h_id), base::to_bytes("\xff\x01junk"))); },
         [&] {
           EXPECT_TRUE(logged(logs, "kad_put_rejected: undecodable inbound record source=" + h_id));
           EXPECT_FALSE(stored_value(protocol::dht_record_key("junk", h_id)));
         }},
        {"DHT PUT of a record with a broken signature",
         [&] { (void)h.kad(v_pid, kad_put(protocol::dht_record_key("m", c_id), protocol::peer_record_to_cbor(forged))); },
         [&] {
           EXPECT_TRUE(logged(logs, "kad_put_rejected: inbound record failed verification (poison?) source=" + h_id));
           EXPECT_EQ(stored_value(c_key), protocol::peer_record_to_cbor(fresh));
         }},
        {"DHT PUT of a signed record under another model's key",
         [&] { (void)h.kad(v_pid, kad_put(protocol::dht_record_key("other", c_id), protocol::peer_record_to_cbor(fresh))); },
         [&] {
           EXPECT_TRUE(logged(logs, "kad_put_rejected: record key not bound to its (model_id, libp2p_peer_id) source=" + h_id));
           EXPECT_FALSE(stored_value(protocol::dht_record_key("other", c_id)));
         }},
        {"DHT PUT replaying an older signed copy",
         [&] { (void)h.kad(v_pid, kad_put(c_key, protocol::peer_record_to_cbor(signed_by(*c, "m", now_ms - 3'600'000)))); },
         [&] {
           EXPECT_TRUE(logged(logs, "kad_put_rejected: older than the stored record (replay?) source=" + h_id));
           EXPECT_EQ(stored_value(c_key), protocol::peer_record_to_cbor(fresh));
         }},
        {"DHT PUT over the message size",
         [&] {
           EXPECT_FALSE(h.kad(v_pid, kad_put(protocol::dht_record_key("big", c_id), protocol::peer_record_to_cbor(huge))))
               << "an oversize message was answered";
         },
         [&] { EXPECT_FALSE(stored_value(protocol::dht_record_key("big", c_id))); }},
        {"ADD_PROVIDER naming another peer",
         [&] {
           auto m = kad_ask(p2p::kad::MessageType::kAddProvider, protocol::dht_provider_key("m"));
           m.provider_peers.push_back({c->peer_id, {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/9")}, {}});
           (void)h.exchange(v_pid, std::string(network::swarm::kKadProtocol), p2p::kad::encode_prefixed(m));
         },
         [&] {
           auto r = h.kad(v_pid, kad_ask(p2p::kad::MessageType::kGetProviders, protocol::dht_provider_key("m")));
           ASSERT_TRUE(r);
           EXPECT_TRUE(r->provider_peers.empty());
           auto found = network::node_discover_providers(v->handle, "m");
           ASSERT_TRUE(found) << found.error();
           EXPECT_TRUE(found->empty());
         }},
        {"registry reply with other models, a duplicate and a forgery",
         [&] {
           h.set_registry_answer({forged, fresh, fresh, signed_by(*d, "other", now_ms)});
           auto r = network::node_query_registry(v->handle, "m");
           ASSERT_TRUE(r) << r.error();
           ASSERT_EQ(r->size(), 1u);
           EXPECT_EQ(r->at(0).libp2p_peer_id, c_id);
         },
         [&] {
           EXPECT_TRUE(logs.has("registry: dropped records not answering the query peer=" + h_id +
                                " model=m other_model=1 duplicate=1"));
           EXPECT_TRUE(logs.has("record_rejected: verify failed"));
           EXPECT_FALSE(listed("other"));
           EXPECT_TRUE(listed("m"));  // C's genuine record, from this reply
         }},
        {"registry reply over its size limit",
         [&] {
           auto big = fresh;
           big.host = std::string(1 << 20, 'r');
           h.set_registry_answer({big});
           auto r = network::node_query_registry(v->handle, "m");
           ASSERT_FALSE(r);
           EXPECT_EQ(r.error().rfind("registry query to " + h_id + " failed: ", 0), 0u) << r.error();
         },
         [&] { EXPECT_EQ(models(), (std::vector<std::string>{"m"})); }},
        {"advert of another node's record",
         [&] {
           EXPECT_TRUE(h.gossip_until(el::provider_announce_body(signed_by(*d, "g1", now_ms)), logs,
                                      "provider_pex: rejected advert (failed authenticity) source_str=" + h_id));
         },
         [&] {
           EXPECT_TRUE(logs.has("provider_pex: rejected advert (failed authenticity) source_str=" + h_id +
                                " e=pex author mismatch"));
           EXPECT_FALSE(listed("g1"));
         }},
        {"withdrawal and departure of another node",
         [&] {
           EXPECT_TRUE(h.gossip_until(el::model_withdrawn_body(c_id, "m", now_ms / 1000), logs,
                                      "rejected MODEL_WITHDRAWN: author does not match subject"));
           EXPECT_TRUE(h.gossip_until(el::peer_departed_body(c_id, now_ms / 1000), logs,
                                      "rejected PEER_DEPARTED: author does not match subject"));
         },
         [&] { EXPECT_TRUE(listed("m")); }},
        {"replayed withdrawal of our own model",
         [&] {
           ASSERT_TRUE(h.gossip_until(el::provider_announce_body(signed_by(*h.id, "g2", el::now_unix_ms())), logs,
                                      "provider_pex: learned new provider via gossip model_id=g2"));
           EXPECT_TRUE(h.gossip_until(el::model_withdrawn_body(h_id, "g2", now_ms / 1000 - 3600), logs,
                                      "ignored stale MODEL_WITHDRAWN (replay?) pid=" + h_id));
         },
         [&] { EXPECT_TRUE(listed("g2")); }},
        {"tensor request over the frame limit",
         [&] {
           auto r = h.exchange(v_pid, std::string(network::swarm::kProxyProtocol), frame(base::to_bytes("xx"), 104'857'601));
           EXPECT_TRUE(!r || r->empty()) << "answered " << r->size() << " bytes";
         },
         [&] { EXPECT_TRUE(logged(rr_logs, "proxy: refusing a 104857601-byte request from " + h_id)); }},
        {"registry stream to a node that only asks",
         [&] {
           auto r = h.exchange(v_pid, std::string(network::swarm::kRegistryProtocol), frame(base::to_bytes("{}"), 2));
           EXPECT_FALSE(r);
         },
         [] {}},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      k.attack();
      k.refused();
      // Still serving: its status, a DHT read and a proxy exchange.
      auto st = network::node_network_status(v->handle.commands);
      ASSERT_TRUE(st) << st.error();
      EXPECT_NE(peer_row(*st, h_id), nullptr);
      EXPECT_EQ(stored_value(c_key), protocol::peer_record_to_cbor(fresh));
      auto back = h.exchange(v_pid, std::string(network::swarm::kProxyProtocol), frame(base::to_bytes("ping"), 4));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, frame(base::to_bytes("gnip"), 4));
    }
    stop = true;
    provider.join();
    EXPECT_TRUE(v->stop());
  });
}

}  // namespace
