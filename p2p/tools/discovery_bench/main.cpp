// discovery-bench: swarms of N nodes on 127.0.0.1 in one process (TCP,
// Noise, Yamux, identify, ping, Kademlia server, gossipsub with the node's
// settings). Measures, per swarm size:
//   - provider lookups: hops to the first answer naming the provider, peers
//     asked, and wall time (median, p90) over lookups from random nodes for
//     keys provided by random nodes;
//   - at the largest size, gossip: time until a message published by one node
//     has reached every other node, and duplicates per delivery, with flood
//     publishing on (the node's setting) and off.
//
//   discovery-bench [--sizes 10,20,50] [--lookups N] [--messages N] [--k K]
// (--k: bucket size and replication; below the node's 20, tables stop holding
// every peer of a small swarm and lookups take more hops.)
// Prints a table, then one JSON object per line.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <sodium.h>

#include "base/log.hpp"
#include "p2p/gossipsub/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/swarm/composed.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace p2p::bench {
namespace {

constexpr std::string_view kTopic = "bench";

using Children = swarm::Composed<swarm::Child<"kademlia", kad::Behaviour>, swarm::Child<"identify", identify::Behaviour>,
                                 swarm::Child<"gossipsub", gossipsub::Behaviour>, swarm::Child<"ping", ping::Behaviour>>;

// One swarm member plus the results its event pump records. key must be declared before id, which
// is derived from it. kad and gossip are plain pointers into behaviours that the swarm owns. The
// pump keeps a raw pointer to the Node, so a Node must stay at one address; Swarm holds them
// through unique_ptr for that.
struct Node {
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  PeerId id = PeerId::from_public_key(key.public_key());
  std::unique_ptr<swarm::Swarm> swarm;
  kad::Behaviour* kad = nullptr;
  gossipsub::Behaviour* gossip = nullptr;
  // Finished queries by id. Ids are looked up per node, so a query is identified by the node
  // together with its id.
  std::map<kad::QueryId, kad::Event> done;
  // Filled in the same step as done, with no suspension between, so an id present in done can be
  // looked up here with at().
  std::map<kad::QueryId, Clock::time_point> done_at;
  std::map<std::string, Clock::time_point> got;  // gossip data -> arrival
  Signal* changed;
  // Shared with the pump coroutine, so the flag itself can still be read after the Node is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  Node(asio::any_io_executor ex, Signal* sig, bool flood, std::size_t k) : changed(sig) {
    std::vector<std::unique_ptr<Transport>> t;
    t.push_back(std::make_unique<tcp::TcpTransport>(ex, key));
    kad::Settings ks;
    // One value sets both, so a small k shrinks the buckets and the replication together.
    ks.k = ks.replication = k;
    auto kb = std::make_unique<kad::Behaviour>(id, ks);
    kb->set_mode(kad::Mode::kServer);
    // Taken before kb is moved into the swarm below; the object stays where it is, only its owner
    // changes.
    kad = kb.get();
    gossipsub::Settings gs;
    gs.heartbeat_initial_delay = 200ms;  // the node waits 5 s; nothing else differs
    gs.flood_publish = flood;
    auto g = gossipsub::Behaviour::make(key.clone(), gs);
    if (!g) std::abort();
    gossip = g->get();
    swarm = std::make_unique<swarm::Swarm>(
        ex, id, std::move(t),
        std::make_unique<Children>(std::move(kb), std::make_unique<identify::Behaviour>(key.public_key()),
                                   std::move(*g), std::make_unique<ping::Behaviour>()));
    // Started last, because the pump uses swarm, kad and gossip as soon as it runs.
    asio::co_spawn(ex, pump(this, alive), asio::detached);
  }
  ~Node() { *alive = false; }

  // Takes events off the swarm one by one and turns them into the entries that the benchmark
  // coroutines poll for. It shares the single io_context thread with them, so the maps need no
  // lock.
  static asio::awaitable<void> pump(Node* n, std::shared_ptr<bool> alive) {
    for (;;) {
      auto e = co_await n->swarm->next_event();
      // Checked right after resuming, before n or the event is used.
      if (!*alive) co_return;
      auto* be = swarm::behaviour_event<Children>(e);
      if (!be) continue;
      if (auto* kev = std::get_if<Children::EventOf<"kademlia">>(be)) {
        const kad::Event* ke = &kev->event;
        std::visit(
            [&](const auto& ev) {
              using T = std::decay_t<decltype(ev)>;
              // Records sent by other nodes are put into the local store here, which is what lets
              // this node later answer for them. The results are discarded, so a refused record
              // goes unreported.
              if constexpr (std::is_same_v<T, kad::event::InboundAddProvider>) {
                (void)n->kad->store().add_provider(ev.record);
              } else if constexpr (std::is_same_v<T, kad::event::InboundPutValue>) {
                (void)n->kad->store().put(ev.record, std::nullopt, kad::Clock::now() + 300s);
              } else if constexpr (requires { ev.id; }) {
                // Catches any other event type that carries an id, whichever query it ends.
                // emplace keeps the first event for an id, and the time next to it belongs to that
                // same event.
                n->done.emplace(ev.id, *ke);
                n->done_at.emplace(ev.id, Clock::now());
              }
            },
            *ke);
      } else if (auto* ge = std::get_if<Children::EventOf<"gossipsub">>(be)) {
        // Keyed by payload alone, so payloads must be unique within one swarm. emplace keeps the
        // first arrival if the same data comes again.
        if (auto* m = std::get_if<gossipsub::event::Message>(&ge->event))
          n->got.emplace(std::string(m->message.data.begin(), m->message.data.end()), Clock::now());
      }
      n->changed->notify();
    }
  }
};

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until pred() holds (re-checked every 5 ms; times come from the events).
template <typename P>
asio::awaitable<bool> until(Signal&, P pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns at once, and one
  // that became true during the last sleep still counts as success.
  while (!pred()) {
    if (Clock::now() > end) co_return false;
    co_await sleep(5ms);
  }
  co_return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With an even count the two middle values are averaged: 1, 2, 4, 9 gives 3.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks an existing sample without interpolation. For p = 0.9, 15 samples give index 13, the
  // 14th smallest, and 10 samples give index 9, the largest. The min keeps p = 1 inside the
  // vector.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Swarm {
  std::vector<std::unique_ptr<Node>> nodes;
};

// N nodes, each dialling node 0, then two rounds of Kademlia bootstrap.
asio::awaitable<bool> build(Swarm& s, std::size_t n, bool flood, std::size_t k, Signal& sig) {
  auto ex = co_await asio::this_coro::executor;
  // All nodes exist before any of them listens or dials, and nodes[0] is the common entry point,
  // so n must be at least 1.
  for (std::size_t i = 0; i < n; ++i) s.nodes.push_back(std::make_unique<Node>(ex, &sig, flood, k));
  auto& first = *s.nodes[0];
  if (!first.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return false;
  for (std::size_t i = 1; i < n; ++i)
    if (!s.nodes[i]->swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))) co_return false;
  // Port 0 lets the system choose a port, so the real address is known only once it shows up in
  // the listen list.
  for (auto& nd : s.nodes)
    if (!co_await until(sig, [&] { return !nd->swarm->listen_addresses().empty(); }, 5s)) co_return false;
  auto addr0 = first.swarm->listen_addresses()[0];
  for (std::size_t i = 1; i < n; ++i) {
    // Kademlia gets the address as well as the swarm, so its routing can use node 0 and not just
    // the connection.
    s.nodes[i]->kad->add_address(first.id, addr0);
    s.nodes[i]->swarm->dial(swarm::DialOpts{first.id, {addr0}});
  }
  // Every node has node 0 in its table (node 0's own buckets may be full).
  auto all_know_first = [&] {
    return std::all_of(s.nodes.begin() + 1, s.nodes.end(), [](auto& nd) { return nd->kad->core().routing().size() > 0; });
  };
  if (!co_await until(sig, all_know_first, 20s)) co_return false;
  // All nodes bootstrap at the same time, and the second round starts only when each has finished
  // the first, so it works from the tables the first round left.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<Node*, kad::QueryId>> q;
    for (auto& nd : s.nodes) q.emplace_back(nd.get(), nd->kad->bootstrap());
    bool ok = co_await until(sig, [&] {
      return std::all_of(q.begin(), q.end(), [](auto& p) { return p.first->done.count(p.second) > 0; });
    }, 30s);
    if (!ok) co_return false;
  }
  co_return true;
}

// total counts queries that finished, found those whose answer named the provider. The vectors
// hold one entry per found lookup, so misses do not enter the medians.
struct LookupStats {
  std::vector<double> hops, requests, ms;
  std::size_t found = 0, total = 0;
};

// Runs lookups one after another, so they do not compete with each other. Each round announces a
// new key from one random node and then asks for it from a different one.
asio::awaitable<LookupStats> lookups(Swarm& s, std::size_t count, std::mt19937& rng, Signal& sig) {
  LookupStats st;
  std::uniform_int_distribution<std::size_t> pick(0, s.nodes.size() - 1);
  for (std::size_t i = 0; i < count; ++i) {
    // The index keeps keys distinct within a call; the random part separates the calls made for
    // different swarm sizes.
    std::string key = "/bench/provided-" + std::to_string(i) + "-" + std::to_string(rng());
    Node& prov = *s.nodes[pick(rng)];
    auto pq = prov.kad->start_providing(base::to_bytes(key));
    // A round that cannot start, or whose query times out below, is left out of total, so total
    // may be less than count.
    if (!pq) continue;
    // The outcome is ignored: after 20 s the lookup goes ahead even if the announcement has not
    // finished.
    co_await until(sig, [&] { return prov.done.count(*pq) > 0; }, 20s);
    // Draws again until the asker differs from the provider, which ends only with two or more
    // nodes; parse_sizes refuses smaller swarms.
    Node* asker = &prov;
    while (asker == &prov) asker = s.nodes[pick(rng)].get();
    auto t0 = Clock::now();
    auto q = asker->kad->get_providers(base::to_bytes(key));
    if (!co_await until(sig, [&] { return asker->done.count(q) > 0; }, 20s)) continue;
    // Uses the time the pump noted, not the time this coroutine woke, so the 5 ms polling step
    // does not inflate the result.
    double ms = std::chrono::duration<double, std::milli>(asker->done_at.at(q) - t0).count();
    auto& d = std::get<kad::event::GetProvidersDone>(asker->done.at(q));
    ++st.total;
    bool found = std::any_of(d.providers.begin(), d.providers.end(), [&](const auto& p) { return p.id == prov.id; });
    if (!found) continue;
    ++st.found;
    st.hops.push_back(static_cast<double>(d.provider_hops));
    st.requests.push_back(static_cast<double>(d.requests));
    st.ms.push_back(ms);
  }
  co_return st;
}

struct GossipStats {
  std::vector<double> ms;
  double duplicates_per_delivery = 0;
  std::size_t complete = 0, sent = 0;
};

// Subscribes all nodes, lets the meshes settle, then publishes messages one at a time and times
// each until its last receiver has it. Duplicates are taken as the growth of the nodes' counters
// over the whole run.
asio::awaitable<GossipStats> gossip(Swarm& s, std::size_t messages, Signal& sig) {
  GossipStats st;
  for (auto& nd : s.nodes) nd->gossip->subscribe(std::string(kTopic));
  // Let every mesh form: a few heartbeats after the subscriptions spread.
  co_await until(sig, [&] {
    // One mesh peer per node is enough to go on, and a timeout is not treated as failure; the
    // fixed pause after it gives the meshes time to grow.
    return std::all_of(s.nodes.begin(), s.nodes.end(),
                       [](auto& nd) { return nd->gossip->core().mesh_peers(std::string(kTopic)).size() >= 1; });
  }, 20s);
  co_await sleep(3s);
  // The counters are cumulative, so their values before the first publish are subtracted at the
  // end.
  std::size_t dup0 = 0, del0 = 0;
  for (auto& nd : s.nodes) {
    dup0 += nd->gossip->core().stats().duplicates;
    del0 += nd->gossip->core().stats().delivered;
  }
  for (std::size_t i = 0; i < messages; ++i) {
    // Publishers rotate through the swarm: with 10 nodes, message 13 comes from node 3.
    Node& from = *s.nodes[i % s.nodes.size()];
    std::string data = "m" + std::to_string(i);
    auto t0 = Clock::now();
    if (!from.gossip->publish(std::string(kTopic), base::to_bytes(data))) continue;
    ++st.sent;
    // The publisher is left out, because only arrivals from other nodes are measured.
    auto all = [&] {
      for (auto& nd : s.nodes)
        if (nd.get() != &from && !nd->got.count(data)) return false;
      return true;
    };
    // A message that misses the limit stays in sent but not in complete, and adds no time.
    if (!co_await until(sig, all, 10s)) continue;
    ++st.complete;
    // The slowest receiver sets the figure: arrivals after 2, 5 and 9 ms count as 9 ms.
    Clock::time_point last = t0;
    for (auto& nd : s.nodes)
      if (nd.get() != &from) last = std::max(last, nd->got.at(data));
    st.ms.push_back(std::chrono::duration<double, std::milli>(last - t0).count());
    co_await sleep(100ms);  // stragglers' duplicates land in this message's count
  }
  co_await sleep(1s);
  std::size_t dup = 0, del = 0;
  for (auto& nd : s.nodes) {
    dup += nd->gossip->core().stats().duplicates;
    del += nd->gossip->core().stats().delivered;
  }
  // For example, 490 extra copies over 980 deliveries give 0.5. Without new deliveries the value
  // stays 0 and no division takes place.
  if (del > del0) st.duplicates_per_delivery = static_cast<double>(dup - dup0) / static_cast<double>(del - del0);
  co_return st;
}

struct Options {
  std::vector<std::size_t> sizes{10, 20, 50};
  std::size_t lookups = 15, messages = 20;
  std::size_t k = 20;  // bucket size and replication (the node's: 20)
};

// Runs the sizes in the order given and reports failure through rc, which must outlive the
// coroutine.
asio::awaitable<void> main_co(Options o, int& rc) {
  auto ex = co_await asio::this_coro::executor;
  Signal sig(ex);
  // The fixed seed repeats the same sequence of random draws on every run, so the choice of nodes
  // and keys does not add variation between runs.
  std::mt19937 rng(12345);
  // Held back until all sizes are done so the JSON follows the table. If a swarm does not form,
  // the run ends with the table lines printed so far and no JSON.
  std::vector<json> rows;
  std::cout << "size  lookups  found  hops(med)  hops(p90)  asked(med)  ms(med)  ms(p90)  log2(N)\n";
  for (std::size_t n : o.sizes) {
    // Scoped to one pass of the loop, so its nodes are destroyed before the next size is built.
    Swarm s;
    if (!co_await build(s, n, true, o.k, sig)) {
      std::cerr << "swarm of " << n << " did not form\n";
      rc = 1;
      co_return;
    }
    auto st = co_await lookups(s, o.lookups, rng, sig);
    std::printf("%4zu  %7zu  %5zu  %9.1f  %9.1f  %10.1f  %7.1f  %7.1f  %7.2f\n", n, st.total, st.found, median(st.hops),
                pct(st.hops, 0.9), median(st.requests), median(st.ms), pct(st.ms, 0.9), std::log2(double(n)));
    rows.push_back({{"bench", "kad_provider_lookup"}, {"nodes", n}, {"k", o.k}, {"lookups", st.total}, {"found", st.found},
                    {"median_hops", median(st.hops)}, {"median_peers_asked", median(st.requests)},
                    {"median_ms", median(st.ms)}, {"p90_ms", pct(st.ms, 0.9)}});
    // Compares with the last size listed, which is 50 by default.
    if (n == o.sizes.back()) {
      for (bool flood : {true, false}) {
        Swarm g;
        // The flood run reuses s, which was built with flooding on, and leaves g empty. Only the
        // other run builds a new swarm; s still exists beside it, but g starts with empty got
        // maps, so payloads such as m0 can be used again.
        if (!flood && !co_await build(g, n, false, o.k, sig)) {
          rc = 1;
          co_return;
        }
        auto gs = co_await gossip(flood ? s : g, o.messages, sig);
        std::printf("gossip to all %zu nodes, flood publish %s: %zu/%zu complete, ms median %.1f p90 %.1f, "
                    "duplicates per delivery %.2f\n",
                    n, flood ? "on " : "off", gs.complete, gs.sent, median(gs.ms), pct(gs.ms, 0.9),
                    gs.duplicates_per_delivery);
        rows.push_back({{"bench", "gossip_delivery_all"}, {"nodes", n}, {"flood_publish", flood},
                        {"messages", gs.sent}, {"complete", gs.complete}, {"median_ms", median(gs.ms)},
                        {"p90_ms", pct(gs.ms, 0.9)}, {"duplicates_per_delivery", gs.duplicates_per_delivery}});
      }
    }
  }
  for (auto& r : rows) std::cout << r.dump() << '\n';
  std::cout.flush();
}

std::optional<std::vector<std::size_t>> parse_sizes(const std::string& s) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  // The <= allows one more pass after a trailing comma, where the empty part is refused: "10,"
  // fails instead of passing as 10.
  while (at <= s.size()) {
    auto comma = s.find(',', at);
    auto part = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    unsigned long v = std::strtoul(part.c_str(), &end, 10);
    // A non-empty rest at end catches input such as "20x". Negative or oversized numbers come out
    // of strtoul as huge values and fail the upper bound.
    if (part.empty() || *end || v < 2 || v > 500) return std::nullopt;
    out.push_back(v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace
}  // namespace p2p::bench

// Exit codes: 1 when libsodium cannot start or a swarm does not form, 2 for bad arguments.
int main(int argc, char** argv) {
  using namespace p2p::bench;
  base::init_logging();
  // Must precede the first Node, whose key pair is generated on construction.
  if (sodium_init() < 0) return 1;
  Options o;
  // Arguments are read as flag and value pairs, so a last argument without a partner is not looked
  // at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "--sizes") {
      auto s = parse_sizes(v);
      if (!s) return 2;
      o.sizes = *s;
    } else if (f == "--lookups") {
      o.lookups = std::strtoul(v.c_str(), nullptr, 10);
    } else if (f == "--k") {
      // Zero, or text that strtoul reads as zero, becomes 1.
      o.k = std::max<unsigned long>(1, std::strtoul(v.c_str(), nullptr, 10));
    } else if (f == "--messages") {
      o.messages = std::strtoul(v.c_str(), nullptr, 10);
    } else {
      std::cerr << "usage: discovery-bench [--sizes 10,20,50] [--lookups N] [--messages N] [--k K]\n";
      return 2;
    }
  }
  // Each node holds a connection to most others.
  rlimit rl{};
  // Raises the soft limit to the hard one, which needs no privilege. If that fails, the run
  // continues with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  boost::asio::io_context io;
  int rc = 0;
  // o and rc are captured by reference; both live in main's frame, which waits in io.run() below.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await main_co(o, rc);
    // _Exit flushes no streams, so output must be pushed out first.
    std::cout.flush();
    std::_Exit(rc);  // many sockets still open: skip the teardown
  }, boost::asio::detached);
  io.run();
  return rc;
}
