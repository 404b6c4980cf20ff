#pragma once
// EventLoopCore: the swarm event loop without I/O.
//
// It owns the EventLoopState and the loop's own values (bootstrap re-dial
// passes, the delayed relay listen, the six periodic timers) and is driven
// from outside with the time:
//
//   core.start(now);                       // once
//   for (;;) {
//     core.loop_head(now);
//     auto b = core.select(now, ready);     // which source to serve, or none
//     ... on_command / on_timer / on_pcp_addr / on_swarm_input ...
//     if (core.ended()) break;
//     sleep until an input arrives or core.next_deadline()
//   }
//
// Everything it does to the network leaves as an Action through the
// SwarmPort it was given, carried out at once by the port (the outcome
// says whether the swarm took it). File access and the IPv6 probe are
// actions too; the driver runs them off the loop thread and hands their
// results back through on_off_thread. Replies to commands go straight into
// their one-shot senders, which never block.
//
// The port only carries actions out and reports events. What follows from
// them is decided here: which peers are connected (counted from the
// connection events), which relay listener stays and which gives way, when a
// UPnP mapping becomes an external address, which identified peers may test
// our reachability.
//
// Handlers never fail and never wait: every problem is logged and the loop
// goes on. Single-threaded: one thread calls every member.
#include <array>
#include <deque>
#include <map>
#include <unordered_map>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/log_once.hpp"
#include "network/src/event_loop/action.hpp"
#include "network/src/event_loop/clock.hpp"
#include "network/src/event_loop/input.hpp"
#include "network/src/event_loop/settings.hpp"
#include "network/src/event_loop/state.hpp"
#include "network/src/handle/command.hpp"

namespace network::event_loop {

// The select's sources, in declaration order.
enum class Branch : std::uint8_t {
  kCommand = 0,
  kSweep = 1,      // 60 s
  kPath = 2,       // 5 s
  kPersist = 3,    // 300 s
  kUpnp = 4,       // 120 s
  kRereserve = 5,  // 250 ms
  kWatchdog = 6,   // 5 s
  kPcp = 7,
  kSwarm = 8,
};
inline constexpr std::size_t kBranchCount = 9;
inline constexpr std::size_t kTimerCount = 6;

// Whether the sources outside the core have something to hand over.
struct Ready {
  bool command = false;  // a command, or the channel reports closed
  bool pcp = false;
  bool swarm = false;
};

// Values of the loop head, kept beside the state.
struct LoopValues {
  std::vector<BootstrapPeer> retry_peers;
  std::uint32_t bootstrap_attempts = 0;
  Instant next_bootstrap_retry_at{};
  Instant circuit_listen_at{};
  bool circuit_listen_pending = true;
};

// True when a circuit's error text says it ran out of its byte budget.
bool is_max_circuit_bytes_error(std::string_view error_text);

class EventLoopCore {
 public:
  EventLoopCore(EventLoopSettings settings, CoreInputs inputs, SwarmPort& swarm);
  EventLoopCore(const EventLoopCore&) = delete;
  EventLoopCore& operator=(const EventLoopCore&) = delete;

  // Start-up: probe, PCP, Kademlia bootstrap, bootstrap dials, routing-cache
  // load, loop-head values, timers (each timer's first tick is due at once).
  void start(const Now& now);
  // Bootstrap re-dial pass and, once, the listen through the built-in relays.
  void loop_head(const Now& now);
  // The source to serve now: polling starts at a random branch and goes round.
  std::optional<Branch> select(const Now& now, Ready ready);
  // Earliest instant at which loop_head or a timer has work.
  std::optional<Instant> next_deadline() const;

  void on_command(SwarmCommand c, const Now& now);
  // Every sender gone and nothing queued: the loop ends.
  void on_command_channel_closed();
  // One tick of a timer branch (kSweep ... kWatchdog).
  void on_timer(Branch timer, const Now& now);
  void on_pcp_addr(const p2p::Multiaddr& addr, const Now& now);
  void on_swarm_input(SwarmInput e, const Now& now);
  void on_off_thread(OffThreadResult r, const Now& now);

  bool ended() const { return ended_; }
  // The loop ended by the shutdown command: its last gossip deserves a
  // moment on the wire before the swarm closes.
  bool drain_before_exit() const { return drain_before_exit_; }
  // The loop ends after the current handler (the shutdown command).
  void request_end() { ended_ = true; }

  // From the connection events seen so far (and the swarm's list after it
  // dropped events).
  bool is_connected(const p2p::PeerId& peer) const { return conns_.contains(peer); }
  std::size_t connected_peer_count() const { return conns_.size(); }

  EventLoopState& state() { return st_; }
  const EventLoopState& state() const { return st_; }
  const LoopValues& loop_values() const { return lv_; }
  const EventLoopSettings& settings() const { return s_; }
  const CoreInputs& inputs() const { return in_; }
  SwarmPort& swarm() { return sw_; }

  // ---- repair (also called by the handlers above) ----
  void rebootstrap(const Now& now, std::string_view reason);
  void schedule_relay_rereservation(const std::string& circuit, const Now& now);
  void arm_reactive_rebootstrap(std::string_view reason, const Now& now);
  void expire_stale_external_addrs();
  void remove_unreachable_peer(const p2p::PeerId& peer);
  void repunch(const p2p::PeerId& peer, const Now& now);

  std::vector<ProviderCandidate> provider_candidates_from_records(const std::vector<protocol::PeerRecord>& records) const;

  // The back-off after `attempt` schedules of one circuit.
  static std::uint64_t rereserve_backoff_ms(std::uint32_t attempt);

 private:
  // the swarm's facts the loop keeps itself (swarm_facts.cpp)
  // Connection and listener bookkeeping for one input; false when the input
  // is about a listener the loop retired and goes no further.
  bool track(SwarmInput& e, const Now& now);
  void track_established(const in::ConnectionEstablished& e);
  void track_closed(const in::ConnectionClosed& e);
  void resync_connections(const std::vector<std::pair<p2p::PeerId, ConnectionId>>& connected);
  // Listens on `addr`. Through a relay: a listener already reserved there
  // stands for it (nothing is asked), one without a reservation gives way.
  Outcome listen_on(const p2p::Multiaddr& addr);
  void retire_listener(ListenerId id);
  void on_reservation_failed(const in::RelayReservationFailed& e, const Now& now);
  void note_autonat_server(const p2p::PeerId& peer, const std::vector<std::string>& protocols);
  void close_all(const p2p::PeerId& peer);

  // start-up and timers
  void start_pcp();
  void relay_listen(const Now& now);
  void sweep(const Now& now);
  void retire_paths(const Now& now);
  void persist();
  void reassert_upnp();
  void rereserve_due(const Now& now);
  void watchdog(const Now& now);
  void warm_start(std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> pairs);
  void answer_stuck_requests(const Now& now);

  // commands
  void cmd_discover_providers(cmd::DiscoverProviders c, const Now& now);
  void cmd_query_registry(cmd::QueryRegistry c);
  NetworkStatusRecord network_status();
  // The served models with their providers; forgets the first sightings of
  // models no record names any more.
  std::vector<ServedModel> served_models();
  // Notes the first time a record of `model_id` was held.
  void note_model_known(const std::string& model_id);

  // swarm events
  void on_established(const in::ConnectionEstablished& e, const Now& now);
  void on_closed(const in::ConnectionClosed& e);
  void on_external_confirmed(const in::ExternalAddrConfirmed& e);
  void on_external_expired(const in::ExternalAddrExpired& e);
  void on_new_listen_addr(const in::NewListenAddr& e, const Now& now);
  void on_expired_listen_addr(const in::ExpiredListenAddr& e, const Now& now);
  void on_listener_closed(const in::ListenerClosed& e, const Now& now);
  void on_identify(in::IdentifyReceived e, const Now& now);
  void send_queued_forwards(const p2p::PeerId& peer, bool& sent_any, const Now& now);
  void note_candidate(const p2p::Multiaddr& a);
  bool was_offered(const p2p::Multiaddr& a) const;

  // NAT traversal
  void on_autonat(const in::AutonatTested& e);
  void on_upnp_mapped(const in::UpnpMapped& e);
  void on_upnp_expired(const in::UpnpExpired& e);
  // A UPnP address is put up as external unless AutoNAT found us private or
  // the swarm already has it.
  bool upnp_addr_wanted(const p2p::Multiaddr& a, const std::vector<p2p::Multiaddr>& external) const;
  void on_relay_server(const in::RelayServerEvent& e, const Now& now);
  void holepunch_and_reversal(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& listen);
  void set_kad_mode(KadMode m);
  void store_external_ip(const p2p::Multiaddr& a);

  // announcements (announce.cpp)
  void cmd_announce(cmd::Announce c, const Now& now);
  void cmd_withdraw(cmd::WithdrawModel c, const Now& now);
  void cmd_shutdown(cmd::Shutdown c, const Now& now);
  std::optional<std::string> publish_withdrawal(const std::string& model_id, const Now& now);

  // Kademlia records and discoveries (records.cpp)
  void on_kad_inbound_put(const in::KadInboundPut& e, const Now& now);
  void on_kad_inbound_provider(const in::KadInboundProvider& e);
  void on_kad_providers_found(const in::KadProvidersFound& e, const Now& now);
  void on_kad_providers_done(const in::KadProvidersDone& e, const Now& now);
  void on_kad_record_fetched(const in::KadRecordFetched& e, const Now& now);
 public:
  // Verifies `r`, lets its relay address into the routing table when the
  // relay is trusted, caches it; false when it did not verify or was refused
  // by the cache.
  bool accept_peer_record(const protocol::PeerRecord& r, const Now& now);
  // Puts another node's verified record into known_peers within its bounds:
  // a record dated beyond the clock window ahead is refused (the text why);
  // past the per-author or the total cap the oldest record goes.
  std::optional<std::string> cache_peer_record(const protocol::PeerRecord& r, const Now& now);
 private:
  void drop_known_peer(std::map<std::string, protocol::PeerRecord>::iterator it, std::string_view why);
  bool holds_known_peer(const std::string& libp2p_peer_id) const;
  void handle_fetched_record(QueryId discovery, const base::Bytes& key, const base::Bytes& value, const Now& now);
  void maybe_complete_discovery(QueryId discovery, const Now& now);
  void finish_record_fetch(QueryId discovery, const Now& now);

  // gossip (gossip.cpp)
  void on_gossip(const in::GossipMessage& m, const Now& now);
  void readvertise_to(const p2p::PeerId& peer);
  void handle_provider_advert(const nlohmann::json& doc, const std::optional<p2p::PeerId>& author, const Now& now);
  void handle_withdrawal(const nlohmann::json& doc, const std::optional<p2p::PeerId>& author, const Now& now);
  void handle_departure(const nlohmann::json& doc, const std::optional<p2p::PeerId>& author, const Now& now);
  void queue_gossip(const in::GossipMessage& m);

  // registry (registry.cpp)
  void on_registry_inbound(const in::RegistryInbound& e);
  void on_registry_response(const in::RegistryResponse& e, const Now& now);
  void on_registry_failure(const in::RegistryOutboundFailure& e);

  // proxy (proxy.cpp)
  void cmd_proxy_forward(cmd::ProxyForward c, const Now& now);
  void cmd_proxy_forward_no_wait(cmd::ProxyForwardNoWait c, const Now& now);
  void cmd_proxy_dial(cmd::ProxyDial c);
  void cmd_proxy_respond(cmd::ProxyRespond c);
  void on_proxy_inbound(in::ProxyInbound e, const Now& now);
  void on_proxy_response(in::ProxyResponse e);
  void on_proxy_outbound_failure(const in::ProxyOutboundFailure& e);
  // Hands a request to the provider; requests the queue drops to stay
  // within its bounds are answered overloaded and their entries released.
  void queue_for_provider(InboundProxyRequest r);
  // Removes an inbound_proxy_channels entry and its count in inbound_inflight.
  void forget_inbound(std::map<std::string, InboundProxyChannel>::iterator it);
  // Dials `target` through the built-in relays; the refusal text, if refused.
  std::optional<std::string> relay_dial(const p2p::PeerId& target);
  // A relay dial that failed after it was accepted: tried again shortly,
  // then the forwards waiting on it are answered.
  void on_dial_failed(const p2p::PeerId& peer, const Now& now);
  void relay_redials_due(const Now& now);
  void fail_waiting_forwards(const p2p::PeerId& target, const std::string& error);
  // Forwards whose callers gave up, or whose deadline passed, are forgotten
  // (their replies would go nowhere).
  void forget_abandoned_forwards(const Now& now);

  Outcome run(Action a) { return sw_.execute(std::move(a)); }
  // A plain address dial: no condition on the peer, even when the address
  // names one (a re-dial after a network change must not be refused because
  // a stale connection still stands).
  bool serves_dht_always() const { return s_.kad_server_at_start || in_.peer_relay; }
  Outcome dial_addr(const p2p::Multiaddr& a) { return run(act::Dial{std::nullopt, {a}, DialCondition::kAlways, true}); }

  EventLoopSettings s_;
  CoreInputs in_;
  SwarmPort& sw_;
  std::vector<std::string> bootstrap_ips_;
  // Where reservations are made and circuits dialled: the built-in list and
  // the bootstrap peers (`relay_candidates`).
  std::vector<std::string> relays_;
  struct RelayRedial {
    std::uint32_t tries = 0;
    std::optional<Instant> due;  // none while a dial is out
  };
  std::map<p2p::PeerId, RelayRedial> relay_redials_;
  EventLoopState st_;
  LoopValues lv_;
  std::array<Instant, kTimerCount> timer_due_{};
  std::mt19937_64 rng_;
  bool ended_ = false;
  bool drain_before_exit_ = false;

  // Routing cache: loaded off the loop thread. Saving waits for the load,
  // so a save cannot overwrite the cache with a routing table that lacks it.
  bool cache_loaded_ = false;
  bool cache_save_wanted_ = false;
  bool cache_save_in_flight_ = false;

  // Observed addresses offered to AutoNAT as candidates (besides the listen,
  // UPnP and external addresses), oldest first, bounded.
  std::deque<p2p::Multiaddr> offered_;
  std::deque<p2p::PeerId> reversal_pending_order_;

  // Models this node announced, withdrawn again at shutdown.
  std::set<std::string> announced_models_;
  // When each model held in known_peers was first held: a sequence number.
  std::map<std::string, std::uint64_t> model_first_known_;
  std::uint64_t model_known_seq_ = 0;

  // A node with no peer to store its DHT records with (none of its peers is a
  // DHT server: the first node of a network, or a LAN of nodes behind NAT)
  // or to tell of its departure is in a normal state: said once at INFO
  // (`note`, with the failure), later at DEBUG. Otherwise the failure is a
  // WARN, every time. `noted` remembers the once.
  bool alone_dht_noted_ = false;
  bool alone_departure_noted_ = false;
  void log_failure(bool alone, const std::string& failure, std::string_view note, bool& noted);

  // Live connections per peer, by id, from the connection events and the
  // swarm's list after a gap (an establishment of an id the list gave is
  // the same news again).
  PeerMap<std::vector<ConnectionId>> conns_;

  // Listeners through relays, by listener id: the relay, the circuit address
  // asked for, and the addresses its reservation gave (none: not reserved).
  struct CircuitListener {
    p2p::PeerId relay;
    p2p::Multiaddr requested;
    std::vector<p2p::Multiaddr> addrs;
  };
  std::map<ListenerId, CircuitListener> circuit_listeners_;
  // Listeners given way to: their late events are not news.
  std::set<ListenerId> retired_listeners_;

  // Identified peers that serve AutoNAT v2, most recent last, bounded.
  std::deque<p2p::PeerId> autonat_servers_;

  // Authors whose first known_peers drop was logged (while they have records).
  std::set<std::string> cap_logged_;
  // Conditions a busy node meets again and again (a provider learned anew,
  // a peer's connections failing the same way): at their level once per
  // peer and cause, at debug after.
  base::LogOnce repeated_;
  // Per-forward deadlines of forwards in flight, by outbound request id.
  std::map<RequestId, Instant> forward_deadlines_;

  // Peer ids in both forms for the proxy path, where every exchange would
  // otherwise run base58 on the same few peers: forward targets as given,
  // request senders as sent on. Bounded; emptied when full.
  static constexpr std::size_t kPeerTextCache = 1024;
  std::unordered_map<std::string, p2p::PeerId> parsed_targets_;
  PeerMap<std::string> sender_texts_;
  base::Result<p2p::PeerId, p2p::Error> parse_target(const std::string& text);
  const std::string& sender_text(const p2p::PeerId& peer);
};

}  // namespace network::event_loop
