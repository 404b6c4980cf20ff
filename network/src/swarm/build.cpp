/*
 * Holds the node's protocol settings and assembles the swarm from them. build_swarm makes the
 * transport, creates each protocol behaviour, moves them all into one NodeBehaviour, sizes the
 * connection limits from the process's open-file limit and then starts the listeners. A step that
 * reports failure ends the build with its error text. The result carries the swarm, a plain
 * pointer to the behaviour inside it, and the lockout map when relaying is on.
 */
#include "network/src/swarm/build.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "base/log.hpp"
#include "network/src/swarm/ipv6_probe.hpp"
#include "network/src/swarm/protocols.hpp"
#include "network/src/transport/node_transport.hpp"

namespace network {
namespace {

using namespace std::chrono_literals;
namespace sw = p2p::swarm;

auto swarm_log() { return base::logger("velthorne_network::swarm"); }

// Addresses a dial tries at once (the swarm's max_concurrent_dial_addresses).
constexpr std::uint64_t kDialAttemptsAtOnce = 8;

}  // namespace

p2p::kad::Settings node_kad_settings() {
  p2p::kad::Settings k;
  k.protocol = std::string(swarm::kKadProtocol);
  k.max_message_size = 16384;
  k.store = {1024, 66560, 20, 1024};
  k.k = 20;
  k.pending_timeout = 60s;
  k.query_timeout = 10s;
  k.replication = 20;
  k.parallelism = 3;
  k.disjoint_paths = true;
  // Must stay longer than the publication interval below. At 300 s against 120 s, a record
  // survives one missed publication, since the next comes at 240 s.
  k.record_ttl = 300s;
  k.record_replication_interval = 60s;
  k.record_publication_interval = 120s;
  // Same margin as for records: two publication rounds fit in one lifetime.
  k.provider_ttl = 300s;
  k.provider_publication_interval = 120s;
  k.bootstrap_interval = 300s;
  k.bootstrap_throttle = 500ms;
  k.filter_inbound_stores = true;  // the event loop checks and stores them
  k.cache_candidates = 3;
  return k;
}

p2p::relay::ServerBehaviourSettings node_relay_server_settings(std::shared_ptr<const LeechLockoutMap> lockouts) {
  p2p::relay::ServerBehaviourSettings s;
  auto& c = s.core;
  c.max_reservations = 64;
  c.max_reservations_per_peer = 4;
  c.reservation_duration = 3600s;
  c.max_circuits = 128;
  c.max_circuits_per_peer = 4;
  c.max_circuit_duration = 3600s;
  // 200 MiB for one circuit.
  c.max_circuit_bytes = 209'715'200;
  // Per peer id 30 / 120 s, per IP address 60 / 60 s, then the lockouts, for
  // reservations and for circuit sources alike.
  auto limiters = [&] {
    p2p::relay::LimiterList l{std::make_shared<p2p::relay::PeerIdRateLimiter>(p2p::relay::TokenBucketSettings{30, 120s}),
                              std::make_shared<p2p::relay::IpRateLimiter>(p2p::relay::TokenBucketSettings{60, 60s})};
    // Both lists point at the same map, so a lockout entered there counts for reservations and
    // circuits together.
    l.push_back(std::make_shared<LeechLockoutLimiter>(lockouts));
    return l;
  };
  // Called once per list so that each gets its own rate buckets; a peer that used up its 30
  // reservation tokens still has its circuit tokens.
  c.reservation_limiters = limiters();
  c.circuit_limiters = limiters();
  return s;
}

p2p::autonat::Settings node_autonat_settings() {
  p2p::autonat::Settings a;
  a.client.max_candidates = 10;
  a.client.probe_interval = 5s;
  return a;
}

p2p::identify::Settings node_identify_settings(std::string protocol_version) {
  p2p::identify::Settings i;
  i.protocol_version = std::move(protocol_version);
  i.agent_version = std::string(swarm::kAgentVersion);
  i.interval = 300s;
  i.push_listen_addr_updates = true;
  i.cache_size = 100;
  return i;
}

p2p::mdns::DriverSettings node_mdns_settings() {
  p2p::mdns::DriverSettings m;
  m.core.query_interval = 300s;
  // Longer than the query interval by 60 s, so an answer does not expire before the next query is
  // due.
  m.core.ttl = 360s;
  m.core.enable_ipv6 = false;
  return m;
}

p2p::gossipsub::Settings node_gossipsub_settings() {
  p2p::gossipsub::Settings g;
  g.protocols = {std::string(p2p::gossipsub::kProtocolV11), std::string(p2p::gossipsub::kProtocolV10)};
  g.max_transmit_size = 65536;
  // Keep mesh_n_low <= mesh_n <= mesh_n_high: the mesh is refilled below the low mark and trimmed
  // above the high one, towards mesh_n.
  g.mesh_n = 3;
  g.mesh_n_low = 1;
  g.mesh_n_high = 6;
  g.mesh_outbound_min = 1;
  g.gossip_lazy = 6;
  // Nodes that know only the seed hear from it by gossip alone; a factor
  // below 1 left a share of them out of each round.
  g.gossip_factor = 1.0;
  g.retain_scores = 4;
  g.heartbeat_initial_delay = 5s;
  g.heartbeat_interval = 1s;
  g.fanout_ttl = 60s;
  // Counted in heartbeats: at one per second a message can be fetched for about 5 s and is
  // advertised for the first 3. history_gossip must not exceed history_length.
  g.history_length = 5;
  g.history_gossip = 3;
  // Far longer than the message history, so a message offered again by a slower peer is still
  // known as a duplicate.
  g.duplicate_cache_time = 60s;
  // Ticks are heartbeats, so this is 300 s at the 1 s interval. Changing the interval changes this
  // and the opportunistic graft period too.
  g.check_explicit_peers_ticks = 300;
  g.prune_backoff = 60s;
  g.unsubscribe_backoff = 10s;
  g.backoff_slack = 1;
  g.prune_peers = 0;
  g.flood_publish = true;
  g.graft_flood_threshold = 10s;
  g.opportunistic_graft_ticks = 60;
  g.opportunistic_graft_peers = 2;
  g.gossip_retransmission = 3;
  g.max_messages_per_rpc = 0;
  g.max_ihave_length = 5000;
  g.max_ihave_messages = 10;
  g.iwant_followup_time = 3s;
  g.published_message_ids_cache_time = 10s;
  g.allow_self_origin = false;
  g.message_id = p2p::gossipsub::default_message_id;
  return g;
}

p2p::ping::Settings node_ping_settings() { return {15s, 20s}; }

p2p::upnp::Settings node_upnp_settings() {
  p2p::upnp::Settings u;
  u.description = std::string(swarm::kUpnpDescription);
  return u;
}

Admission node_proxy_admission(proxy::InboundBudgetSettings budget) {
  return Admission{budget, proxy::overload_reply};
}

// Splits half of the open-file limit between pending and established connections, leaving the
// other half for the rest of the process. A limit of 1024 gives a share of 512: 64 pending
// inbound, 16 pending outbound with 8 attempts each (128), and the remaining 320 established. At
// the very small end the lower bounds win over the share.
p2p::swarm::ConnectionLimits node_connection_limits(std::uint64_t fd_limit) {
  const std::uint64_t share = fd_limit / 2;
  p2p::swarm::ConnectionLimits l;
  l.max_pending_inbound = std::clamp<std::uint64_t>(share / 8, 4, 256);
  // Divided by the attempts as well, because one pending dial can hold up to 8 sockets.
  l.max_pending_outbound = std::clamp<std::uint64_t>(share / (4 * kDialAttemptsAtOnce), 2, 128);
  const std::uint64_t pending = *l.max_pending_inbound + *l.max_pending_outbound * kDialAttemptsAtOnce;
  // The test keeps the unsigned subtraction from wrapping, which would turn a tiny share into the
  // maximum of 4096.
  l.max_established = std::clamp<std::uint64_t>(share > pending ? share - pending : 0, 8, 4096);
  // A peer needs a few (a direct and a relayed path, crossing dials); more is a flood.
  l.max_established_per_peer = 8;
  return l;
}

// The most descriptors these limits let connections use, counting each pending dial as 8. An unset
// limit adds nothing. The limits made for 1024 files give 320 + 64 + 128 = 512.
std::uint64_t node_connection_descriptors(const p2p::swarm::ConnectionLimits& l) {
  return l.max_established.value_or(0) + l.max_pending_inbound.value_or(0) +
         l.max_pending_outbound.value_or(0) * kDialAttemptsAtOnce;
}

std::uint64_t open_file_limit() {
  constexpr std::uint64_t kMost = std::uint64_t{1} << 20;
  struct rlimit r {};
  // If the limit cannot be read, 1024 is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  // An unlimited or huge value is capped at 1048576 to keep the later arithmetic in a sensible
  // range.
  if (r.rlim_cur == RLIM_INFINITY) return kMost;
  return std::min<std::uint64_t>(r.rlim_cur, kMost);
}

base::Result<BuiltSwarm, std::string> build_swarm(boost::asio::any_io_executor ex, const NodeIdentity& identity,
                                                  SwarmSettings settings) {
  const p2p::PeerId& local = identity.peer_id;
  auto transport = build_node_transport(ex, identity);

  auto kad = std::make_unique<p2p::kad::Behaviour>(local, node_kad_settings());
  for (const auto& b : settings.bootstrap_peers) (void)kad->add_address(b.peer, b.addr);  // self is refused
  // In client mode the node queries the table but does not serve it to others.
  kad->set_mode(p2p::kad::Mode::kClient);

  auto dcutr = std::make_unique<p2p::dcutr::Behaviour>();
  auto identify = std::make_unique<p2p::identify::Behaviour>(identity.keypair.public_key(),
                                                             node_identify_settings(settings.identify_version));
  auto mdns = p2p::mdns::Behaviour::make(ex, local, node_mdns_settings());
  if (!mdns) return base::err(std::move(mdns).error().message);
  auto autonat = std::make_unique<p2p::autonat::Behaviour>(node_autonat_settings());
  auto proxy = std::make_unique<ProxyBehaviour>("proxy", proxy::ProxyCodec{}, swarm::proxy_settings(),
                                                node_proxy_admission(settings.inbound_budget));
  auto registry = std::make_unique<RegistryBehaviour>("registry", registry::RegistryCodec{}, swarm::registry_settings());

  // Gets its own copy of the key pair, as the caller's identity is const and is used again for the
  // relay server.
  auto gossip = p2p::gossipsub::Behaviour::make(identity.keypair.clone(), node_gossipsub_settings());
  if (!gossip) return base::err(std::move(gossip).error().message);  // "gossipsub config: {}"
  // Done before the swarm exists, so the topic is in place before the first connection.
  if (!(*gossip)->subscribe(std::string(swarm::kEventsTopic))) {
    return base::err("gossipsub subscribe: refused to subscribe to " + std::string(swarm::kEventsTopic));
  }
  auto ping = std::make_unique<p2p::ping::Behaviour>(node_ping_settings());
  auto upnp = std::make_unique<p2p::upnp::Behaviour>(node_upnp_settings());

  // Both pointers stay null unless peer_relay is set, and the null map is returned as it is, so
  // callers must test for it.
  std::shared_ptr<LeechLockoutMap> lockouts;
  std::unique_ptr<p2p::relay::ServerBehaviour> relay_server;
  if (settings.peer_relay) {
    lockouts = std::make_shared<LeechLockoutMap>();
    relay_server = std::make_unique<p2p::relay::ServerBehaviour>(identity.keypair, node_relay_server_settings(lockouts));
  }

  auto root = std::make_unique<NodeBehaviour>(std::move(kad), std::move(transport.relay_client), std::move(relay_server),
                                              std::move(dcutr), std::move(autonat), std::move(identify),
                                              std::move(*mdns), std::move(proxy), std::move(registry),
                                              std::move(*gossip), std::move(ping), std::move(upnp));
  // Taken before root is moved away. Moving the unique_ptr does not move the object, but the
  // pointer owns nothing and must not be used after the behaviour is destroyed.
  NodeBehaviour* behaviour = root.get();
  sw::Settings ss;
  ss.idle_connection_timeout = 300s;
  // Must be the constant the limits are computed with, or the descriptor count per dial would be
  // wrong.
  ss.max_concurrent_dial_addresses = kDialAttemptsAtOnce;
  ss.max_negotiating_inbound_streams = 128;
  const std::uint64_t fds = open_file_limit();
  ss.limits = node_connection_limits(fds);
  swarm_log()->debug("connection limits established={} per_peer={} pending_inbound={} pending_outbound={} fd_limit={}",
                     *ss.limits.max_established, *ss.limits.max_established_per_peer,
                     *ss.limits.max_pending_inbound, *ss.limits.max_pending_outbound, fds);
  auto node_swarm = std::make_unique<sw::Swarm>(ex, local, std::move(transport.members), std::move(root), ss);

  // Probed once for all addresses. A skipped IPv6 address is no error, so the build can succeed
  // with fewer listeners than asked for, even none.
  const bool ipv6 = probe_outbound_ipv6();
  for (const auto& addr : settings.listen) {
    if (!ipv6 && multiaddr_is_ip6(addr)) {
      swarm_log()->info("F-9: skipping IPv6 listen addr (no working outbound IPv6) addr={}", addr.to_string());
      continue;
    }
    // A listener that fails ends the build, and the local swarm is destroyed with whatever it had
    // started.
    if (auto l = node_swarm->listen(addr); !l) return base::err(l.error().message);
  }
  return BuiltSwarm{std::move(node_swarm), behaviour, std::move(lockouts)};
}

}  // namespace network
