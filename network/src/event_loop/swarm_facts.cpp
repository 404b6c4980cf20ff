// What the loop keeps of the swarm's own state, from the swarm's events: the
// live connections per peer, the listeners through relays (one per relay:
// a reserved one stands, one whose reservation failed gives way to the next
// request), and the identified peers that may test our reachability.
#include <algorithm>

#include "network/src/event_loop/addresses.hpp"
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "p2p/autonat/codec.hpp"

namespace network::event_loop {
namespace {
constexpr std::size_t kMaxAutonatServers = 16;
constexpr std::size_t kMaxRetiredListeners = 64;
}  // namespace

bool EventLoopCore::track(SwarmInput& e, const Now& now) {
  if (auto* est = std::get_if<in::ConnectionEstablished>(&e)) {
    track_established(*est);
  } else if (auto* cl = std::get_if<in::ConnectionClosed>(&e)) {
    track_closed(*cl);
  } else if (auto* d = std::get_if<in::EventsDropped>(&e)) {
    if (d->source == "swarm") resync_connections(d->connected);
  } else if (auto* l = std::get_if<in::NewListenAddr>(&e)) {
    if (retired_listeners_.contains(l->listener)) return false;
    if (auto it = circuit_listeners_.find(l->listener); it != circuit_listeners_.end()) it->second.addrs.push_back(l->addr);
  } else if (auto* x = std::get_if<in::ExpiredListenAddr>(&e)) {
    if (retired_listeners_.contains(x->listener)) return false;
    if (auto it = circuit_listeners_.find(x->listener); it != circuit_listeners_.end()) std::erase(it->second.addrs, x->addr);
  } else if (auto* c = std::get_if<in::ListenerClosed>(&e)) {
    if (retired_listeners_.erase(c->listener)) return false;
    if (auto it = circuit_listeners_.find(c->listener); it != circuit_listeners_.end()) {
      // A relay listener that lost its reservation first still names its relay.
      if (c->addrs.empty()) c->addrs.push_back(it->second.requested);
      circuit_listeners_.erase(it);
    }
  } else if (auto* f = std::get_if<in::RelayReservationFailed>(&e)) {
    on_reservation_failed(*f, now);
    return false;
  } else if (auto* i = std::get_if<in::IdentifyReceived>(&e)) {
    note_autonat_server(i->peer, i->protocols);
  }
  return true;
}

void EventLoopCore::track_established(const in::ConnectionEstablished& e) {
  auto& ids = conns_[e.peer];
  if (std::find(ids.begin(), ids.end(), e.conn) == ids.end()) ids.push_back(e.conn);
}

void EventLoopCore::track_closed(const in::ConnectionClosed& e) {
  auto it = conns_.find(e.peer);
  if (it == conns_.end()) return;
  std::erase(it->second, e.conn);
  if (it->second.empty()) conns_.erase(it);
}

// The events still queued behind the gap happened before this list was
// taken: establishments among them are in it already, closings are not.
void EventLoopCore::resync_connections(const std::vector<std::pair<p2p::PeerId, ConnectionId>>& connected) {
  PeerMap<std::vector<ConnectionId>> now;
  for (const auto& [peer, id] : connected) now[peer].push_back(id);
  conns_ = std::move(now);
}

void EventLoopCore::close_all(const p2p::PeerId& peer) {
  auto it = conns_.find(peer);
  if (it == conns_.end()) return;
  const auto ids = it->second;
  for (auto id : ids) run(act::CloseConnection{id});
}

Outcome EventLoopCore::listen_on(const p2p::Multiaddr& addr) {
  const auto relay = relay_peer_of(addr);
  if (relay) {
    auto it = std::find_if(circuit_listeners_.begin(), circuit_listeners_.end(),
                           [&](const auto& kv) { return kv.second.relay == *relay; });
    if (it != circuit_listeners_.end()) {
      // Still reserved there: nothing to ask for.
      if (!it->second.addrs.empty()) return Outcome{std::nullopt, it->first, {}};
      // Reservation gone: this listener gives way to the new request.
      retire_listener(it->first);
    }
  }
  auto o = run(act::Listen{addr});
  if (o.ok() && relay) circuit_listeners_[o.id] = CircuitListener{*relay, addr, {}};
  return o;
}

void EventLoopCore::retire_listener(ListenerId id) {
  circuit_listeners_.erase(id);
  // Refused: the swarm has no such listener, so no late events will come.
  if (!run(act::RemoveListener{id}).ok()) return;
  retired_listeners_.insert(id);
  // A closing lost among dropped events would keep its id here for good;
  // ids only grow, so the oldest go first.
  while (retired_listeners_.size() > kMaxRetiredListeners) retired_listeners_.erase(retired_listeners_.begin());
}

// A failed reservation leaves the relay client's listener open and silent:
// the loop hears of it as that listener closing, and schedules its own retry.
void EventLoopCore::on_reservation_failed(const in::RelayReservationFailed& e, const Now& now) {
  log().debug("relay reservation failed relay_peer_id={} error={}", e.relay.to_string(), e.error);
  auto it = std::find_if(circuit_listeners_.begin(), circuit_listeners_.end(),
                         [&](const auto& kv) { return kv.second.relay == e.relay; });
  if (it == circuit_listeners_.end() || !it->second.addrs.empty()) return;
  auto requested = it->second.requested;
  retire_listener(it->first);
  on_listener_closed(in::ListenerClosed{{std::move(requested)}, "relay reservation failed: " + e.error}, now);
}

// A peer that says it answers AutoNAT v2 dial requests is one our client may
// ask to test our addresses; the most recent few are kept.
void EventLoopCore::note_autonat_server(const p2p::PeerId& peer, const std::vector<std::string>& protocols) {
  if (std::find(protocols.begin(), protocols.end(), p2p::autonat::kDialRequestProtocolId) == protocols.end()) return;
  if (std::find(autonat_servers_.begin(), autonat_servers_.end(), peer) != autonat_servers_.end()) return;
  if (autonat_servers_.size() >= kMaxAutonatServers) {
    run(act::RemoveAutonatServer{autonat_servers_.front()});
    autonat_servers_.pop_front();
  }
  if (run(act::AddAutonatServer{peer}).ok()) autonat_servers_.push_back(peer);  // refused: no AutoNAT client
}

}  // namespace network::event_loop
