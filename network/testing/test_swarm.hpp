#pragma once
// A reduced swarm builder for tests that need nodes with fewer ways to each
// other than the node's own composition gives them: TCP, the relay v2 client
// and, with peer relay on, the relay server behind the leech-lockout limiter,
// Kademlia on the node's protocol and DCUtR (each optional), identify, the
// proxy protocol and ping, under the node's child names. What it leaves out
// (AutoNAT, mDNS, gossipsub, the registry, UPnP) the event loop finds absent
// and says so when asked to use it.
#include "network/src/node/start.hpp"
#include "network/src/swarm/build.hpp"
#include "network/src/swarm/node_behaviour.hpp"
#include "p2p/dcutr/behaviour.hpp"
#include "p2p/identify/behaviour.hpp"
#include "p2p/kad/behaviour.hpp"
#include "p2p/ping/behaviour.hpp"
#include "p2p/relay/client.hpp"
#include "p2p/relay/server_behaviour.hpp"
#include "p2p/swarm/composed.hpp"

namespace network::testing {

using TestNodeBehaviour = p2p::swarm::Composed<
    p2p::swarm::Child<"kademlia", p2p::kad::Behaviour>, p2p::swarm::Child<"relay_client", p2p::relay::ClientBehaviour>,
    p2p::swarm::Child<"relay_server", p2p::relay::ServerBehaviour>, p2p::swarm::Child<"dcutr", p2p::dcutr::Behaviour>,
    p2p::swarm::Child<"identify", p2p::identify::Behaviour>, p2p::swarm::Child<"proxy", ProxyBehaviour>,
    p2p::swarm::Child<"ping", p2p::ping::Behaviour>>;

struct TestSwarmOptions {
  bool kademlia = true;
  bool dcutr = true;
};

SwarmBuilder test_swarm_builder(TestSwarmOptions options = {});

}  // namespace network::testing
