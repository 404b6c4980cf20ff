#pragma once
// What the swarm reports to the event loop, as plain facts: one struct per
// kind of event, carrying only what the loop's handlers read. The driver
// turns the swarm's own events into these; tests write them by hand.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "network/src/event_loop/state.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "protocol/src/peer_record.hpp"

namespace network::event_loop {
namespace in {

// ---- connections, listeners and addresses (the swarm itself) ----
// `remote_addr`: for a dialled connection the dialled address, for an
// accepted one the peer's send-back address, as text.
struct ConnectionEstablished { p2p::PeerId peer; ConnectionId conn = 0; std::string remote_addr; bool outbound = false; };
struct ConnectionClosed { p2p::PeerId peer; ConnectionId conn = 0; std::string remote_addr; std::string cause; };
struct OutgoingConnectionError { std::optional<p2p::PeerId> peer; std::string error; };
struct IncomingConnectionError { std::string error; std::string remote_addr = {}; };
struct Dialing { std::optional<p2p::PeerId> peer; };
// `listener`: the id the Listen action's outcome carried (0: not known).
struct NewListenAddr { p2p::Multiaddr addr; ListenerId listener = 0; };
struct ExpiredListenAddr { p2p::Multiaddr addr; ListenerId listener = 0; };
struct ListenerClosed { std::vector<p2p::Multiaddr> addrs; std::string reason; ListenerId listener = 0; };
struct ListenerError { std::string error; };
struct ExternalAddrConfirmed { p2p::Multiaddr addr; };
// The swarm no longer advertises `addr` (a mapping expired, a test failed).
struct ExternalAddrExpired { p2p::Multiaddr addr; };
// Inbound attempts, external candidates, peers' new addresses.
struct Unhandled { std::string what; };
// The swarm dropped `count` events of `source` ("swarm": its own) because
// they were not taken fast enough; for "swarm", `connected` holds the
// swarm's connections now, by peer and id (connection events may be among
// the lost, and those queued after the gap are already in it).
struct EventsDropped {
  std::string source;
  std::size_t count = 0;
  std::vector<std::pair<p2p::PeerId, ConnectionId>> connected = {};
};

// ---- behaviours ----
struct IdentifyReceived {
  p2p::PeerId peer;
  std::string protocol_version;
  std::vector<p2p::Multiaddr> listen_addrs;
  std::optional<p2p::Multiaddr> observed_addr;
  std::vector<std::string> protocols = {};  // the protocols the peer says it serves
};
struct MdnsDiscovered { std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> peers; };
struct MdnsExpired { std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> peers; };
struct PingFailed { p2p::PeerId peer; std::string error; };

// AutoNAT v2: one tested address and its verdict.
struct AutonatTested { p2p::Multiaddr addr; p2p::PeerId server; bool reachable = false; std::string error; };

struct UpnpMapped { p2p::Multiaddr addr; };
struct UpnpExpired { p2p::Multiaddr addr; };
struct UpnpNoGateway {};
struct UpnpGatewayNated {};

struct DcutrSucceeded { p2p::PeerId peer; ConnectionId direct = 0; };
struct DcutrFailed { p2p::PeerId peer; std::string error; };

struct RelayReservationAccepted { p2p::PeerId relay; };
// A reservation request the relay refused or that broke off: the relay
// client keeps its listener open and silent.
struct RelayReservationFailed { p2p::PeerId relay; std::string error; };
// A circuit through `relay` to a peer we dialled is up.
struct RelayOutboundCircuit { p2p::PeerId relay; };
// A peer reached us through a relay we listen on.
struct RelayInboundCircuit { p2p::PeerId src; };
// Any relay-server event; `closed_src` and `error` are set when it is a
// circuit that ended (error: none when it ended cleanly).
struct RelayServerEvent {
  std::string debug;
  std::optional<p2p::PeerId> closed_src;
  std::optional<std::string> error;
};

// ---- the record and proxy protocols (their handlers are built with the
// announcement, record and proxy layers) ----
// Kademlia events the loop does not act on, by their rendering.
struct KadEvent { std::string debug; };
// A peer asks us to keep a record (not stored by Kademlia itself).
struct KadInboundPut { p2p::PeerId source; base::Bytes key; base::Bytes value; };
// A peer announces a provider of `key` (not stored by Kademlia itself).
struct KadInboundProvider { p2p::PeerId source; base::Bytes key; p2p::PeerId provider; std::vector<p2p::Multiaddr> addrs; };
// A providers query's providers; the query then ends (KadProvidersDone).
struct KadProvidersFound { QueryId query = 0; std::vector<p2p::PeerId> providers; };
struct KadProvidersDone { QueryId query = 0; };
// A get-record query ended, with the value found under its key, if any.
struct KadRecordFetched { QueryId query = 0; base::Bytes key; std::optional<base::Bytes> value; };
// `asked`: the DHT peers the record or entry went to (0: nobody to store it with).
struct KadPutDone { base::Bytes key; bool ok = false; std::string detail; std::size_t asked = 1; };
struct KadProvideDone { base::Bytes key; bool ok = false; std::string detail; std::size_t asked = 1; };
struct KadRoutingUpdated { p2p::PeerId peer; };
struct GossipMessage { std::optional<p2p::PeerId> author; p2p::PeerId forwarder; base::Bytes data; };
// A peer joined the events topic.
struct GossipPeerSubscribed { p2p::PeerId peer; };
struct ProxyInbound { p2p::PeerId peer; base::Bytes payload; ResponseChannelId channel = 0; };
struct ProxyResponse { p2p::PeerId peer; RequestId request = 0; base::Bytes payload; };
struct ProxyOutboundFailure { p2p::PeerId peer; RequestId request = 0; std::string failure; bool unsupported = false; };
struct ProxyInboundFailure { p2p::PeerId peer; std::string failure; };
struct RegistryInbound { p2p::PeerId peer; std::string model_id; ResponseChannelId channel = 0; };
struct RegistryResponse { p2p::PeerId peer; RequestId request = 0; std::vector<protocol::PeerRecord> records; };
struct RegistryOutboundFailure { p2p::PeerId peer; RequestId request = 0; std::string failure; };

}  // namespace in

using SwarmInput =
    std::variant<in::ConnectionEstablished, in::ConnectionClosed, in::OutgoingConnectionError,
                 in::IncomingConnectionError, in::Dialing, in::NewListenAddr, in::ExpiredListenAddr,
                 in::ListenerClosed, in::ListenerError, in::ExternalAddrConfirmed, in::ExternalAddrExpired,
                 in::Unhandled,
                 in::IdentifyReceived, in::MdnsDiscovered, in::MdnsExpired, in::PingFailed, in::AutonatTested,
                 in::UpnpMapped, in::UpnpExpired, in::UpnpNoGateway, in::UpnpGatewayNated, in::DcutrSucceeded,
                 in::DcutrFailed, in::RelayReservationAccepted, in::RelayReservationFailed, in::RelayOutboundCircuit,
                 in::RelayInboundCircuit,
                 in::RelayServerEvent, in::KadEvent, in::KadInboundPut, in::KadInboundProvider,
                 in::KadProvidersFound, in::KadProvidersDone, in::KadRecordFetched, in::KadPutDone,
                 in::KadProvideDone, in::KadRoutingUpdated, in::GossipMessage, in::GossipPeerSubscribed, in::ProxyInbound, in::ProxyResponse,
                 in::ProxyOutboundFailure, in::ProxyInboundFailure, in::RegistryInbound, in::RegistryResponse,
                 in::RegistryOutboundFailure, in::EventsDropped>;

// Results of work the driver runs off the loop thread, posted back.
namespace done {
struct RoutingCacheLoaded { std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> pairs; };
struct RoutingCacheSaved { std::size_t contacts = 0; std::optional<std::string> error; };
struct Ipv6Probed { bool capable = false; bool rebootstrap = false; };
}  // namespace done
using OffThreadResult = std::variant<done::RoutingCacheLoaded, done::RoutingCacheSaved, done::Ipv6Probed>;

}  // namespace network::event_loop
