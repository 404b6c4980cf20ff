/*
 * Joins the event loop to a swarm in both directions. An action enters through `execute`, which
 * visits it into the matching `run` overload and returns an Outcome at once; what the swarm does
 * later comes back as inputs. Events leave through `next_inputs` or `ready_inputs`, and both pass
 * them to the private `translate`, which handles the swarm's own events and hands a child's event
 * to `detail::translate` or `translate_reqresp`. The port owns neither the swarm nor the root
 * behaviour; its own state is the `alive_` flag, which a waiting coroutine shares with the
 * destructor.
 */
#pragma once
// The event loop's view of the node's real swarm.
//
// LoopSwarm is a SwarmPort that also yields the swarm's events as core
// inputs. NodeSwarmPort<Root> implements it over a p2p::swarm::Swarm whose
// root behaviour is a Root (a p2p::swarm::Composed<...>): it finds the
// children by the node's names ("kademlia", "relay_client", "relay_server",
// "dcutr", "autonat", "identify", "mdns", "proxy", "registry", "gossipsub",
// "ping", "upnp"), so a composition with fewer children works too (an
// action for an absent child is refused with a text saying so).
//
// It only translates: actions become calls on the swarm and its children,
// the swarm's events become core inputs (with the listener ids, the
// protocols a peer identified with, and after dropped events the peers the
// swarm still holds). Every decision about them is the core's. io_context
// thread only.
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "network/src/event_loop/action.hpp"
#include "network/src/event_loop/input.hpp"
#include "network/src/registry_proto/codec.hpp"
#include "p2p/autonat/behaviour.hpp"
#include "p2p/dcutr/behaviour.hpp"
#include "p2p/gossipsub/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/mdns/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/server_behaviour.hpp"
#include "p2p/reqresp/behaviour.hpp"
#include "p2p/swarm/composed.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/upnp/behaviour.hpp"

namespace network::event_loop {

// An implementation has to provide `next_inputs`, while `ready_inputs` has a default that reports
// nothing due, so a port that cannot poll still works.
class LoopSwarm : public SwarmPort {
 public:
  // The inputs of the swarm's next event (none for an event the loop does
  // not use). Safe against the port or the swarm going away while it waits:
  // it then returns without touching either.
  virtual boost::asio::awaitable<std::vector<SwarmInput>> next_inputs() = 0;
  // The inputs of events that are already due, at most `max_events` of them,
  // without waiting; none when nothing is due.
  virtual std::vector<SwarmInput> ready_inputs(std::size_t /*max_events*/) { return {}; }
};

// Logs that the loop was handed a swarm it cannot drive.
void log_unusable_swarm();

namespace detail {

// The fallback for a Root that is not a Composed: it has no children, so every lookup by name is
// false.
template <p2p::swarm::Name N, typename Root>
struct HasChild : std::false_type {};
// Compares N with each child's name at compile time. For Composed<A, B> and "ping" it tests
// A::name, then B::name; an empty composition gives false.
template <p2p::swarm::Name N, typename... C>
struct HasChild<N, p2p::swarm::Composed<C...>> : std::bool_constant<((C::name.view() == N.view()) || ...)> {};

const char* kad_insert_text(p2p::kad::InsertResult r);
// NodeSwarmPort::translate asks at compile time whether one of these overloads takes a child's
// event. If the declaration for an event type is missing here, that event is sent to
// translate_reqresp instead, where it can end up yielding nothing, so a new child that is not
// request-response needs its overload in this list.
std::vector<SwarmInput> translate(const p2p::kad::Event& e);
std::vector<SwarmInput> translate(const p2p::relay::ClientEvent& e);
std::vector<SwarmInput> translate(const p2p::relay::ServerEvent& e);
std::vector<SwarmInput> translate(const p2p::dcutr::Event& e);
std::vector<SwarmInput> translate(const p2p::autonat::Event& e);
std::vector<SwarmInput> translate(const p2p::identify::Event& e);
std::vector<SwarmInput> translate(const p2p::mdns::Event& e);
std::vector<SwarmInput> translate(const p2p::gossipsub::Event& e);
std::vector<SwarmInput> translate(const p2p::ping::Event& e);
std::vector<SwarmInput> translate(const p2p::upnp::Event& e);

// A request-response failure by its kind's name ("Timeout", "DialFailure", ...).
std::string failure_name(p2p::reqresp::OutboundFailure f);
std::string failure_name(p2p::reqresp::InboundFailure f);

// The request-response children: what the proxy and registry layers read.
// Bodies are moved out of the event (up to 100 MiB each: a copy here would
// cost a whole extra pass over every proxied payload).
template <p2p::swarm::Name N, typename E>
std::vector<SwarmInput> translate_reqresp(E& e) {
  // Holds at most one input on return. An event kind that matches no branch below leaves it empty.
  std::vector<SwarmInput> out;
  std::visit(
      [&](auto& x) {
        using X = std::decay_t<decltype(x)>;
        constexpr bool proxy = N.view() == "proxy";
        // Events are recognised by their members, since their types vary with the request and
        // response types. The request is tested first, so an event that had both members would
        // count as an inbound request.
        if constexpr (requires { x.request; }) {
          // Raw bytes are taken only from the child named "proxy", while a registry message is
          // known by its body type alone. A body of another type yields no input.
          if constexpr (proxy && std::is_same_v<std::decay_t<decltype(x.request)>, base::Bytes>) {
            out.push_back(in::ProxyInbound{x.peer, std::move(x.request), x.id});
          } else if constexpr (std::is_same_v<std::decay_t<decltype(x.request)>, registry::RegistryQuery>) {
            out.push_back(in::RegistryInbound{x.peer, x.request.model_id, x.id});
          }
        } else if constexpr (requires { x.response; }) {
          if constexpr (proxy && std::is_same_v<std::decay_t<decltype(x.response)>, base::Bytes>) {
            // The event must not be read for its body after this: the move leaves the response in
            // it unspecified.
            out.push_back(in::ProxyResponse{x.peer, x.id, std::move(x.response)});
          } else if constexpr (std::is_same_v<std::decay_t<decltype(x.response)>, registry::RegistryReply>) {
            out.push_back(in::RegistryResponse{x.peer, x.id, std::move(x.response.records)});
          }
        } else if constexpr (std::is_same_v<X, p2p::reqresp::event::OutboundFailed>) {
          // The name is for reading; the proxy input also gets a flag for unsupported protocols,
          // so the core need not compare texts to spot that case.
          const std::string f = failure_name(x.error);
          if constexpr (proxy) {
            out.push_back(in::ProxyOutboundFailure{x.peer, x.id, f,
                                                   x.error == p2p::reqresp::OutboundFailure::kUnsupportedProtocols});
          } else {
            out.push_back(in::RegistryOutboundFailure{x.peer, x.id, f});
          }
        } else if constexpr (std::is_same_v<X, p2p::reqresp::event::InboundFailed>) {
          // An inbound failure on the registry child yields no input; only the proxy's is
          // reported.
          if constexpr (proxy) out.push_back(in::ProxyInboundFailure{x.peer, failure_name(x.error)});
        }
      },
      e);
  return out;
}

}  // namespace detail

template <typename Root>
class NodeSwarmPort final : public LoopSwarm {
  // Guards each `find<N>` with `if constexpr`, so a lookup for a child that Root lacks is never
  // compiled. The pointer from `find` is still tested at run time, and both misses end in the same
  // `absent` answer.
  template <p2p::swarm::Name N>
  static constexpr bool has = detail::HasChild<N, Root>::value;

 public:
  // Keeps references only, so the swarm and the root must outlive every use of the port.
  NodeSwarmPort(p2p::swarm::Swarm& swarm, Root& root) : swarm_(swarm), root_(root) {}
  // Tells a coroutine still waiting in `next_inputs` that the port is gone. The flag itself
  // survives, because that coroutine holds its own shared_ptr to it.
  ~NodeSwarmPort() override { *alive_ = false; }
  // A copy would share `alive_`, and destroying either port would then make the other one look
  // dead.
  NodeSwarmPort(const NodeSwarmPort&) = delete;
  NodeSwarmPort& operator=(const NodeSwarmPort&) = delete;

  Outcome execute(Action a) override {
    // `x` is a non-const reference into our own copy of the action, which is what lets the proxy
    // overloads move payloads out. Where an action has its own overload, that one is chosen over
    // the catch-all template, because a non-template function wins when both match equally well.
    return std::visit([this](auto& x) { return this->run(x); }, a);
  }
  p2p::PeerId local_peer() const override { return swarm_.local_peer(); }
  std::vector<p2p::Multiaddr> listen_addrs() const override { return swarm_.listen_addresses(); }
  std::vector<p2p::Multiaddr> external_addrs() const override { return swarm_.external_addresses(); }
  std::vector<RoutingEntry> routing_entries() override {
    std::vector<RoutingEntry> out;
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        auto& rt = k->core().routing();
        // Has to run before `size()` is read below: the size is also the number of entries asked
        // for, so with 12 entries `closest` is asked for 12 and the whole table is returned.
        rt.apply_pending(std::chrono::steady_clock::now());
        // Nearest first: bucket by bucket from our own key outwards.
        for (auto& e : rt.closest(rt.local_key(), rt.size())) out.push_back({e.peer, std::move(e.addrs)});
      }
    }
    return out;
  }
  // Applies pending entries as `routing_entries` does, so the two agree when called in a row. Zero
  // means an empty table or no Kademlia child; the caller cannot tell which.
  std::size_t routing_peer_count() override {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        auto& rt = k->core().routing();
        rt.apply_pending(std::chrono::steady_clock::now());
        return rt.size();
      }
    }
    return 0;
  }

  // Looks only in the local store and starts no query. nullopt covers both a missing record and a
  // missing Kademlia child.
  std::optional<base::Bytes> local_record(const base::Bytes& key) override {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        if (auto* r = k->store().get(key, std::chrono::steady_clock::now())) return r->record.value;
      }
    }
    return std::nullopt;
  }

  boost::asio::awaitable<std::vector<SwarmInput>> next_inputs() override {
    // Copied into the coroutine frame so that the flag can be read after the port is destroyed. An
    // asio awaitable starts running only when awaited, so the port must still exist at that
    // moment.
    auto alive = alive_;
    auto e = co_await swarm_.next_event();
    // Must stay ahead of `translate`, which is a member and may read `swarm_`. After this wait
    // nothing of the port may be touched until the flag has been checked.
    if (!*alive) co_return std::vector<SwarmInput>{};
    co_return translate(std::move(e));
  }
  std::vector<SwarmInput> ready_inputs(std::size_t max_events) override {
    std::vector<SwarmInput> out;
    // The limit counts events, not inputs: with `max_events` 2, two provider searches that each
    // found peers give four inputs. Zero returns an empty list without polling.
    for (std::size_t i = 0; i < max_events; ++i) {
      auto e = swarm_.poll_event();
      if (!e) break;
      auto inputs = translate(std::move(*e));
      out.insert(out.end(), std::make_move_iterator(inputs.begin()), std::make_move_iterator(inputs.end()));
    }
    return out;
  }

 private:
  // Actions that have no id to report leave it at 0.
  static Outcome ok(std::uint64_t id = 0) { return Outcome{std::nullopt, id, {}}; }
  static Outcome absent(std::string_view child) { return Outcome::refused("no " + std::string(child) + " behaviour"); }

  Outcome run(const act::Dial& d) {
    p2p::swarm::DialOpts o;
    o.peer = d.peer;
    // Takes the peer from the address only when there is exactly one. With several addresses the
    // peer stays unset, since they could name different peers.
    if (!o.peer && d.addrs.size() == 1) o.peer = d.addrs[0].peer_id();
    o.addresses = d.addrs;
    o.add_behaviour_addresses = d.extend_addrs;
    o.condition = stack_condition(d.condition);
    // A peer without addresses may pass, as the behaviours or the swarm may know some; with
    // neither there is nothing to try.
    if (!o.peer && o.addresses.empty()) return Outcome::refused("no address to dial");
    // Success means only that the swarm accepted the dial. How it ended comes later as
    // ConnectionEstablished or OutgoingConnectionError.
    if (auto r = swarm_.dial(std::move(o)); !r) return Outcome::refused(r.error().to_string());
    return ok();
  }
  Outcome run(const act::Listen& l) {
    auto r = swarm_.listen(l.addr);
    if (!r) return Outcome::refused(r.error().message);
    // Hands back the value from `listen` as the id, for use with a later RemoveListener.
    return ok(*r);
  }
  Outcome run(const act::RemoveListener& r) {
    if (!swarm_.remove_listener(r.listener)) return Outcome::refused("no such listener");
    return ok();
  }
  Outcome run(const act::AddExternalAddr& a) {
    swarm_.add_external_address(a.addr);
    return ok();
  }
  Outcome run(const act::RemoveExternalAddr& a) {
    swarm_.remove_external_address(a.addr);
    return ok();
  }
  Outcome run(const act::AddExternalCandidate& a) {
    if constexpr (has<"autonat">) {
      if (auto* n = root_.template find<"autonat">()) {
        // The address goes to autonat for testing and is not added to the swarm's external
        // addresses here.
        n->add_candidate(a.addr, a.observer);
        return ok();
      }
    }
    return absent("autonat");
  }
  Outcome run(const act::CloseConnection& c) {
    // No result is examined, so the outcome is ok even if the connection has already gone.
    swarm_.close_connection(c.conn);
    return ok();
  }
  Outcome run(const act::AddAutonatServer& a) {
    if constexpr (has<"autonat">) {
      if (auto* n = root_.template find<"autonat">()) {
        n->add_server(a.peer);
        return ok();
      }
    }
    return absent("autonat");
  }
  Outcome run(const act::RemoveAutonatServer& a) {
    if constexpr (has<"autonat">) {
      if (auto* n = root_.template find<"autonat">()) {
        n->remove_server(a.peer);
        return ok();
      }
    }
    return absent("autonat");
  }
  Outcome run(const act::KadBootstrap&) {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        // A bootstrap starts by asking known peers, so with an empty table it is refused here
        // instead of starting a query.
        if (k->core().routing().size() == 0) return Outcome::refused("no known peers");
        return ok(k->bootstrap());
      }
    }
    return absent("kademlia");
  }
  Outcome run(const act::KadAddAddress& a) {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        Outcome o = ok();
        // Every insert result counts as ok, "bucket full" and "local peer" included; a caller that
        // needs to know whether the peer went in must read the detail.
        o.detail = detail::kad_insert_text(k->add_address(a.peer, a.addr));
        return o;
      }
    }
    return absent("kademlia");
  }
  Outcome run(const act::KadRemovePeer& r) {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        // Changes the routing table only: open connections to the peer are not closed by this
        // action.
        k->core().routing().remove(r.peer);
        return ok();
      }
    }
    return absent("kademlia");
  }
  Outcome run(const act::KadSetMode& m) {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        k->set_mode(m.mode == KadMode::kServer ? p2p::kad::Mode::kServer : p2p::kad::Mode::kClient);
        return ok();
      }
    }
    return absent("kademlia");
  }
  Outcome run(const act::KadGetProviders& g) {
    if constexpr (has<"kademlia">) {
      // The id is the query's, by which the core can match the KadProvidersFound and
      // KadProvidersDone that follow.
      if (auto* k = root_.template find<"kademlia">()) return ok(k->get_providers(g.key));
    }
    return absent("kademlia");
  }
  Outcome run(const act::Publish& p) {
    if constexpr (has<"gossipsub">) {
      if (auto* g = root_.template find<"gossipsub">()) {
        auto r = g->publish(p.topic, p.data);
        if (!r) return Outcome::refused(p2p::gossipsub::to_string(r.error()));
        return ok();
      }
    }
    return absent("gossipsub");
  }
  Outcome run(const act::SendRegistryQuery& q) {
    if constexpr (has<"registry">) {
      if (auto* r = root_.template find<"registry">()) {
        // A registry child whose request type is not RegistryQuery fails this test and is answered
        // as absent, instead of breaking the build.
        if constexpr (requires { r->send_request(q.peer, registry::RegistryQuery{q.model_id}); }) {
          return ok(r->send_request(q.peer, registry::RegistryQuery{q.model_id}));
        }
      }
    }
    return absent("registry");
  }
  // The action is ours (execute owns it): its payload is moved on, not copied.
  Outcome run(act::SendProxyRequest& q) {
    if constexpr (has<"proxy">) {
      if (auto* r = root_.template find<"proxy">()) {
        // The move inside `requires` is never evaluated, so the payload is still whole for the
        // real call below.
        if constexpr (requires { r->send_request(q.peer, std::move(q.payload)); }) {
          return ok(r->send_request(q.peer, std::move(q.payload)));
        }
      }
    }
    return absent("proxy");
  }
  Outcome run(act::SendProxyResponse& r) {
    if constexpr (has<"proxy">) {
      if (auto* p = root_.template find<"proxy">()) {
        base::Bytes body = std::move(r.payload);
        // The body has left the action by now, so after a refusal the same action cannot be used
        // to send it again.
        if (!p->send_response(r.channel, std::move(body))) return Outcome::refused("response channel closed");
        return ok();
      }
    }
    return absent("proxy");
  }
  Outcome run(const act::SendRegistryReply& r) {
    if constexpr (has<"registry">) {
      if (auto* g = root_.template find<"registry">()) {
        if constexpr (requires { g->send_response(r.channel, registry::RegistryReply{r.records}); }) {
          // The records are copied, since this action is taken as const; the proxy overload above
          // moves its body instead.
          if (!g->send_response(r.channel, registry::RegistryReply{r.records})) {
            return Outcome::refused("response channel closed");
          }
          return ok();
        }
      }
    }
    return absent("registry");
  }
  Outcome run(const act::KadPutRecord& r) {
    // The record's lifetime is the Kademlia settings' record_ttl (the node sets 300 s).
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        auto q = k->put_value(p2p::kad::Record{r.key, r.value, {}});
        if (!q) return Outcome::refused(p2p::kad::to_string(q.error()));
        // KadPutDone reports the key and not this query id, so the end of a put is matched by key.
        // KadStartProviding and KadProvideDone work the same way.
        return ok(*q);
      }
    }
    return absent("kademlia");
  }
  Outcome run(const act::KadStartProviding& r) {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        auto q = k->start_providing(r.key);
        if (!q) return Outcome::refused(p2p::kad::to_string(q.error()));
        return ok(*q);
      }
    }
    return absent("kademlia");
  }
  Outcome run(const act::KadGetRecord& r) {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) return ok(k->get_value(r.key));
    }
    return absent("kademlia");
  }
  Outcome run(const act::KadStoreRecord& r) {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        const auto ttl = k->core().settings().record_ttl;
        // Writes to the local store only and asks no peer. The expiry is fixed at this moment:
        // with a record_ttl of 300 s, a record stored at second 1000 expires at second 1300.
        auto st = k->store().put(p2p::kad::Record{r.key, r.value, {}}, std::nullopt, std::chrono::steady_clock::now() + ttl);
        if (!st) return Outcome::refused(p2p::kad::to_string(st.error()));
        return ok();
      }
    }
    return absent("kademlia");
  }
  Outcome run(const act::KadForgetOwn& r) {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        k->store().remove(r.record_key);
        // Removes only our own entry under the provider key; what other peers provide under it
        // stays. The outcome is ok whether or not either entry existed.
        k->store().remove_provider(r.provider_key, swarm_.local_peer());
        return ok();
      }
    }
    return absent("kademlia");
  }
  Outcome run(const act::KadStoreProvider& r) {
    if constexpr (has<"kademlia">) {
      if (auto* k = root_.template find<"kademlia">()) {
        // Uses `provider_ttl`, not the `record_ttl` of stored values, and the expiry travels
        // inside the provider record.
        const auto ttl = k->core().settings().provider_ttl;
        auto st = k->store().add_provider(
            p2p::kad::ProviderRecord{r.key, r.provider, r.addrs, std::chrono::steady_clock::now() + ttl});
        if (!st) return Outcome::refused(p2p::kad::to_string(st.error()));
        return ok();
      }
    }
    return absent("kademlia");
  }
  // Off-thread work is the driver's; it never reaches the swarm.
  template <typename T>
  Outcome run(const T&) {
    // Being a template, this also takes any action type added without its own overload: such an
    // action compiles and is refused at run time.
    return Outcome::refused("not a swarm action");
  }

  // Takes the event by value so that bodies can be moved out of it. The variant holds one
  // alternative, so at most one branch runs, and an event that matches none gives an empty list.
  std::vector<SwarmInput> translate(p2p::swarm::SwarmEvent e) {
    namespace ev = p2p::swarm::event;
    std::vector<SwarmInput> out;
    if (auto* l = std::get_if<ev::NewListenAddr>(&e)) {
      out.push_back(in::NewListenAddr{l->addr, l->listener});
    } else if (auto* x = std::get_if<ev::ExpiredListenAddr>(&e)) {
      out.push_back(in::ExpiredListenAddr{x->addr, x->listener});
    } else if (auto* c = std::get_if<ev::ListenerClosed>(&e)) {
      out.push_back(in::ListenerClosed{c->addrs, c->reason, c->listener});
    } else if (auto* le = std::get_if<ev::ListenerError>(&e)) {
      out.push_back(in::ListenerError{le->error.message});
    } else if (auto* xc = std::get_if<ev::ExternalAddrConfirmed>(&e)) {
      out.push_back(in::ExternalAddrConfirmed{xc->addr});
    } else if (auto* xe = std::get_if<ev::ExternalAddrExpired>(&e)) {
      out.push_back(in::ExternalAddrExpired{xe->addr});
    } else if (std::holds_alternative<ev::IncomingConnection>(e)) {
      out.push_back(in::Unhandled{"incoming connection"});
    } else if (auto* est = std::get_if<ev::ConnectionEstablished>(&e)) {
      out.push_back(in::ConnectionEstablished{est->conn.peer, est->conn.id, est->conn.remote_addr.to_string(),
                                              est->conn.outbound});
    } else if (auto* cl = std::get_if<ev::ConnectionClosed>(&e)) {
      out.push_back(in::ConnectionClosed{cl->conn.peer, cl->conn.id, cl->conn.remote_addr.to_string(), cl->reason});
    } else if (auto* oe = std::get_if<ev::OutgoingConnectionError>(&e)) {
      out.push_back(in::OutgoingConnectionError{oe->peer, oe->message()});
    } else if (auto* ie = std::get_if<ev::IncomingConnectionError>(&e)) {
      out.push_back(in::IncomingConnectionError{ie->error.to_string(), ie->remote_addr.to_string()});
    } else if (auto* d = std::get_if<ev::EventsDropped>(&e)) {
      // Connection events may be among the lost: the connections the swarm holds now.
      std::vector<std::pair<p2p::PeerId, ConnectionId>> connected;
      // Only a loss in the swarm's own queue can hide connection events. For another source the
      // list stays empty, which does not mean that no peer is connected.
      if (d->source == "swarm") {
        for (const auto& c : swarm_.connections()) connected.emplace_back(c.peer, c.id);
      }
      out.push_back(in::EventsDropped{d->source, d->count, std::move(connected)});
    } else if (auto* be = const_cast<typename Root::Event*>(p2p::swarm::behaviour_event<Root>(e))) {
      // `e` is this function's own: request-response bodies are moved out of it.
      std::visit(
          [&](auto& from) {
            using F = std::decay_t<decltype(from)>;
            using E = std::decay_t<decltype(from.event)>;
            // Chooses at compile time for each child: an event type with a `detail::translate`
            // overload goes there, and the rest are treated as request-response events, with the
            // child's name passed along to tell proxy from registry.
            if constexpr (requires { detail::translate(from.event); }) {
              out = detail::translate(from.event);
            } else {
              out = detail::translate_reqresp<name_of<F>(), E>(from.event);
            }
          },
          *be);
    }
    return out;
  }

  // Maps by name instead of casting, so the two enums need not share their numbering. A value
  // outside the cases ends in the same result as kDisconnectedAndNotDialing.
  static p2p::swarm::DialCondition stack_condition(DialCondition c) {
    switch (c) {
      case DialCondition::kAlways: return p2p::swarm::DialCondition::kAlways;
      case DialCondition::kNotConnected: return p2p::swarm::DialCondition::kNotConnected;
      case DialCondition::kDisconnectedAndNotDialing: break;
    }
    return p2p::swarm::DialCondition::kDisconnectedAndNotDialing;
  }

  template <typename F>
  static constexpr auto name_of() {
    return name_value<F>::value;
  }
  // Left undefined on purpose for the general case: a type that is not a From<N, E> stops the
  // build instead of getting a wrong name.
  template <typename F>
  struct name_value;
  // Reads the child's name back out of the event wrapper's type, so From<"proxy", E> gives "proxy"
  // as a constant usable as a template argument.
  template <p2p::swarm::Name N, typename E>
  struct name_value<p2p::swarm::From<N, E>> {
    static constexpr auto value = N;
  };

  p2p::swarm::Swarm& swarm_;
  Root& root_;
  // One flag per port, true from construction until the destructor clears it. It is held by
  // shared_ptr because a suspended `next_inputs` may outlive the port and must still be able to
  // read it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace network::event_loop
