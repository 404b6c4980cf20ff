#pragma once
// The behaviour interface: how protocols take part in the swarm.
//
// The swarm hands every behaviour the same FromSwarm events in a fixed order
// and asks it, through poll(), for commands (ToSwarm). A behaviour holds no
// socket and no swarm pointer: it receives negotiated streams and may run
// coroutines on the context's executor for them, then calls wake() so the
// swarm polls it again. Events a behaviour reports for the application leave
// as ToSwarm::GenerateEvent carrying the behaviour's `Event` type (every
// behaviour declares one); composed.hpp tags them by child.
// Everything runs on the swarm's io_context thread.
#include <algorithm>
#include <any>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/swarm/error.hpp"
#include "p2p/transport/stream.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p::swarm {

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

struct ConnectionInfo {
  ConnectionId id = 0;
  PeerId peer;
  Multiaddr local_addr;
  Multiaddr remote_addr;
  bool outbound = false;
};

namespace from_swarm {
struct ConnectionEstablished { ConnectionInfo conn; std::size_t other_established; };
struct ConnectionClosed { ConnectionInfo conn; std::size_t remaining_established; std::string reason; };
struct DialFailure { std::optional<PeerId> peer; Error error; };
struct NewListenAddr { ListenerId listener; Multiaddr addr; };
struct ExpiredListenAddr { ListenerId listener; Multiaddr addr; };
// A listener met an error and goes on.
struct ListenerError { ListenerId listener; TransportError error; };
// The node's confirmed external addresses (Swarm::add_external_address).
struct ExternalAddrConfirmed { Multiaddr addr; };
struct ExternalAddrExpired { Multiaddr addr; };
// What identify learnt about a peer on one of its connections (a reply to our
// request, or a push), for every behaviour that wants it.
struct PeerIdentified {
  PeerId peer;
  ConnectionId conn = 0;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;  // where the peer sees us
  std::string protocol_version;
  std::string agent_version;
};
}  // namespace from_swarm
using FromSwarm = std::variant<from_swarm::ConnectionEstablished, from_swarm::ConnectionClosed,
                               from_swarm::DialFailure, from_swarm::NewListenAddr, from_swarm::ExpiredListenAddr,
                               from_swarm::ListenerError, from_swarm::ExternalAddrConfirmed,
                               from_swarm::ExternalAddrExpired, from_swarm::PeerIdentified>;

// When a dial to a peer goes ahead (a dial without a peer always does).
enum class DialCondition {
  kAlways,                     // even when connected or being dialled
  kNotConnected,               // only without an open connection to the peer
  kDisconnectedAndNotDialing,  // only without a connection and without a dial under way
};

// One dial. Its addresses are tried first, in order, then (for a peer, with
// add_behaviour_addresses) what the behaviours know of the peer; at most
// Settings::max_concurrent_dial_addresses at once, the first upgraded wins.
struct DialOpts {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  DialCondition condition = DialCondition::kAlways;
  bool add_behaviour_addresses = true;
  // Transport::dial's role and port use: the listening role for a hole punch.
  DialParams params = {};
};

namespace to_swarm {
struct Dial { DialOpts opts; };
// Opens a stream to `peer` (on `conn` if given) negotiating `protocols`;
// the outcome comes back through on_outbound_stream / on_outbound_stream_failed.
struct OpenStream {
  PeerId peer;
  std::optional<ConnectionId> conn;
  std::vector<std::string> protocols;
  std::uint64_t token = 0;
};
struct CloseConnection { PeerId peer; std::optional<ConnectionId> conn; };
struct GenerateEvent { std::any event; };
// Tells every behaviour (from_swarm::PeerIdentified) what a peer said about itself.
struct ReportPeerIdentified { from_swarm::PeerIdentified info; };
// `count` events of `source` (a behaviour's name; empty: the reporter's own)
// were dropped because the swarm was not polled; the application hears of it.
struct ReportDropped { std::size_t count = 0; std::string source; };
}  // namespace to_swarm
using ToSwarm = std::variant<to_swarm::Dial, to_swarm::OpenStream, to_swarm::CloseConnection, to_swarm::GenerateEvent,
                             to_swarm::ReportPeerIdentified, to_swarm::ReportDropped>;

inline constexpr std::size_t kDefaultMaxQueuedEvents = 16384;

// A behaviour's commands waiting for the swarm's next poll(). Events for the
// application (GenerateEvent) are bounded: beyond the capacity they are
// dropped and take() reports the count (ReportDropped) where the gap is.
// Other commands are never dropped: the protocol waits on their outcome.
class Outbox {
 public:
  explicit Outbox(std::size_t max_events = kDefaultMaxQueuedEvents) : max_events_(max_events) {}
  void set_capacity(std::size_t max_events) { max_events_ = max_events; }
  void push_back(ToSwarm c);
  std::optional<ToSwarm> take();
  bool empty() const { return q_.empty() && pending_drops_ == 0; }
  std::size_t size() const { return q_.size(); }

 private:
  struct Entry {
    ToSwarm command;
    std::size_t dropped_before;
  };
  std::deque<Entry> q_;
  std::size_t max_events_;
  std::size_t events_ = 0;  // GenerateEvent entries in q_
  std::size_t pending_drops_ = 0;
};

// What a behaviour may ask of the swarm without holding it.
class Context {
 public:
  virtual ~Context() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual void wake() = 0;
  virtual const PeerId& local_peer() const = 0;
  virtual std::vector<Multiaddr> listen_addresses() const = 0;
  // Addresses confirmed reachable from outside (mapped, pinholed, tested).
  virtual std::vector<Multiaddr> external_addresses() const { return {}; }
  // What we tell peers we are reachable at: listen addresses, then the
  // external ones not among them.
  std::vector<Multiaddr> advertised_addresses() const;
  // Protocols accepted inbound, over every behaviour.
  virtual std::vector<std::string> supported_protocols() const = 0;
  // How many events a behaviour keeps for the application between polls.
  virtual std::size_t max_queued_events() const { return kDefaultMaxQueuedEvents; }
};

class Behaviour {
 public:
  virtual ~Behaviour() = default;
  virtual std::string_view name() const = 0;
  // Called once, before any other call.
  virtual void attach(Context& cx) {
    cx_ = &cx;
    out_.set_capacity(cx.max_queued_events());
  }
  virtual std::vector<std::string> inbound_protocols() const { return {}; }
  // Whether `protocol` is one of inbound_protocols(). Asked for every
  // inbound stream: behaviours with a fixed list answer it without a copy.
  virtual bool handles_inbound(std::string_view protocol) const {
    const auto ps = inbound_protocols();
    return std::find(ps.begin(), ps.end(), protocol) != ps.end();
  }
  virtual void on_swarm_event(const FromSwarm&) {}
  virtual void on_inbound_stream(const ConnectionInfo&, const std::string& /*protocol*/, std::shared_ptr<Stream> s) {
    s->reset();
  }
  virtual void on_outbound_stream(std::uint64_t /*token*/, const ConnectionInfo&, const std::string& /*protocol*/,
                                  std::shared_ptr<Stream> s) {
    s->reset();
  }
  virtual void on_outbound_stream_failed(std::uint64_t /*token*/, const PeerId&, const Error& /*error*/) {}
  // Addresses this behaviour knows for `peer`, tried after a dial's own.
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId&) { return {}; }
  virtual std::optional<ToSwarm> poll() = 0;

 protected:
  Context* cx_ = nullptr;
  Outbox out_;  // what poll() hands out, for behaviours that queue their commands
};

namespace detail {
// The one place a behaviour event leaves its type erasure: the swarm carries
// events as std::any so it need not know every behaviour; the composed forms
// (composed.hpp) and behaviour_event() (swarm.hpp) hand them out typed.
template <typename E>
const E* event_cast(const std::any& a) { return std::any_cast<E>(&a); }
template <typename E>
E* event_cast(std::any& a) { return std::any_cast<E>(&a); }
}  // namespace detail

}  // namespace p2p::swarm
