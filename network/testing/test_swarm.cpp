/*
 * Returns a builder that turns an identity and swarm settings into a listening swarm with a
 * reduced set of behaviours. The relay client's two halves are split between the transport list
 * and the root behaviour, and optional children are passed as null pointers when switched off.
 * Listening comes last, once the swarm owns its transports and behaviours.
 */
#include "network/testing/test_swarm.hpp"

#include "network/src/swarm/leech_lockout.hpp"
#include "network/src/swarm/protocols.hpp"
#include "p2p/transport/tcp/tcp_transport.hpp"

namespace network::testing {

SwarmBuilder test_swarm_builder(TestSwarmOptions options) {
  // Options are captured by value because the builder runs after this function has returned.
  return [options](boost::asio::any_io_executor ex, const NodeIdentity& id,
                   SwarmSettings settings) -> base::Result<BuiltSwarm, std::string> {
    const auto& key = id.keypair;
    auto client = p2p::relay::make_client(ex, key);
    std::vector<std::unique_ptr<p2p::Transport>> transports;
    transports.push_back(std::move(client.transport));
    transports.push_back(std::make_unique<p2p::tcp::TcpTransport>(ex, key));

    std::unique_ptr<p2p::kad::Behaviour> kad;
    if (options.kademlia) {
      p2p::kad::Settings ks;
      ks.protocol = std::string(swarm::kKadProtocol);
      kad = std::make_unique<p2p::kad::Behaviour>(id.peer_id, ks);
      for (const auto& bp : settings.bootstrap_peers) kad->add_address(bp.peer, bp.addr);
      // In client mode the node queries the DHT but does not answer as a server.
      kad->set_mode(p2p::kad::Mode::kClient);
    }
    BuiltSwarm out;
    std::unique_ptr<p2p::relay::ServerBehaviour> server;
    if (settings.peer_relay) {
      // One map is shared by both limiters and the returned BuiltSwarm, so reservations and
      // circuits are judged against the same lockouts.
      out.leech_lockouts = std::make_shared<LeechLockoutMap>();
      p2p::relay::ServerBehaviourSettings ss;
      ss.core.reservation_limiters.push_back(std::make_shared<LeechLockoutLimiter>(out.leech_lockouts));
      ss.core.circuit_limiters.push_back(std::make_shared<LeechLockoutLimiter>(out.leech_lockouts));
      server = std::make_unique<p2p::relay::ServerBehaviour>(key, ss);
    }
    p2p::identify::Settings is;
    is.protocol_version = settings.identify_version;
    is.agent_version = std::string(swarm::kAgentVersion);
    // Arguments follow the child order in TestNodeBehaviour.
    auto root = std::make_unique<TestNodeBehaviour>(
        std::move(kad), std::move(client.behaviour), std::move(server),
        options.dcutr ? std::make_unique<p2p::dcutr::Behaviour>() : nullptr,
        std::make_unique<p2p::identify::Behaviour>(key.public_key(), is),
        std::make_unique<ProxyBehaviour>("proxy", proxy::ProxyCodec{}, swarm::proxy_settings(),
                                         node_proxy_admission(settings.inbound_budget)),
        std::make_unique<p2p::ping::Behaviour>());
    out.swarm = std::make_unique<p2p::swarm::Swarm>(ex, id.peer_id, std::move(transports), std::move(root));
    for (const auto& a : settings.listen) {
      // The first address that fails ends the build with its message, and the swarm made so far is
      // destroyed.
      if (auto r = out.swarm->listen(a); !r) return base::err(r.error().message);
    }
    return out;
  };
}

}  // namespace network::testing
