// Node start-up: what a configuration turns into (bootstrap peers, PCP
// pinholes, routing cache path), and start_node with a stand-in swarm builder
// and event loop: the thread, the inputs the loop receives, the handle, and
// every way start-up can fail.
#include <pthread.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "network/src/node/start.hpp"

namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
using network::BootstrapPeer;
using network::PcpPinhole;
using namespace std::chrono_literals;

// Both ids stay as text because the tests splice them into multiaddr strings as well as parsing
// them into peer ids to compare against.
const char* kPeerA = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
const char* kPeerB = "12D3KooWBhvxmvKSrhHEPvfPjrk4MZ9MHuUEcgmeCxqXGQDfBKgH";

// Dereferences the parse result unchecked, so it suits literals known to be valid. Texts meant to
// be rejected go straight to the functions under test.
p2p::Multiaddr ma(const std::string& s) { return *p2p::Multiaddr::parse(s); }
p2p::PeerId pid(const char* s) { return *p2p::PeerId::parse(s); }

// A directory of the test's own, removed with everything start-up wrote into it. mkdtemp
// overwrites the six X's in place and returns the same buffer, so it needs writable storage, and
// path takes its copy before t goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "node-start-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(NodeConfig, BootstrapTexts) {
  const std::string a = kPeerA, b = kPeerB;
  // One row per text: when peer is set the parse must give exactly that, otherwise error is the
  // prefix the message must have.
  struct Case {
    std::string text;
    std::optional<BootstrapPeer> peer;
    std::string error;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + a, BootstrapPeer{pid(kPeerA), ma("/ip4/127.0.0.1/tcp/4001")}, ""},
      // A relayed address: the first peer id, neither /p2p/ kept, the circuit kept.
      {"/ip4/10.0.0.1/tcp/4001/p2p/" + a + "/p2p-circuit/p2p/" + b,
       BootstrapPeer{pid(kPeerA), ma("/ip4/10.0.0.1/tcp/4001/p2p-circuit")}, ""},
      {"/ip4/127.0.0.1/tcp/4001", std::nullopt, "bootstrap addr missing /p2p/ component: /ip4/127.0.0.1/tcp/4001"},
      {"127.0.0.1:4001", std::nullopt, "bad bootstrap addr '127.0.0.1:4001': "},
      {"/ip4/300.0.0.1/tcp/1/p2p/" + a, std::nullopt, "bad bootstrap addr '/ip4/300.0.0.1/tcp/1/p2p/" + a + "': "},
  };
  for (const auto& c : cases) {
    // Each text goes in as a list of one, so a failure can be tied to that text.
    auto r = network::parse_bootstrap_peers({c.text});
    if (c.peer) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0], *c.peer) << c.text << " -> " << (*r)[0].addr.to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      // rfind(x, 0) == 0 is a prefix test. For malformed addresses the table stops after the colon
      // and space, which leaves the address parser's own wording unpinned.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
  // Order is kept, and one bad text fails the whole list.
  auto two = network::parse_bootstrap_peers({"/ip4/1.1.1.1/tcp/1/p2p/" + b, "/ip4/2.2.2.2/tcp/2/p2p/" + a});
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0].peer, pid(kPeerB));
  EXPECT_EQ((*two)[1].peer, pid(kPeerA));
  EXPECT_FALSE(network::parse_bootstrap_peers({"/ip4/1.1.1.1/tcp/1/p2p/" + b, "/ip4/2.2.2.2/tcp/2"}));
}

TEST(NodeConfig, ListenTextsAndPinholes) {
  // The bad text comes second, so the check also shows that the message names the offending entry
  // and not the first one.
  auto bad = network::parse_listen_addrs({"/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/tcpx/1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("bad listen addr '/ip4/0.0.0.0/tcpx/1': ", 0), 0u) << bad.error();

  // want lists {IP protocol number, port} pairs: 6 is TCP and 17 is UDP. The comparison is
  // ordered, so a change in the order of pinholes fails the test.
  struct Case {
    std::vector<std::string> listen;
    std::vector<PcpPinhole> want;
  };
  // Listeners that differ only in IP version share a pinhole: TCP 4001 on IPv4 and IPv6 gives one
  // {6, 4001}. Adding QUIC on the same port gives a second entry, because the protocol differs.
  // Pinholes follow the order of the listen addresses, so in the fourth row 17 comes before 6.
  const Case cases[] = {
      {{"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"}, {{6, 4001}}},
      {{"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1", "/ip6/::/udp/4001/quic-v1"},
       {{6, 4001}, {17, 4001}}},
      {{"/ip4/0.0.0.0/udp/5000", "/ip4/0.0.0.0/tcp/0"}, {}},  // UDP without QUIC, port 0
      {{"/ip4/0.0.0.0/udp/4002/quic-v1", "/ip4/0.0.0.0/tcp/4003"}, {{17, 4002}, {6, 4003}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto l = network::parse_listen_addrs(c.listen);
    ASSERT_TRUE(l);
    EXPECT_EQ(network::pcp_pinholes(*l), c.want) << (c.listen.empty() ? "" : c.listen[0]);
  }
}

TEST(NodeConfig, PcpGatewayAndRoutingCache) {
  using boost::asio::ip::make_address;
  // An empty second string means the gateway is accepted. An IPv4-mapped IPv6 address counts as
  // IPv4. A link-local address needs a scope, and the numeric %1 gives one without relying on an
  // interface name that the test machine may not have.
  const std::pair<const char*, const char*> gateways[] = {
      {"192.168.1.1", "pcp gateway 192.168.1.1 is IPv4: PCP opens IPv6 pinholes, give the router's IPv6 address"},
      {"::ffff:192.168.1.1", "is IPv4"},
      {"fe80::1", "pcp gateway fe80::1 is link-local: add its interface, for example fe80::1%eth0"},
      {"fe80::1%1", ""},
      {"2001:db8::1", ""},
  };
  for (const auto& [g, error] : gateways) {
    auto st = network::check_pcp_gateway(make_address(g));
    if (!*error) {
      EXPECT_TRUE(st) << g << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << g;
      // Searches anywhere in the message, which lets the mapped-address row pin just "is IPv4" and
      // not how the address is printed.
      EXPECT_NE(st.error().find(error), std::string::npos) << st.error();
    }
  }
  // One config is changed step by step, so each derive_config call below sees the earlier fields
  // plus the latest change.
  network::NodeConfig c;
  c.identity_path = "/home/u/.velthorne/identity.key";
  c.listen = {"/ip4/0.0.0.0/tcp/4001"};
  auto d = network::derive_config(c);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->pcp.has_value());  // no gateway: no list, even with ports
  EXPECT_EQ(d->routing_cache_path, fs::path("/home/u/.velthorne/routing_cache.json"));
  // With no directory in the identity path, the cache name must stay relative too, with no slash
  // put in front.
  c.identity_path = "identity.key";
  c.pcp_gateway = make_address("2001:db8::1");
  d = network::derive_config(c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->routing_cache_path, fs::path("routing_cache.json"));
  ASSERT_TRUE(d->pcp.has_value());
  EXPECT_EQ(d->pcp->pinholes, (std::vector<PcpPinhole>{{6, 4001}}));
  // derive_config runs the gateway check itself, so an IPv4 gateway fails the whole derivation and
  // does not merely drop the pinholes.
  c.pcp_gateway = make_address("10.0.0.1");
  d = network::derive_config(c);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("is IPv4"), std::string::npos);
}

// --- start_node with stand-ins ---

struct Recorded {
  // These fields are written on the node's thread and read by the test without a lock. That works
  // because the loop fills them in before it takes its first command, so a test must complete a
  // command round trip before reading them.
  std::string thread_name;
  std::vector<BootstrapPeer> bootstrap;
  std::optional<fs::path> cache;
  std::optional<network::PcpSettings> pcp;
  bool reversal = false;
  std::string identify_version;
  bool peer_relay = false;
  std::string loop_peer;  // the identity the loop was given
};

// Linux limits a thread name to 15 characters plus the terminator, so 32 bytes are enough. The
// zeroed buffer gives an empty string if the call fails.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A builder that gives an empty swarm and an event loop that records its
// inputs, answers NodeInfo, and returns once every command sender is gone.
network::NodeStartOptions recording(std::shared_ptr<Recorded> rec, std::promise<void>* exited) {
  // rec is shared, so the records live as long as either side needs them. exited is a plain
  // pointer, so the caller's promise must outlive the node thread's exit hook.
  network::NodeStartOptions o;
  // An empty BuiltSwarm is enough because the loop below never touches the swarm.
  o.build = [rec](boost::asio::any_io_executor, const network::NodeIdentity&, network::SwarmSettings s)
      -> base::Result<network::BuiltSwarm, std::string> {
    rec->identify_version = s.identify_version;
    rec->peer_relay = s.peer_relay;
    return network::BuiltSwarm{};
  };
  // A lambda coroutine reads its captures through the closure, not from its own frame, so the
  // closure must still be alive when the body uses rec. The inputs are a by-value parameter and do
  // live in the frame.
  o.run_loop = [rec](network::EventLoopInputs in) -> boost::asio::awaitable<void> {
    rec->thread_name = thread_name();
    rec->bootstrap = in.bootstrap_peers;
    rec->cache = in.routing_cache_path;
    rec->pcp = in.pcp;
    rec->reversal = in.connection_reversal;
    rec->loop_peer = in.identity->peer_id.to_string();
    auto ex = co_await boost::asio::this_coro::executor;
    // A timer set to the far future serves as a wake-up signal: it does not expire by itself, and
    // cancelling it ends the wait.
    boost::asio::steady_timer wake(ex, std::chrono::steady_clock::time_point::max());
    // Commands are sent from another thread and a timer may not be used from two threads at once,
    // so the notification posts the cancel to the loop's executor. On a single-threaded executor,
    // a command that arrives between try_receive and async_wait is not missed: its cancel runs
    // after the coroutine has suspended.
    in.commands.set_notify([&wake, ex] { boost::asio::post(ex, [&wake] { wake.cancel(); }); });
    for (;;) {
      auto v = in.commands.try_receive();
      if (auto* c = std::get_if<network::SwarmCommand>(&v)) {
        if (auto* ni = std::get_if<network::cmd::NodeInfo>(c)) ni->reply.send(network::NatInfo{});
        // Goes back for the next command without waiting, since one wake-up may stand for several
        // queued commands.
        continue;
      }
      if (std::get<network::ChannelStatus>(v) == network::ChannelStatus::kClosed) break;
      boost::system::error_code ec;
      // Cancelling completes the wait with an error. redirect_error stores it in ec; without that
      // it would be thrown and end the loop at the first command.
      co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
  };
  // A promise can be set once, so each start that reaches a thread needs a promise of its own.
  o.on_thread_exit = [exited] { exited->set_value(); };
  return o;
}

TEST(NodeStart, FirstStartCreatesTheIdentityAndTheLoopGetsEverything) {
  TempDir dir;
  network::identity_cache_clear();
  // The _mt sink is needed because the node thread logs into it while the test thread owns it. The
  // logger is shared, so the sink is taken off again at the end.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto log = base::logger("velthorne_network::node");
  log->sinks().push_back(sink);
  log->set_level(spdlog::level::info);

  network::NodeConfig c;
  // The "id" directory does not exist yet, so start-up has to create it along with the key file.
  c.identity_path = dir.path / "id" / "identity.key";
  c.listen = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/4101/quic-v1"};
  c.bootstrap = {std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kPeerA};
  c.peer_relay = true;
  c.connection_reversal = true;
  c.pcp_gateway = boost::asio::ip::make_address("2001:db8::1");
  auto rec = std::make_shared<Recorded>();
  std::promise<void> exited;
  auto h = network::start_node(c, recording(rec, &exited));
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(fs::exists(c.identity_path));

  // The loop is serving: a command round trip.
  network::OneShotReceiver<network::NatInfo> rx;
  {
    auto [tx, r] = network::oneshot<network::NatInfo>();
    rx = std::move(r);
    // send gives back a value that tests false on success.
    ASSERT_FALSE(h->commands.send(network::SwarmCommand{network::cmd::NodeInfo{std::move(tx)}}));
  }
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + 10s).status, network::WaitStatus::kValue);

  EXPECT_EQ(rec->thread_name, "velthorne-p2p");
  EXPECT_EQ(rec->identify_version, "velthorne/0.1.0");
  EXPECT_TRUE(rec->peer_relay);
  EXPECT_TRUE(rec->reversal);
  EXPECT_EQ(rec->bootstrap, (std::vector<BootstrapPeer>{{pid(kPeerA), ma("/ip4/127.0.0.1/tcp/4001")}}));
  EXPECT_EQ(rec->cache, dir.path / "id" / "routing_cache.json");
  ASSERT_TRUE(rec->pcp.has_value());
  EXPECT_EQ(rec->pcp->pinholes, (std::vector<PcpPinhole>{{17, 4101}}));  // the TCP port is 0

  // The handle's ids are the file's; a fresh load of the file agrees.
  EXPECT_EQ(rec->loop_peer, h->libp2p_peer_id);
  // Without this the load could be answered from memory and would prove nothing about the file.
  network::identity_cache_clear();
  auto again = network::load_or_create_identity(c.identity_path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->peer_id.to_string(), h->libp2p_peer_id);
  EXPECT_EQ((*again)->velthorne_peer_id, h->velthorne_peer_id);
  EXPECT_EQ((*again)->public_key_hex(), h->public_key_hex);
  EXPECT_EQ(h->network_generation->load(), 0u);

  // Releasing the handle closes the channel; the loop returns, the thread ends.
  h = base::err(std::string("released"));
  // The exit message comes from the node thread, so the test waits for the thread's end before
  // counting; an earlier count could find 0.
  ASSERT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
  int exits = 0;
  for (const auto& l : sink->last_formatted()) exits += l.find("P2P event loop exited") != std::string::npos;
  EXPECT_EQ(exits, 1);
  log->sinks().pop_back();
}

TEST(NodeStart, FailuresAreReportedWithTheirTexts) {
  TempDir dir;
  network::identity_cache_clear();
  auto rec = std::make_shared<Recorded>();

  // Bad texts fail before any thread exists.
  {
    // Both attempts can share this promise because neither reaches a thread that would set it.
    // get_future may be called once per promise, so a single check after both covers them.
    std::promise<void> exited;
    network::NodeConfig c;
    c.identity_path = dir.path / "identity.key";
    c.listen = {"/ip4/0.0.0.0/tcp/4001", "not an address"};
    auto h = network::start_node(c, recording(rec, &exited));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().rfind("bad listen addr 'not an address': ", 0), 0u) << h.error();
    // Leaves the bootstrap text as the one bad input.
    c.listen.clear();
    c.bootstrap = {"/ip4/127.0.0.1/tcp/4001"};
    h = network::start_node(c, recording(rec, &exited));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "bootstrap addr missing /p2p/ component: /ip4/127.0.0.1/tcp/4001");
    EXPECT_EQ(exited.get_future().wait_for(0s), std::future_status::timeout);
  }
  // The builder's failure: reported, and the thread still ends.
  {
    std::promise<void> exited;
    auto o = recording(rec, &exited);
    o.build = [](boost::asio::any_io_executor, const network::NodeIdentity&,
                 network::SwarmSettings) -> base::Result<network::BuiltSwarm, std::string> {
      return base::err(std::string("Multiaddr is not supported: /dns4/example.com/tcp/1"));
    };
    network::NodeConfig c;
    c.identity_path = dir.path / "identity.key";
    auto h = network::start_node(c, std::move(o));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "startup failed: build_swarm: Multiaddr is not supported: /dns4/example.com/tcp/1");
    // The wait also protects the test: the exit hook holds a pointer to this block's promise,
    // which must not be destroyed before the hook has run.
    EXPECT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
  }
  // A node thread that ends without a report.
  {
    std::promise<void> exited;
    auto o = recording(rec, &exited);
    o.build = [](boost::asio::any_io_executor, const network::NodeIdentity&,
                 network::SwarmSettings) -> base::Result<network::BuiltSwarm, std::string> {
      // The exception leaves the builder before any result is reported. start_node must notice
      // that and return instead of waiting on, and its fixed message does not carry the
      // exception's text.
      throw std::runtime_error("internal fault");
    };
    network::NodeConfig c;
    c.identity_path = dir.path / "identity.key";
    auto h = network::start_node(c, std::move(o));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "background thread died during startup");
    EXPECT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
  }
  // An identity whose peer_id the key does not give.
  {
    std::promise<void> exited;
    network::identity_cache_clear();
    const fs::path p = dir.path / "wrong.key";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before start_node reads it.
    std::ofstream(p) << "{\"peer_id\":\"0000000000000000\",\"private_key\":\""
                     << std::string(64, '1') << "\",\"public_key\":\"\"}";
    network::NodeConfig c;
    c.identity_path = p;
    auto h = network::start_node(c, recording(rec, &exited));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().rfind("identity: peer_id \"0000000000000000\" does not match the key", 0), 0u) << h.error();
  }
}

}  // namespace
