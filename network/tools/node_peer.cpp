// node-peer: one node as build_swarm composes it, driven from the command
// line, for process and interop tests and the node benchmarks. It stands in
// for the event loop only as far as those need: it prints what happens,
// answers proxy requests with their own bytes, and (with --kad-store) keeps
// the DHT records peers put.
//
//   node-peer run [--listen MA]... [--bootstrap MA]... [--dial MA]... [--reserve RELAY_MA]
//                 [--peer-relay] [--kad-server] [--kad-store] [--identity PATH]
//                 [--inbound-budget PEER_BYTES:TOTAL_BYTES] [--raw-echo MA]
//       prints one JSON object per line: {"event":"peer"}, then "listen" (each
//       address ending in /p2p/<id>), "connected", "disconnected", "identify",
//       "gossip", "proxy_response", "proxy_failed", "reserved", "dcutr", ...
//       Commands on standard input, one per line:
//         publish TEXT          on "velthorne/swarm/v1/events"
//         proxy TARGET TEXT     TARGET: a peer id, or an address ending in /p2p/<id>
//         dial MULTIADDR
//         kad-put KEY VALUE | kad-get KEY
//       --raw-echo also serves "/test/echo/1.0.0" on a plain TCP swarm at MA
//       (printed as "raw_listen"): the limit the benchmark compares with.
//   node-peer bench NODE_MA RAW_MA [--bytes N] [--callers C] [--seconds S]
//       proxy exchanges of N bytes with the node at NODE_MA from C callers at
//       once for S seconds, then the same bytes echoed on raw streams at
//       RAW_MA; prints {"event":"bench",...} with both rates, p50/p99 and the
//       threads this process created while it ran (--only proxy|raw: one side).
//
// Logs go to standard error (VELTHORNE_LOG). A node multicasts (mDNS, SSDP)
// as soon as it starts: run it inside a network namespace of its own.
#include <dirent.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "network/src/identity/identity.hpp"
#include "network/src/swarm/build.hpp"
#include "network/src/swarm/protocols.hpp"
#include "network/src/transport/node_transport.hpp"

namespace asio = boost::asio;
namespace sw = p2p::swarm;
namespace rr = p2p::reqresp;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEchoProtocol = "/test/echo/1.0.0";

// Payloads from peers may not be valid UTF-8, on which dump() would throw by default; the replace
// handler substitutes the bad bytes instead. std::endl flushes each line, so a process reading a
// pipe sees an event at once.
void print(const json& j) {
  std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}
// Ends the process from anywhere, coroutines included. _Exit runs no destructors and flushes no
// streams, hence the flush before it.
[[noreturn]] void fail(const std::string& m) {
  print({{"event", "error"}, {"message", m}});
  std::cout.flush();
  std::_Exit(1);
}
std::string text(base::BytesView b) { return std::string(base::as_chars(b)); }
p2p::Multiaddr parse_or_fail(const std::string& s) {
  auto a = p2p::Multiaddr::parse(s);
  if (!a) fail("bad address " + s + ": " + a.error().to_string());
  return *a;
}

// Echoes each "/test/echo/1.0.0" stream: reads it to its end, writes it back, closes.
class EchoBehaviour : public sw::Behaviour {
 public:
  using Event = std::monostate;
  std::string_view name() const override { return "echo"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEchoProtocol)}; }
  void on_inbound_stream(const sw::ConnectionInfo&, const std::string&, std::shared_ptr<p2p::Stream> s) override {
    // The coroutine owns the shared_ptr, so the stream lives until the echo ends, however soon
    // this call returns. It runs on the swarm's executor, beside the other streams.
    asio::co_spawn(cx_->executor(), echo(std::move(s)), asio::detached);
  }
  // Nothing is ever reported to the swarm: the work happens in the coroutines started above.
  std::optional<sw::ToSwarm> poll() override { return std::nullopt; }

 private:
  static asio::awaitable<void> echo(std::shared_ptr<p2p::Stream> s) {
    // Nothing is sent back until the peer has closed its sending side, so a client must close
    // before it waits for the answer. The cap is 2^30 bytes (1 GiB), and a failed read resets the
    // stream.
    auto all = co_await p2p::read_to_end(*s, std::size_t{1} << 30);
    if (!all) co_return s->reset();
    auto w = co_await s->write(*all);
    if (w) s->close_write();
  }
};

// A swarm with TCP as its one transport and echo as its one behaviour, under the peer id of `key`.
// run() uses it as the echo server, bench() as the client that opens streams to such a server.
std::unique_ptr<sw::Swarm> raw_swarm(asio::any_io_executor ex, const p2p::Ed25519KeyPair& key) {
  std::vector<std::unique_ptr<p2p::Transport>> t;
  t.push_back(network::build_tcp_transport(ex, key));
  return std::make_unique<sw::Swarm>(ex, p2p::PeerId::from_public_key(key.public_key()), std::move(t),
                                     std::make_unique<EchoBehaviour>());
}

template <p2p::swarm::Name N>
const typename network::NodeBehaviour::template ChildType<N>::Event* child(const sw::SwarmEvent& e) {
  // Two steps narrow the event: first to one from the node's behaviour, then to one from the child
  // named N. Either mismatch gives nullptr, which lets on_event test one child after another. Use
  // the result only while `e` lives.
  auto* ne = sw::behaviour_event<network::NodeBehaviour>(e);
  if (!ne) return nullptr;
  auto* f = std::get_if<network::NodeBehaviour::child_index<N>>(ne);
  return f ? &f->event : nullptr;
}

// Both modes fill the same struct through one parser, so an option that belongs to the other mode
// is accepted and has no effect; `dial` and `reserve`, for example, are read by run() alone.
struct Options {
  std::vector<std::string> listen, bootstrap, dial, reserve;
  bool peer_relay = false, kad_server = false, kad_store = false;
  std::optional<std::string> identity, raw_echo;
  network::proxy::InboundBudgetSettings budget;
  // bench
  std::string node_addr, raw_addr;
  std::size_t bytes = 1024, callers = 1;
  double seconds = 2;
  std::string only;  // "proxy" or "raw": one side alone (profiling)
};

network::IdentityPtr identity_for(const Options& o) {
  // With a path the identity is loaded, or created there on first use, so the peer id stays the
  // same from run to run. Without one, each process gets a new random id.
  if (o.identity) {
    auto id = network::load_or_create_identity(*o.identity);
    if (!id) fail("identity: " + id.error().message);
    return *id;
  }
  // A fresh key for this run.
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  auto id = network::identity_from_seed(seed);
  // The seed is the private key material; sodium_memzero is used because a plain memset before the
  // return could be optimised away.
  sodium_memzero(seed.data(), seed.size());
  return id;
}

// The node of both modes: its swarm and the events it has seen since the
// last look, with a signal for waiters.
struct Node {
  asio::any_io_executor ex;
  network::IdentityPtr id;
  network::BuiltSwarm built;
  bool kad_store = false;
  bool quiet = false;  // bench: no event lines
  std::unique_ptr<p2p::Signal> changed;
  // One-shot callbacks by request id. on_proxy removes an entry before calling it, so each runs at
  // most once, for the response or for the failure.
  std::map<rr::RequestId, std::function<void(const network::ProxyBehaviour::Event&)>> proxy_waiters;
  // Maps a running query to the key text it was started with, which on_kad needs for the printed
  // line because it looks the query up by id.
  std::map<p2p::kad::QueryId, std::string> kad_gets;
  std::set<p2p::PeerId> connected;

  network::NodeBehaviour& b() { return *built.behaviour; }
  void emit(json j) {
    if (!quiet) print(j);
  }

  // Swarm events are tested first, then the children of the node's behaviour. An event that no
  // branch knows is dropped without a line.
  void on_event(const sw::SwarmEvent& e) {
    if (auto* l = std::get_if<sw::event::NewListenAddr>(&e)) {
      // The event is const, so the address is copied before the node's own id is appended. The
      // printed form can then be given as it stands to another node's --dial or bench argument.
      auto a = l->addr;
      a.push_p2p(id->peer_id);
      emit({{"event", "listen"}, {"addr", a.to_string()}});
    } else if (auto* c = std::get_if<sw::event::ConnectionEstablished>(&e)) {
      connected.insert(c->conn.peer);
      emit({{"event", "connected"}, {"peer", c->conn.peer.to_string()}, {"addr", c->conn.remote_addr.to_string()},
            {"outbound", c->conn.outbound}});
    } else if (auto* d = std::get_if<sw::event::ConnectionClosed>(&e)) {
      emit({{"event", "disconnected"}, {"peer", d->conn.peer.to_string()}, {"addr", d->conn.remote_addr.to_string()}});
    } else if (auto* f = std::get_if<sw::event::OutgoingConnectionError>(&e)) {
      // A dial to an address without a peer id can fail before the peer is known; `peer` is then
      // printed as an empty string.
      emit({{"event", "dial_failed"}, {"peer", f->peer ? f->peer->to_string() : ""}, {"error", f->message()}});
    } else if (auto* i = child<"identify">(e)) {
      if (auto* r = std::get_if<p2p::identify::event::Received>(i)) {
        emit({{"event", "identify"}, {"peer", r->peer.to_string()}, {"protocol_version", r->info.protocol_version},
              {"protocols", r->info.protocols}});
      }
    } else if (auto* g = child<"gossipsub">(e)) {
      if (auto* m = std::get_if<p2p::gossipsub::event::Message>(g)) {
        emit({{"event", "gossip"}, {"topic", m->message.topic}, {"from", m->author.to_string()},
              {"via", m->propagation_source.to_string()}, {"data", text(m->message.data)}});
      }
    } else if (auto* p = child<"proxy">(e)) {
      on_proxy(*p);
    } else if (auto* k = child<"kademlia">(e)) {
      on_kad(*k);
    } else if (auto* rc = child<"relay_client">(e)) {
      if (auto* ok = std::get_if<p2p::relay::client_event::ReservationAccepted>(rc)) {
        json addrs = json::array();
        for (const auto& a : ok->circuit_addrs) addrs.push_back(a.to_string());
        emit({{"event", "reserved"}, {"relay", ok->relay.to_string()}, {"addrs", addrs}});
      } else if (auto* bad = std::get_if<p2p::relay::client_event::ReservationFailed>(rc)) {
        emit({{"event", "reservation_failed"}, {"relay", bad->relay.to_string()}});
      }
    } else if (auto* dc = child<"dcutr">(e)) {
      if (auto* up = std::get_if<p2p::dcutr::event::UpgradeSucceeded>(dc)) {
        emit({{"event", "dcutr"}, {"status", "upgraded"}, {"peer", up->peer.to_string()},
              {"addr", up->direct_addr.to_string()}});
      } else if (auto* no = std::get_if<p2p::dcutr::event::UpgradeFailed>(dc)) {
        emit({{"event", "dcutr"}, {"status", "failed"}, {"peer", no->peer.to_string()}, {"error", no->error}});
      }
    }
  }
  void on_proxy(const network::ProxyBehaviour::Event& pe) {
    using Ev = network::ProxyBehaviour::EventTypes;
    if (auto* req = std::get_if<Ev::Request>(&pe)) {
      // The event is const while send_response takes the bytes over, so the request is copied to
      // serve as its own answer.
      auto copy = req->request;
      b().get<"proxy">().send_response(req->id, std::move(copy));
      return;
    }
    // Past the request branch, every alternative left has an `id`, so one generic visitor covers
    // them all. Outcomes nobody waits for find no entry and are ignored.
    const rr::RequestId id = std::visit([](const auto& x) { return x.id; }, pe);
    if (auto w = proxy_waiters.find(id); w != proxy_waiters.end()) {
      // The callback is moved out and its entry erased before the call. It can then add or remove
      // waiters itself without invalidating the iterator or destroying the function that is
      // running.
      auto fn = std::move(w->second);
      proxy_waiters.erase(w);
      fn(pe);
    }
  }
  void on_kad(const p2p::kad::Event& ke) {
    if (auto* put = std::get_if<p2p::kad::event::InboundPutValue>(&ke)) {
      // Without --kad-store a peer's put is neither kept nor printed.
      if (!kad_store) return;
      auto& kad = b().get<"kademlia">();
      // The expiry is worked out here, as now plus the node's own record_ttl, and not taken from
      // the record the peer sent.
      auto r = kad.store().put(put->record, std::nullopt, p2p::kad::Clock::now() + kad.core().settings().record_ttl);
      emit({{"event", "kad_stored"}, {"key", text(put->record.key)}, {"ok", static_cast<bool>(r)}});
    } else if (auto* got = std::get_if<p2p::kad::event::GetValueDone>(&ke)) {
      auto it = kad_gets.find(got->id);
      // Only queries started by a kad-get command are in the map; any other lookup that finishes
      // is ignored.
      if (it == kad_gets.end()) return;
      // A key that was not found prints a JSON null, which a test can tell from a record whose
      // value is empty.
      emit({{"event", "kad_get"}, {"key", it->second}, {"value", got->record ? json(text(got->record->value)) : json()}});
      kad_gets.erase(it);
    } else if (auto* done = std::get_if<p2p::kad::event::PutValueDone>(&ke)) {
      emit({{"event", "kad_put"}, {"key", text(done->key)}, {"ok", done->ok}});
    }
  }
};

// Takes events one at a time and finishes each before asking for the next, so Node's maps are
// touched from the loop's thread alone and need no lock. `n` is held by reference and must outlive
// the coroutine.
asio::awaitable<void> pump(Node& n) {
  for (;;) {
    auto e = co_await n.built.swarm->next_event();
    n.on_event(e);
    n.changed->notify();
  }
}

// Turns the options into a built swarm; a bad address, identity or bootstrap entry ends the
// process through fail(). The Node is returned by value, so start coroutines and callbacks that
// refer to it only once the caller holds it.
Node make_node(asio::io_context& ioc, const Options& o, bool quiet) {
  Node n;
  n.ex = ioc.get_executor();
  n.id = identity_for(o);
  n.quiet = quiet;
  n.kad_store = o.kad_store;
  n.changed = std::make_unique<p2p::Signal>(n.ex);
  network::SwarmSettings s;
  for (const auto& a : o.listen) s.listen.push_back(parse_or_fail(a));
  auto boot = network::parse_bootstrap_peers(o.bootstrap);
  if (!boot) fail(boot.error());
  s.bootstrap_peers = *boot;
  s.identify_version = std::string(network::swarm::kIdentifyProtocolVersion);
  s.peer_relay = o.peer_relay;
  s.inbound_budget = o.budget;
  auto built = network::build_swarm(n.ex, *n.id, std::move(s));
  if (!built) fail("build_swarm: " + built.error());
  n.built = std::move(*built);
  // The mode is set after build_swarm because the behaviour that b() reaches does not exist
  // earlier.
  if (o.kad_server) n.b().get<"kademlia">().set_mode(p2p::kad::Mode::kServer);
  return n;
}

// An address must carry a peer id, and is also registered so that the request has somewhere to
// dial. A bare peer id adds no address and relies on what the node already knows. Anything else
// prints an error and sends nothing.
void send_proxy(Node& n, const std::string& target, std::string payload) {
  std::optional<p2p::PeerId> peer;
  if (auto a = p2p::Multiaddr::parse(target)) {
    peer = a->peer_id();
    if (peer) n.b().get<"proxy">().add_address(*peer, *a);
  } else if (auto p = p2p::PeerId::parse(target)) {
    peer = *p;
  }
  if (!peer) return print({{"event", "error"}, {"message", "bad proxy target " + target}});
  auto id = n.b().get<"proxy">().send_request(*peer, base::to_bytes(payload));
  // The id exists only after send_request, yet the waiter cannot come too late: everything runs on
  // one thread, and pump() gets no turn before this function returns.
  n.proxy_waiters[id] = [&n, id](const network::ProxyBehaviour::Event& e) {
    using Ev = network::ProxyBehaviour::EventTypes;
    if (auto* r = std::get_if<Ev::Response>(&e)) {
      n.emit({{"event", "proxy_response"}, {"id", id}, {"peer", r->peer.to_string()}, {"data", text(r->response)}});
    } else if (auto* f = std::get_if<rr::event::OutboundFailed>(&e)) {
      n.emit({{"event", "proxy_failed"}, {"id", id}, {"error", rr::to_string(f->error)}});
    }
  };
}

void command(Node& n, const std::string& line) {
  const auto sp = line.find(' ');
  // Splits at the first two spaces only, so the last field may hold spaces: "kad-put k a b" gives
  // verb "kad-put", first "k" and second "a b". With no space, find returns npos and substr takes
  // the whole text. publish and dial use `rest` unsplit.
  const std::string verb = line.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  const auto sp2 = rest.find(' ');
  const std::string first = rest.substr(0, sp2);
  const std::string second = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
  if (verb == "publish") {
    auto r = n.b().get<"gossipsub">().publish(std::string(network::swarm::kEventsTopic), base::to_bytes(rest));
    if (r) n.emit({{"event", "published"}, {"id", *r}});
    else n.emit({{"event", "publish_failed"}, {"error", p2p::gossipsub::to_string(r.error())}});
  } else if (verb == "proxy") {
    send_proxy(n, first, second);
  } else if (verb == "dial") {
    auto a = parse_or_fail(rest);
    // An error here means the dial was refused at once. One that starts and fails later arrives as
    // an event and is printed as "dial_failed".
    if (auto r = n.built.swarm->dial({a.peer_id(), {a}}); !r) {
      n.emit({{"event", "dial_refused"}, {"addr", a.to_string()}, {"error", r.error().to_string()}});
    }
  } else if (verb == "kad-put") {
    p2p::kad::Record r{base::to_bytes(first), base::to_bytes(second), {}};
    auto q = n.b().get<"kademlia">().put_value(std::move(r));
    // Only an immediate refusal is printed here; otherwise the "kad_put" line comes from on_kad
    // when the query finishes.
    if (!q) n.emit({{"event", "kad_put"}, {"key", first}, {"ok", false}});
  } else if (verb == "kad-get") {
    // The key is filed under the new query id before control returns to the loop, so the result
    // cannot reach on_kad ahead of it.
    n.kad_gets[n.b().get<"kademlia">().get_value(base::to_bytes(first))] = first;
  } else if (!verb.empty()) {
    n.emit({{"event", "error"}, {"message", "unknown command " + verb}});
  }
}

asio::awaitable<void> read_commands(Node& n) {
  // The descriptor closes what it owns when destroyed, so it gets a duplicate and leaves standard
  // input itself open.
  asio::posix::stream_descriptor in(n.ex, ::dup(0));
  asio::streambuf buf;
  for (;;) {
    boost::system::error_code ec;
    // One read may bring in several lines. getline below takes one and the rest stay in `buf`,
    // where the next round finds them without reading again, so commands run singly and in order.
    co_await asio::async_read_until(in, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // standard input closed: the node keeps running
    std::istream is(&buf);
    std::string line;
    std::getline(is, line);
    command(n, line);
  }
}

int run(const Options& o) {
  asio::io_context ioc(1);
  Node n = make_node(ioc, o, false);
  // Printed before the loop runs, hence ahead of every event line: a test can take the node's id
  // from the first line of a successful start.
  print({{"event", "peer"}, {"peer", n.id->peer_id.to_string()}});
  std::unique_ptr<sw::Swarm> raw;
  std::optional<p2p::Ed25519KeyPair> raw_key;
  if (o.raw_echo) {
    // The echo swarm has a key of its own, so its peer id differs from the node's and changes with
    // every run, even with --identity.
    raw_key.emplace(p2p::Ed25519KeyPair::generate());
    raw = raw_swarm(ioc.get_executor(), *raw_key);
    if (auto l = raw->listen(parse_or_fail(*o.raw_echo)); !l) fail(l.error().message);
    // The lambda refers to `raw`, a local of run(); that holds because run() stays inside
    // ioc.run() while this endless loop is alive.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto e = co_await raw->next_event();
        if (auto* l = std::get_if<sw::event::NewListenAddr>(&e)) {
          auto a = l->addr;
          a.push_p2p(raw->local_peer());
          print({{"event", "raw_listen"}, {"addr", a.to_string()}});
        }
      }
    }, asio::detached);
  }
  asio::co_spawn(ioc, pump(n), asio::detached);
  for (const auto& d : o.dial) {
    auto a = parse_or_fail(d);
    if (auto r = n.built.swarm->dial({a.peer_id(), {a}}); !r) fail("dial " + d + ": " + r.error().to_string());
  }
  for (const auto& r : o.reserve) {
    // A reservation is requested by listening on the relay's address with "/p2p-circuit" appended.
    // This call reports only an immediate error; the relay's answer is printed later as "reserved"
    // or "reservation_failed".
    if (auto l = n.built.swarm->listen(parse_or_fail(r + "/p2p-circuit")); !l) fail(l.error().message);
  }
  asio::co_spawn(ioc, read_commands(n), asio::detached);
  ioc.run();
  return 0;
}

// --- bench ---

std::set<std::string> task_ids() {
  std::set<std::string> out;
  // Linux lists each thread of the process as a directory named by its thread id. If the directory
  // cannot be opened, the set stays empty.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

struct Stats {
  std::vector<double> latencies_us;
  double seconds = 0;
  json to_json() {
    // The percentiles index into the sorted samples, so this must come first; it reorders the
    // member in place.
    std::sort(latencies_us.begin(), latencies_us.end());
    auto pct = [&](double p) {
      if (latencies_us.empty()) return 0.0;
      // With 10 samples, p50 takes index 5 and p99 index 9 (9.9 cut down), the slowest. The min
      // keeps the index inside the vector whatever `p` gives.
      return latencies_us[std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * latencies_us.size()))];
    };
    return {{"exchanges", latencies_us.size()},
            {"per_second", seconds > 0 ? latencies_us.size() / seconds : 0},
            {"p50_us", pct(0.50)},
            {"p99_us", pct(0.99)}};
  }
};

// Runs `one()` from `callers` coroutines at once until `d` has passed.
template <typename F>
asio::awaitable<Stats> load(asio::any_io_executor ex, std::size_t callers, std::chrono::duration<double> d, F one,
                            const char* what) {
  Stats st;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  // Counts the callers still at work. They hold references to this frame's locals, so load() must
  // not return before the count is 0.
  std::size_t running = callers;
  p2p::Signal done(ex);
  for (std::size_t i = 0; i < callers; ++i) {
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // The deadline is checked only between exchanges: one that began in time is finished and
      // counted.
      while (std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        // A single failed exchange ends the whole process, so printed figures never mix in
        // failures.
        if (!co_await one()) fail(std::string(what) + " exchange failed");
        st.latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      if (--running == 0) done.notify();
    }, asio::detached);
  }
  while (running > 0) co_await done.wait();
  // Measures the time really taken, including exchanges that ran past the deadline. If 2100
  // exchanges asked to last 2 s end after 2.1 s, the rate is 1000 per second, not 1050.
  st.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return st;
}

int bench(const Options& o) {
  asio::io_context ioc(1);
  Options dialer = o;
  // The measuring node only dials out, so any --listen given is dropped.
  dialer.listen.clear();
  Node n = make_node(ioc, dialer, true);
  auto raw_key = p2p::Ed25519KeyPair::generate();
  auto raw = raw_swarm(ioc.get_executor(), raw_key);
  const auto node_ma = parse_or_fail(o.node_addr);
  const auto raw_ma = parse_or_fail(o.raw_addr);
  const auto target = *node_ma.peer_id();
  const auto raw_target = *raw_ma.peer_id();
  // The peer id is passed separately, so it is stripped from the address. This only records where
  // the target is; the warm-up exchanges below are the first to need a connection.
  n.b().get<"proxy">().add_address(target, node_ma.without_peer_id());
  raw->add_peer_address(raw_target, raw_ma.without_peer_id());
  asio::co_spawn(ioc, pump(n), asio::detached);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    for (;;) (void)co_await raw->next_event();
  }, asio::detached);

  // New thread ids seen while the exchanges run, sampled every millisecond.
  std::atomic<bool> sampling{true};
  std::set<std::string> before, created;
  std::mutex created_mu;
  std::thread sampler([&] {
    // The baseline is taken inside the sampler thread, so the sampler counts as already present
    // and not as created by the load.
    before = task_ids();
    while (sampling) {
      for (const auto& t : task_ids()) {
        if (!before.count(t)) {
          std::lock_guard lk(created_mu);
          // A set of ids: a thread seen in many samples counts once, and one that has since ended
          // still counts. A thread living for less than the sampling gap can be missed.
          created.insert(t);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  while (before.empty()) std::this_thread::sleep_for(1ms);

  const base::Bytes payload(o.bytes, 0x10);
  json out{{"event", "bench"}, {"bytes", o.bytes}, {"callers", o.callers}};
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    auto proxy_one = [&]() -> asio::awaitable<bool> {
      // A timer that never expires serves as a one-shot wake-up: the waiter cancels it when the
      // outcome arrives. It and `ok` are shared with the callback, so both stay valid for
      // whichever side finishes last.
      auto sig = std::make_shared<asio::steady_timer>(n.ex, std::chrono::steady_clock::time_point::max());
      auto ok = std::make_shared<bool>(false);
      auto id = n.b().get<"proxy">().send_request(target, payload);
      // There is no suspension between send_request and the async_wait below, so the callback
      // cannot cancel the timer before anyone waits on it, which would lose the wake-up.
      n.proxy_waiters[id] = [sig, ok, size = payload.size()](const network::ProxyBehaviour::Event& e) {
        auto* r = std::get_if<network::ProxyBehaviour::EventTypes::Response>(&e);
        *ok = r && r->response.size() == size;
        sig->cancel();
      };
      boost::system::error_code ec;
      // Cancelling completes the wait with an error, which would throw without redirect_error. The
      // code in `ec` is ignored, as `ok` carries the result.
      co_await sig->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return *ok;
    };
    auto raw_exchange = [&]() -> asio::awaitable<bool> {
      std::vector<std::string> protocols{std::string(kEchoProtocol)};
      auto s = co_await raw->open_stream(raw_target, std::move(protocols));
      if (!s) co_return false;
      auto w = co_await (*s)->write(payload);
      if (!w) co_return false;
      (*s)->close_write();
      // The sending side is closed before this read because the echo peer answers only after
      // reading to the end. The limit is the payload's size, as a correct echo is no longer than
      // that.
      auto back = co_await p2p::read_to_end(**s, payload.size());
      co_return back && back->size() == payload.size();
    };
    // Raw streams in flight are held to the proxy protocol's 100 per
    // connection, so both sides run the same number of exchanges at once.
    std::size_t raw_in_flight = 0;
    p2p::Signal raw_slot(n.ex);
    // With 150 callers, 100 exchange and 50 wait here for a slot. load() times the whole call, so
    // that wait is part of the raw latency.
    auto raw_one = [&]() -> asio::awaitable<bool> {
      while (raw_in_flight >= 100) co_await raw_slot.wait();
      // No suspension lies between the check and this increment, so two callers cannot take the
      // same last slot.
      ++raw_in_flight;
      const bool ok = co_await raw_exchange();
      --raw_in_flight;
      raw_slot.notify();
      co_return ok;
    };
    const std::chrono::duration<double> d(o.seconds);
    // A short warm-up of each: connections up, windows grown.
    co_await load(n.ex, 1, 200ms, proxy_one, "proxy");
    co_await load(n.ex, 1, 200ms, raw_one, "raw");
    // The two loads run one after the other, so they do not compete for the thread. Any --only
    // value other than "raw" or "proxy" runs both.
    if (o.only != "raw") out["proxy"] = (co_await load(n.ex, o.callers, d, proxy_one, "proxy")).to_json();
    if (o.only != "proxy") out["raw"] = (co_await load(n.ex, o.callers, d, raw_one, "raw")).to_json();
    // pump() and the raw event loop never end by themselves; without this stop, ioc.run() would
    // not return.
    ioc.stop();
  }, asio::detached);
  ioc.run();
  sampling = false;
  // After the join no other thread touches `before` and `created`, so their sizes are read below
  // without the lock.
  sampler.join();
  out["threads_created"] = created.size();
  out["threads"] = before.size();
  print(out);
  std::cout.flush();
  std::_Exit(0);  // skip teardown: dials and timers are still pending
}

int usage() {
  std::cerr << "usage: node-peer run [--listen MA]... [--bootstrap MA]... [--dial MA]... [--reserve RELAY_MA]\n"
               "                     [--peer-relay] [--kad-server] [--kad-store] [--identity PATH]\n"
               "                     [--inbound-budget PEER:TOTAL] [--raw-echo MA]\n"
               "       node-peer bench NODE_MA RAW_MA [--bytes N] [--callers C] [--seconds S]\n";
  return 2;
}

std::optional<std::uint64_t> number(const std::string& s) {
  // stoull alone would accept leading spaces, a sign and trailing text, and would wrap "-1" to a
  // huge value. Digits only also means that "1.5" is refused, so --seconds takes whole seconds.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(s);
}

}  // namespace

int main(int argc, char** argv) {
  base::init_logging();
  // libsodium must be initialised before its random generator is used for a fresh identity. A
  // negative result is failure; 1 just means it was already done.
  if (sodium_init() < 0) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  Options o;
  const std::string mode = args[0];
  std::size_t i = 1;
  if (mode == "bench") {
    if (args.size() < 3) return usage();
    o.node_addr = args[1];
    o.raw_addr = args[2];
    i = 3;
  } else if (mode != "run") {
    return usage();
  }
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) std::exit(usage());
      // Moves the outer loop's index onto the value, so the loop's own increment then steps past
      // it. If the option is the last argument, the usage text is printed and the process exits
      // with 2.
      return args[++i];
    };
    if (a == "--listen") o.listen.push_back(value());
    else if (a == "--bootstrap") o.bootstrap.push_back(value());
    else if (a == "--dial") o.dial.push_back(value());
    else if (a == "--reserve") o.reserve.push_back(value());
    else if (a == "--peer-relay") o.peer_relay = true;
    else if (a == "--kad-server") o.kad_server = true;
    else if (a == "--kad-store") o.kad_store = true;
    else if (a == "--identity") o.identity = value();
    else if (a == "--raw-echo") o.raw_echo = value();
    else if (a == "--inbound-budget") {
      const auto v = value();
      const auto c = v.find(':');
      auto p = number(v.substr(0, c));
      // "1000:2000" gives 1000 per peer and 2000 in total. Without a colon the first number may
      // still parse, but this one stays empty and the usage text follows.
      auto t = c == std::string::npos ? std::nullopt : number(v.substr(c + 1));
      if (!p || !t) return usage();
      o.budget = {*p, *t};
    } else if (a == "--only") {
      o.only = value();
    } else if (a == "--bytes" || a == "--callers" || a == "--seconds") {
      // All three options take a whole number. A caller count of 0 is raised to 1, so the load has
      // at least one coroutine.
      auto v = number(value());
      if (!v) return usage();
      if (a == "--bytes") o.bytes = *v;
      else if (a == "--callers") o.callers = std::max<std::uint64_t>(*v, 1);
      else o.seconds = static_cast<double>(*v);
    } else {
      return usage();
    }
  }
  return mode == "run" ? run(o) : bench(o);
}
