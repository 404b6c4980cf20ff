#pragma once
// The node's composed behaviour: twelve children in a fixed order. Swarm
// events reach them in this order and inbound streams go to the first that
// lists the protocol; NodeBehaviourEvent has one alternative per child, in
// the same order, each carrying that child's own event:
//
//    1 kademlia      "/velthorne/kad/1.0.0" only, client mode until the event loop promotes it
//    2 relay_client  circuit relay v2 client (reservations, relayed dials)
//    3 relay_server  circuit relay v2 server; an empty, idle slot unless the node relays for others
//    4 dcutr         direct connection upgrade through relay
//    5 autonat       AutoNAT v2 client (no server)
//    6 identify      protocol version "velthorne/0.1.0"
//    7 mdns          IPv4 discovery on the local network
//    8 proxy         "/velthorne/tensor/1.0.0" both ways, inbound byte budgets
//    9 registry      "/velthorne/registry/1.0.0", outbound only
//   10 gossipsub     signed, strict; the node subscribes to "velthorne/swarm/v1/events"
//   11 ping          every 15 s
//   12 upnp          port mappings on the gateway
//
// The settings functions give every value the node runs with, whether or
// not it is the stack's default, so the node does not change when a
// default does. io_context thread only.
#include <memory>

#include "network/src/proxy/codec.hpp"
#include "network/src/registry_proto/codec.hpp"
#include "network/src/swarm/leech_lockout.hpp"
#include "network/src/swarm/request_response.hpp"
#include "p2p/autonat/behaviour.hpp"
#include "p2p/dcutr/behaviour.hpp"
#include "p2p/gossipsub/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/mdns/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/server_behaviour.hpp"
#include "p2p/swarm/composed.hpp"
#include "p2p/upnp/behaviour.hpp"

namespace network {

using ProxyBehaviour = RequestResponse<proxy::ProxyCodec>;
using RegistryBehaviour = RequestResponse<registry::RegistryCodec>;

using NodeBehaviour = p2p::swarm::Composed<
    p2p::swarm::Child<"kademlia", p2p::kad::Behaviour>, p2p::swarm::Child<"relay_client", p2p::relay::ClientBehaviour>,
    p2p::swarm::Child<"relay_server", p2p::relay::ServerBehaviour>, p2p::swarm::Child<"dcutr", p2p::dcutr::Behaviour>,
    p2p::swarm::Child<"autonat", p2p::autonat::Behaviour>, p2p::swarm::Child<"identify", p2p::identify::Behaviour>,
    p2p::swarm::Child<"mdns", p2p::mdns::Behaviour>, p2p::swarm::Child<"proxy", ProxyBehaviour>,
    p2p::swarm::Child<"registry", RegistryBehaviour>, p2p::swarm::Child<"gossipsub", p2p::gossipsub::Behaviour>,
    p2p::swarm::Child<"ping", p2p::ping::Behaviour>, p2p::swarm::Child<"upnp", p2p::upnp::Behaviour>>;

// One alternative per child, in child order: From<"kademlia", kad::Event>, ...
using NodeBehaviourEvent = NodeBehaviour::Event;

p2p::kad::Settings node_kad_settings();
p2p::relay::ServerBehaviourSettings node_relay_server_settings(std::shared_ptr<const LeechLockoutMap> lockouts);
p2p::autonat::Settings node_autonat_settings();
p2p::identify::Settings node_identify_settings(std::string protocol_version);
p2p::mdns::DriverSettings node_mdns_settings();
p2p::gossipsub::Settings node_gossipsub_settings();
p2p::ping::Settings node_ping_settings();
p2p::upnp::Settings node_upnp_settings();
// The proxy's admission: the budgets given and the provider's overload reply.
Admission node_proxy_admission(proxy::InboundBudgetSettings budget);

}  // namespace network
