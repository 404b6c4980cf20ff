// p2p-peer's discovery and messaging: Kademlia, gossipsub and mDNS.
//   both modes: --kad-protocol P (default "/ipfs/kad/1.0.0"), --kad-server,
//               --mdns, --subscribe TOPIC (repeatable)
//   listen mode prints {"event":"message",...} per gossip message and
//               {"event":"mdns",...} per discovered peer
//   dial mode, after connecting and a Kademlia bootstrap through the target,
//   runs in the order given: --put K=V, --get K, --provide K,
//               --find-providers K, --publish T=M, --wait-messages N
// Kademlia is added when a Kademlia flag is given, gossipsub when a gossip
// flag is. Inbound PUT_VALUE and ADD_PROVIDER are stored as received: this
// test peer has no record validators.
#include <map>

#include "base/log.hpp"
#include "p2p/gossipsub/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/mdns/behaviour.hpp"
#include "p2p/tools/p2p_peer/feature.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace p2p::peer_tool {
namespace {

// Adds Kademlia, gossipsub and mDNS to the tool, each only when a flag asks for it. parse turns
// the command line into settings and an ordered list of steps; add_behaviours creates the
// behaviours and keeps plain pointers to two of them. on_event files finished Kademlia queries in
// done_ by query id and counts gossip messages. run_dial bootstraps Kademlia and works through the
// steps, each of which starts an operation and waits until on_event has recorded its result.
constexpr std::string_view kToolKadProtocol = "/ipfs/kad/1.0.0";
// The longest a step waits for its query; --timeout-ms bounds the whole run.
constexpr auto kStepTimeout = 60s;
// Used twice by a publish step, once to wait for a peer on the topic and once for the write to
// drain, so the two waits together may take about 10 seconds.
constexpr auto kPublishPeerWait = 5s;
// Reaching this limit is not a failure; the step simply ends.
constexpr auto kWaitMessagesLimit = 10s;

// One dial action. The key or topic is in a, the value or message in b, and n is the message count
// for kWaitMessages; fields a kind does not use stay empty or zero.
struct Step {
  enum class Kind { kPut, kGet, kProvide, kFindProviders, kPublish, kWaitMessages } kind;
  std::string a, b;  // key and value, topic and message
  std::uint64_t n = 0;
};

std::string text_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// "K=V" split at the first '='.
bool split_pair(const std::string& s, std::string& k, std::string& v) {
  // "a=b=c" gives "a" and "b=c", and "a=" gives an empty value. "=x" is refused because the key
  // would be empty.
  auto at = s.find('=');
  if (at == std::string::npos || at == 0) return false;
  k = s.substr(0, at);
  v = s.substr(at + 1);
  return true;
}

// Ties the flags, the behaviours and the dial steps together. Behaviour events and steps meet in
// done_ and messages_, which on_event writes and the waiting coroutines poll.
class DiscoveryFeature : public Feature {
 public:
  std::string_view name() const override { return "discovery"; }

  // args starts at the flag to be read and must not be empty. The result is the number of
  // arguments used, 0 for a flag not handled here, or -1 with error set.
  int parse(Mode mode, std::span<const std::string> args, std::string& error) override {
    const std::string& flag = args[0];
    // The flags without a value are tested before the size check, so that they also work as the
    // last argument.
    if (flag == "--kad-server") {
      kad_on_ = kad_server_ = true;
      return 1;
    }
    if (flag == "--mdns") {
      mdns_on_ = true;
      return 1;
    }
    if (args.size() < 2) return 0;
    const std::string& v = args[1];
    if (flag == "--kad-protocol") {
      if (v.empty() || v[0] != '/') {
        error = "--kad-protocol: not a protocol id: " + v;
        return -1;
      }
      kad_on_ = true;
      kad_protocol_ = v;
      return 2;
    }
    if (flag == "--subscribe") {
      gossip_on_ = true;
      // Subscriptions are collected here and applied in add_behaviours, when the gossip behaviour
      // exists.
      topics_.push_back(v);
      return 2;
    }
    // The flags below describe steps, and steps run only when dialing; a listener leaves them
    // unclaimed.
    if (mode != Mode::kDial) return 0;
    Step s{};
    if (flag == "--put" || flag == "--publish") {
      s.kind = flag == "--put" ? Step::Kind::kPut : Step::Kind::kPublish;
      if (!split_pair(v, s.a, s.b)) {
        error = flag + ": expected " + (flag == "--put" ? "K=V" : "T=M") + ", got " + v;
        return -1;
      }
    } else if (flag == "--get") {
      s = {Step::Kind::kGet, v, {}};
    } else if (flag == "--provide") {
      s = {Step::Kind::kProvide, v, {}};
    } else if (flag == "--find-providers") {
      s = {Step::Kind::kFindProviders, v, {}};
    } else if (flag == "--wait-messages") {
      auto n = parse_number(v);
      if (!n) {
        error = "--wait-messages: not a number: " + v;
        return -1;
      }
      s = {Step::Kind::kWaitMessages, {}, {}, *n};
    } else {
      return 0;
    }
    // A step switches on the protocol it needs, so "--get k" alone enables Kademlia. run_step
    // relies on this when it uses kad_ and gossip_ without a null check.
    if (s.kind == Step::Kind::kPublish || s.kind == Step::Kind::kWaitMessages) gossip_on_ = true;
    else kad_on_ = true;
    // Order is kept: "--put a=1 --get a" stores first and then looks the key up.
    steps_.push_back(std::move(s));
    return 2;
  }

  // Must run after parsing, since the flags decide what is built. Failure to create a behaviour
  // ends the process.
  void add_behaviours(Node& n, std::vector<std::unique_ptr<swarm::Behaviour>>& out) override {
    if (kad_on_) {
      kad::Settings ks;
      ks.protocol = kad_protocol_;
      auto k = std::make_unique<kad::Behaviour>(n.id, ks);
      k->set_mode(kad_server_ ? kad::Mode::kServer : kad::Mode::kClient);
      // The pointer is taken before the move; ownership passes to out, so kad_ may be used only
      // while the behaviour's new owner lives. The same holds for gossip_ below.
      kad_ = k.get();
      out.push_back(std::move(k));
    }
    if (gossip_on_) {
      // Gossipsub receives its own clone of the key, leaving the node's key in place for the other
      // users.
      auto g = gossipsub::Behaviour::make(n.key.clone(), gossipsub::Settings{});
      if (!g) fail(g.error().message);
      gossip_ = g->get();
      for (const auto& t : topics_) gossip_->subscribe(t);
      out.push_back(std::move(*g));
    }
    // No pointer is kept for mDNS because this class needs nothing from it beyond its events.
    if (mdns_on_) {
      auto m = mdns::Behaviour::make(n.ex, n.id);
      if (!m) fail("mdns: " + m.error().message);
      out.push_back(std::move(*m));
    }
  }

  void on_swarm(Node& n) override {
    // A provider record carries the provider's addresses; a dialer has none
    // unless it listens, and peers drop address-less provider records.
    bool provides = std::any_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.kind == Step::Kind::kProvide; });
    if (n.mode == Mode::kDial && provides) {
      // Loopback with a system-chosen port is enough for providers and seekers on the same
      // machine.
      auto r = n.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      if (!r) fail(r.error().message);
    }
  }

  void on_event(Node&, const swarm::SwarmEvent& e) override {
    if (auto* ke = child_event<kad::Event>(e, "kademlia")) {
      on_kad(*ke);
    } else if (auto* ge = child_event<gossipsub::Event>(e, "gossipsub")) {
      if (auto* m = std::get_if<gossipsub::event::Message>(ge)) {
        // Counts every message since the start, not since a step began. After "--wait-messages 2",
        // a following "--wait-messages 3" needs one more message, not three.
        ++messages_;
        print({{"event", "message"},
               {"topic", m->message.topic},
               {"from", m->author.to_string()},
               {"data", text_of(m->message.data)}});
      } else if (auto* d = std::get_if<gossipsub::event::Dropped>(ge)) {
        log_->info("gossip from {} dropped: {}", d->peer.to_string(), d->reason);
      }
    } else if (auto* me = child_event<mdns::Event>(e, "mdns")) {
      if (auto* d = std::get_if<mdns::event::Discovered>(me)) {
        json addrs = json::array();
        for (const auto& a : d->addrs) addrs.push_back(a.to_string());
        print({{"event", "mdns"}, {"peer", d->peer.to_string()}, {"addrs", addrs}});
      }
    }
  }

  // Bootstrap comes first so that the routing table has been filled before any query step. A
  // bootstrap that times out is fatal, but one that finishes with ok=false is just logged and the
  // steps still run.
  asio::awaitable<void> run_dial(Node& n) override {
    if (kad_) {
      auto id = kad_->bootstrap();
      if (!co_await wait_until(n, [&] { return done_.count(id) > 0; }, kStepTimeout)) fail("kademlia bootstrap timed out");
      // std::get throws if the stored event has another type, so an id must be matched with the
      // event type of the call that returned it.
      auto& b = std::get<kad::event::BootstrapDone>(take(id));
      log_->info("bootstrap: {} peers, ok={}", b.peers, b.ok);
    }
    // Each step is awaited before the next starts, so output follows the command line.
    for (const auto& s : steps_) co_await run_step(n, s);
    // ADD_PROVIDER and gossip have no answer: an exit right after the write
    // closes sockets with unread input, and such a close may reset the
    // connection before the peer read our last frame.
    bool unanswered = std::any_of(steps_.begin(), steps_.end(), [](const Step& s) {
      return s.kind == Step::Kind::kProvide || s.kind == Step::Kind::kPublish;
    });
    if (unanswered) co_await sleep(n, 200ms);
  }

 private:
  // Sorts Kademlia events at compile time. Inbound requests are handled on the spot; of the rest,
  // any event type with an id member is taken as the result of a query. The inbound branches must
  // stay ahead of that general test.
  void on_kad(const kad::Event& ke) {
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, kad::event::InboundPutValue>) {
            // The record gets a fresh expiry of now plus the configured record_ttl. A store that
            // refuses it leads to a warning and nothing else.
            auto r = kad_->store().put(ev.record, std::nullopt, kad::Clock::now() + kad_->core().settings().record_ttl);
            if (!r) log_->warn("record from {} not stored: {}", ev.from.to_string(), kad::to_string(r.error()));
          } else if constexpr (std::is_same_v<T, kad::event::InboundAddProvider>) {
            auto r = kad_->store().add_provider(ev.record);
            if (!r) log_->warn("provider from {} not stored: {}", ev.from.to_string(), kad::to_string(r.error()));
          } else if constexpr (std::is_same_v<T, kad::event::InboundRefused>) {
            log_->info("kademlia request from {} refused: {}", ev.from.to_string(), ev.reason);
          } else if constexpr (requires { ev.id; }) {
            // emplace keeps the first event for an id and ignores later ones. The event is copied,
            // as ke is just a reference.
            done_.emplace(ev.id, ke);
          }
        },
        ke);
  }

  // The timer lives in the coroutine frame and so outlasts the wait. Other work on the executor
  // continues meanwhile.
  static asio::awaitable<void> sleep(Node& n, std::chrono::milliseconds d) {
    asio::steady_timer t(n.ex, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Despite the name, the entry stays in done_. at throws if the query has not finished, so wait
  // for the id first.
  kad::Event& take(kad::QueryId id) { return done_.at(id); }

  // Returns null when the query does not finish within kStepTimeout. Otherwise the pointer goes
  // into done_ and stays valid while further results are added, because a std::map does not move
  // its elements and nothing here erases them.
  asio::awaitable<const kad::Event*> wait_query(Node& n, kad::QueryId id) {
    if (!co_await wait_until(n, [&] { return done_.count(id) > 0; }, kStepTimeout)) co_return nullptr;
    co_return &done_.at(id);
  }

  // Runs one step and, apart from kWaitMessages, prints one result line for it. A failed Kademlia
  // step is reported in that line and the run goes on, whereas a failed publish ends the process.
  asio::awaitable<void> run_step(Node& n, const Step& s) {
    using K = Step::Kind;
    switch (s.kind) {
      case K::kPut: {
        // ok becomes true in one case: the query was started, finished in time and reported
        // success. A refused start is also logged; a timeout shows as ok=false alone.
        auto q = kad_->put_value(kad::Record{base::to_bytes(s.a), base::to_bytes(s.b), {}});
        bool ok = false;
        if (!q) {
          log_->warn("put {}: {}", s.a, kad::to_string(q.error()));
        } else if (auto* e = co_await wait_query(n, *q)) {
          ok = std::get<kad::event::PutValueDone>(*e).ok;
        }
        print({{"event", "put"}, {"key", s.a}, {"ok", ok}});
        break;
      }
      case K::kGet: {
        // A missing record and a timed-out query both print a null value.
        auto* e = co_await wait_query(n, kad_->get_value(base::to_bytes(s.a)));
        json value = nullptr;
        if (e)
          if (const auto& r = std::get<kad::event::GetValueDone>(*e).record) value = text_of(r->value);
        print({{"event", "get"}, {"key", s.a}, {"value", value}});
        break;
      }
      case K::kProvide: {
        auto q = kad_->start_providing(base::to_bytes(s.a));
        bool ok = false;
        if (!q) {
          log_->warn("provide {}: {}", s.a, kad::to_string(q.error()));
        } else if (auto* e = co_await wait_query(n, *q)) {
          ok = std::get<kad::event::AddProviderDone>(*e).ok;
        }
        print({{"event", "provide"}, {"key", s.a}, {"ok", ok}});
        break;
      }
      case K::kFindProviders: {
        // The list is empty both when no provider was found and when the query timed out.
        auto* e = co_await wait_query(n, kad_->get_providers(base::to_bytes(s.a)));
        json peers = json::array();
        if (e)
          for (const auto& p : std::get<kad::event::GetProvidersDone>(*e).providers) peers.push_back(p.id.to_string());
        print({{"event", "providers"}, {"key", s.a}, {"peers", peers}});
        break;
      }
      case K::kPublish: {
        auto& core = gossip_->core();
        const std::string& topic = s.a;
        // The wait result is ignored on purpose: with no peer after the limit, publish itself
        // decides whether that is an error. Peers known for the topic count even before they join
        // the mesh.
        co_await wait_until(
            n, [&] { return !core.mesh_peers(topic).empty() || !core.topic_peers(topic).empty(); }, kPublishPeerWait);
        auto r = gossip_->publish(topic, base::to_bytes(s.b));
        if (!r) fail("publish " + topic + ": " + gossipsub::to_string(r.error()));
        // The tool may exit right after this step: let the RPC reach the socket.
        for (auto until = std::chrono::steady_clock::now() + kPublishPeerWait;
             gossip_->writes_pending() && std::chrono::steady_clock::now() < until;)
          co_await sleep(n, 10ms);
        print({{"event", "published"}, {"topic", topic}});
        break;
      }
      case K::kWaitMessages: {
        // The predicate is already true if enough messages came in during earlier steps, and for a
        // count of 0.
        co_await wait_until(n, [&] { return messages_ >= s.n; }, kWaitMessagesLimit);
        break;
      }
    }
  }

  bool kad_on_ = false, kad_server_ = false, gossip_on_ = false, mdns_on_ = false;
  std::string kad_protocol_{kToolKadProtocol};
  std::vector<std::string> topics_;
  std::vector<Step> steps_;
  // Null when the protocol was not enabled; run_dial uses that to skip the bootstrap.
  kad::Behaviour* kad_ = nullptr;
  gossipsub::Behaviour* gossip_ = nullptr;
  // Results by query id, added by on_kad and kept for the life of the feature.
  std::map<kad::QueryId, kad::Event> done_;
  std::uint64_t messages_ = 0;
  std::shared_ptr<spdlog::logger> log_ = base::logger("p2p-peer");
};

// Registers the factory during static initialisation, with 10 where the core feature passes 0.
const Registrar kDiscovery(10, [] { return std::make_unique<DiscoveryFeature>(); });

}  // namespace
}  // namespace p2p::peer_tool
