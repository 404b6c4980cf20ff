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
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/transport/stream.hpp"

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
struct DialFailure { std::optional<PeerId> peer; std::string error; };
struct NewListenAddr { ListenerId listener; Multiaddr addr; };
struct ExpiredListenAddr { ListenerId listener; Multiaddr addr; };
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
                               from_swarm::PeerIdentified>;

struct DialOpts {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  // Hole punching: upgrade as the listening side (Transport::dial_as_listener).
  bool as_listener = false;
  // Dial `addresses` only, without the behaviours' addresses of `peer`.
  bool only_given_addresses = false;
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
}  // namespace to_swarm
using ToSwarm = std::variant<to_swarm::Dial, to_swarm::OpenStream, to_swarm::CloseConnection, to_swarm::GenerateEvent,
                             to_swarm::ReportPeerIdentified>;

// What a behaviour may ask of the swarm without holding it.
class Context {
 public:
  virtual ~Context() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual void wake() = 0;
  virtual const PeerId& local_peer() const = 0;
  virtual std::vector<Multiaddr> listen_addresses() const = 0;
  // Protocols accepted inbound, over every behaviour.
  virtual std::vector<std::string> supported_protocols() const = 0;
};

class Behaviour {
 public:
  virtual ~Behaviour() = default;
  virtual std::string_view name() const = 0;
  // Called once, before any other call.
  virtual void attach(Context& cx) { cx_ = &cx; }
  virtual std::vector<std::string> inbound_protocols() const { return {}; }
  virtual void on_swarm_event(const FromSwarm&) {}
  virtual void on_inbound_stream(const ConnectionInfo&, const std::string& /*protocol*/, std::shared_ptr<Stream> s) {
    s->reset();
  }
  virtual void on_outbound_stream(std::uint64_t /*token*/, const ConnectionInfo&, const std::string& /*protocol*/,
                                  std::shared_ptr<Stream> s) {
    s->reset();
  }
  virtual void on_outbound_stream_failed(std::uint64_t /*token*/, const PeerId&, const std::string& /*error*/) {}
  // Addresses this behaviour knows for `peer`, tried after a dial's own.
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId&) { return {}; }
  virtual std::optional<ToSwarm> poll() = 0;

 protected:
  Context* cx_ = nullptr;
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
