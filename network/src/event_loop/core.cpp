// Start-up, the loop head, the select and the timer branches.
#include "network/src/event_loop/core.hpp"

#include <algorithm>

#include "network/src/event_loop/addresses.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/event_loop/records.hpp"

namespace network::event_loop {
namespace {

// A fixed nonzero seed makes the branch order of select repeatable; 0 asks for a random one,
// joined from two draws of the random device.
std::uint64_t seed_from(std::uint64_t configured) {
  if (configured != 0) return configured;
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}

// Yields the relay of a circuit address, not its target: /p2p/R/p2p-circuit/p2p/T gives R.
std::optional<p2p::PeerId> first_p2p(const p2p::Multiaddr& a) {
  for (const auto& c : a.components()) {
    if (c.proto != p2p::Proto::kP2p) continue;
    if (auto id = p2p::PeerId::from_bytes(c.value)) return *id;
    // Stops at an undecodable id instead of looking further, since a later id may name a different
    // peer.
    return std::nullopt;
  }
  return std::nullopt;
}

// The entries stand in the order of the timer branches, because timer_index is the subscript both
// here and in timer_due_. A new timer branch needs its period at the matching position, or it
// would run at another timer's pace.
constexpr std::array<std::chrono::milliseconds, kTimerCount> kPeriods = {
    limits::kSweepPeriod, limits::kPathPeriod,      limits::kPersistPeriod,
    limits::kUpnpPeriod,  limits::kRereservePeriod, limits::kWatchdogPeriod};

// The timer branches start at value 1, so the first maps to index 0. A branch of value 0 wraps to
// a huge index, which on_timer rejects by its range check.
std::size_t timer_index(Branch b) { return static_cast<std::size_t>(b) - 1; }

}  // namespace

// A configured list wins even when it is empty; only an unset one falls back to the IPs of the
// built-in addresses.
std::vector<std::string> EventLoopSettings::effective_bootstrap_ips() const {
  return bootstrap_ips ? *bootstrap_ips : bootstrap_ips_of(builtin_bootstrap);
}

// One entry per node and model: a node serving two models has two entries, and a newer record for
// the same pair replaces the older one when inserted under this key.
std::string known_peer_key(const protocol::PeerRecord& r) {
  // The libp2p id is the one a verified record is bound to (its key derives
  // it); the free-text peer_id could name another provider's entry.
  std::string k = r.libp2p_peer_id;
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  k.push_back('\x1F');
  k += r.model_id;
  return k;
}

// The later initialisers read s_ and in_, not the parameters, which have been moved from by then.
// Members are initialised in the order of their declaration, so s_, in_ and sw_ must stay declared
// before bootstrap_ips_, relays_ and rng_.
EventLoopCore::EventLoopCore(EventLoopSettings settings, CoreInputs inputs, SwarmPort& swarm)
    : s_(std::move(settings)),
      in_(std::move(inputs)),
      sw_(swarm),
      bootstrap_ips_(s_.effective_bootstrap_ips()),
      relays_(relay_candidates(s_.builtin_bootstrap, in_.bootstrap_peers, sw_.local_peer())),
      rng_(seed_from(s_.select_seed)) {
  st_.bootstrap_peers = in_.bootstrap_peers;
  // The counter may be shared with the owner of the loop. Without one the loop makes its own, so
  // that st_.generation() has a counter to read.
  st_.network_generation =
      in_.network_generation ? in_.network_generation : std::make_shared<std::atomic<std::uint64_t>>(0);
  st_.leech_lockouts = in_.leech_lockouts;
  st_.connection_reversal = in_.connection_reversal;
  st_.ipv6_capable = s_.initial_ipv6_capable;
}

// Issues the first actions and sets the deadlines that loop_head, select and next_deadline rely
// on, so it has to run before them. The IPv6 probe answers later through on_off_thread; until then
// the configured initial value stands.
void EventLoopCore::start(const Now& now) {
  run(act::ProbeIpv6{false});
  st_.last_rebootstrap_at = now.mono;
  start_pcp();

  if (auto o = run(act::KadBootstrap{}); !o.ok()) log().warn("kademlia bootstrap failed (no peers yet?): {}", *o.error);

  for (const auto& bp : st_.bootstrap_peers) {
    // The id is appended to a copy, which ties the dial to this peer. The stored address stays
    // without it, because loop_head appends the id again at each retry.
    auto dial = bp.addr;
    dial.push_p2p(bp.peer);
    log().info("bootstrap_dial: explicitly dialing bootstrap peer peer_id={} dial_addr={}", bp.peer.to_string(),
               dial.to_string());
    if (auto o = dial_addr(dial); !o.ok()) {
      log().warn("bootstrap_dial: failed peer_id={} dial_addr={} e={}", bp.peer.to_string(), dial.to_string(), *o.error);
    }
  }

  // While the file is being loaded cache_loaded_ stays false, which holds persist back: an early
  // save would replace the stored contacts with a nearly empty table. Without a path there is
  // nothing to wait for.
  if (in_.routing_cache_path) {
    run(act::LoadRoutingCache{*in_.routing_cache_path});
  } else {
    cache_loaded_ = true;
  }

  // No relay listen is requested here; loop_head does so on its first pass after this instant.
  lv_.circuit_listen_at = now.mono + limits::kRelayListenDelay;
  lv_.circuit_listen_pending = true;
  lv_.retry_peers.clear();
  for (const auto& bp : st_.bootstrap_peers) {
    auto ip = ip_text_of(bp.addr.to_string());
    // Peers at one of the known bootstrap IPs are left out of the retry passes. An address without
    // IP text, such as a DNS name, is retried.
    if (!ip || !contains_text(bootstrap_ips_, *ip)) lv_.retry_peers.push_back(bp);
  }
  lv_.next_bootstrap_retry_at = now.mono + limits::kBootstrapRetryPeriod;
  lv_.bootstrap_attempts = 0;
  // Every timer is due at once, so each ticks early in the run and only then settles into its
  // period.
  timer_due_.fill(now.mono);
  // On a network of these nodes alone nobody confirms a global address, so
  // nobody would serve the DHT: the bootstrap peer its operator runs does.
  if (serves_dht_always()) {
    log().info("kademlia: serving the DHT from the start peer_relay={}", in_.peer_relay);
    set_kad_mode(KadMode::kServer);
  }
}

// Does nothing unless PCP was configured, and starts nothing when there are no ports to open.
void EventLoopCore::start_pcp() {
  if (!in_.pcp) return;
  const auto& pcp = *in_.pcp;
  const auto gateway = pcp.gateway.to_string();
  if (pcp.pinholes.empty()) {
    log().warn("pcp: no concrete listen ports to pinhole; PCP disabled gateway={}", gateway);
    return;
  }
  // Text for the log only: pinholes with protocol 6 and 17 on port 4001 give "[(6, 4001), (17,
  // 4001)]".
  std::string ports = "[";
  for (std::size_t i = 0; i < pcp.pinholes.size(); ++i) {
    if (i) ports += ", ";
    ports += "(" + std::to_string(pcp.pinholes[i].protocol) + ", " + std::to_string(pcp.pinholes[i].port) + ")";
  }
  ports += "]";
  log().info("pcp: starting v6 firewall-pinhole maintainer (#43-W2) gateway={} ports={}", gateway, ports);
  run(act::StartPcp{pcp});
}

// Handles the work that has no timer branch of its own: the bootstrap retries and the delayed
// relay listen. Each part checks its own deadline, so calling this more often than needed does no
// harm.
void EventLoopCore::loop_head(const Now& now) {
  if (!lv_.retry_peers.empty() && lv_.bootstrap_attempts < limits::kBootstrapRetryPasses &&
      now.mono >= lv_.next_bootstrap_retry_at) {
    ++lv_.bootstrap_attempts;
    lv_.next_bootstrap_retry_at = now.mono + limits::kBootstrapRetryPeriod;
    bool dialled = false;
    for (const auto& bp : lv_.retry_peers) {
      // A peer connected only through a relay is dialled again, since the aim is a direct path.
      auto it = st_.path_stats.find(bp.peer);
      if (it != st_.path_stats.end() && it->second.has_direct()) continue;
      dialled = true;
      auto dial = bp.addr;
      dial.push_p2p(bp.peer);
      log().info("bootstrap_retry: re-dialing (not yet direct) peer_id={} dial_addr={} attempt={} max={}",
                 bp.peer.to_string(), dial.to_string(), lv_.bootstrap_attempts, limits::kBootstrapRetryPasses);
      if (auto o = dial_addr(dial); !o.ok()) {
        log().warn("bootstrap_retry: dial failed peer_id={} e={}", bp.peer.to_string(), *o.error);
      }
    }
    // With each retry peer direct the count starts over, so a peer lost later gets the full number
    // of passes. Once the limit is reached, the outer condition and next_deadline both drop the
    // retries for as long as the count stays there.
    if (!dialled) {
      lv_.bootstrap_attempts = 0;
    } else if (lv_.bootstrap_attempts == limits::kBootstrapRetryPasses) {
      log().warn("bootstrap_retries_exhausted: gave up after {} attempts, some bootstrap peers unreachable",
                 limits::kBootstrapRetryPasses);
    }
  }
  if (lv_.circuit_listen_pending && now.mono >= lv_.circuit_listen_at) {
    // Cleared before the attempt, so this runs once; a listen that fails is carried on by the
    // re-reservation schedule.
    lv_.circuit_listen_pending = false;
    relay_listen(now);
  }
}

// Requests a reservation at each relay candidate. Candidates that do not parse are skipped.
void EventLoopCore::relay_listen(const Now& now) {
  std::vector<p2p::PeerId> seen;
  for (const auto& text : relays_) {
    auto a = p2p::Multiaddr::parse(text);
    if (!a) continue;
    // One relay may be listed under several addresses, say TCP and QUIC; the first one stands for
    // it and the others are passed over, even if that listen fails. An address without a relay id
    // cannot be compared and is tried as it is.
    if (auto id = first_p2p(*a)) {
      if (std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
      seen.push_back(*id);
    }
    auto listen = *a;
    // The circuit component turns the address of the relay into one to listen on through it:
    // /.../p2p/R becomes /.../p2p/R/p2p-circuit.
    listen.push({p2p::Proto::kP2pCircuit, {}});
    const auto listen_text = listen.to_string();
    if (auto o = listen_on(listen); o.ok()) {
      log().info("listening via relay (reservation requested) addr={}", listen_text);
    } else {
      log().warn("relay listen failed addr={} error={}", listen_text, *o.error);
      schedule_relay_rereservation(listen_text, now);
    }
  }
}

// Tests each branch once, in a circle from a random start, so that a constantly ready branch
// cannot starve the others. Were there 9 branches, a start of 7 would test 7, 8, 0, 1 and so on up
// to 6. None means nothing is ready yet.
std::optional<Branch> EventLoopCore::select(const Now& now, Ready ready) {
  std::uniform_int_distribution<std::size_t> pick(0, kBranchCount - 1);
  const std::size_t first = pick(rng_);
  for (std::size_t i = 0; i < kBranchCount; ++i) {
    const auto b = static_cast<Branch>((first + i) % kBranchCount);
    switch (b) {
      case Branch::kCommand:
        if (ready.command) return b;
        break;
      case Branch::kPcp:
        if (ready.pcp) return b;
        break;
      case Branch::kSwarm:
        if (ready.swarm) return b;
        break;
      // Timer branches need no flag from the driver: they are ready once their due time has come.
      default:
        if (now.mono >= timer_due_[timer_index(b)]) return b;
        break;
    }
  }
  return std::nullopt;
}

// The earliest instant at which the loop has work without outside input; the driver need not wake
// before it.
std::optional<Instant> EventLoopCore::next_deadline() const {
  std::optional<Instant> d;
  auto take = [&d](Instant t) {
    if (!d || t < *d) d = t;
  };
  // A skipped re-reservation timer keeps its due time, which may pass meanwhile. As soon as an
  // entry is queued that time counts again, and the tick can run without waiting another period.
  for (std::size_t i = 0; i < kTimerCount; ++i) {
    // An idle re-reservation tick does nothing; no need to wake for it.
    if (i == timer_index(Branch::kRereserve) && st_.relay_rereservations.empty() && relay_redials_.empty()) continue;
    take(timer_due_[i]);
  }
  // This mirrors the condition in loop_head. If they differed, a past instant that loop_head no
  // longer acts on would remain the earliest deadline and the driver would wake again and again.
  if (!lv_.retry_peers.empty() && lv_.bootstrap_attempts < limits::kBootstrapRetryPasses) take(lv_.next_bootstrap_retry_at);
  if (lv_.circuit_listen_pending) take(lv_.circuit_listen_at);
  return d;
}

// Ends the loop without the withdrawals, the departure message and the drain request that
// cmd_shutdown adds.
void EventLoopCore::on_command_channel_closed() {
  log().info("command channel closed, shutting down swarm");
  ended_ = true;
}

void EventLoopCore::on_timer(Branch timer, const Now& now) {
  const auto i = timer_index(timer);
  // Turns away branches that are not timers, whose index would lie outside timer_due_ and
  // kPeriods.
  if (i >= kTimerCount) return;
  // A late tick is not repeated: the next one is a whole period after this one.
  timer_due_[i] = now.mono + kPeriods[i];
  switch (timer) {
    case Branch::kSweep: sweep(now); break;
    case Branch::kPath:
      retire_paths(now);
      answer_stuck_requests(now);
      forget_abandoned_forwards(now);
      break;
    case Branch::kPersist: persist(); break;
    case Branch::kUpnp: reassert_upnp(); break;
    case Branch::kRereserve:
      rereserve_due(now);
      relay_redials_due(now);
      break;
    case Branch::kWatchdog: watchdog(now); break;
    default: break;
  }
}

// Ages out four stores in turn: cached records, discovery results, unanswered inbound channels and
// queued relay forwards. The first two are dated by the wall clock, the last two by the monotonic
// one.
void EventLoopCore::sweep(const Now& now) {
  const std::uint64_t now_ms = now.unix_ms();
  const std::string own = sw_.local_peer().to_string();
  std::size_t removed = 0;
  for (auto it = st_.known_peers.begin(); it != st_.known_peers.end();) {
    const auto& r = it->second;
    bool keep = true;
    // What this node serves stays listed between its announcements, however
    // far apart they are; a withdrawn model ages out like any other.
    if (r.libp2p_peer_id == own && announced_models_.contains(r.model_id)) {
      ++it;
      continue;
    }
    if (!r.libp2p_peer_id.empty()) {
      auto pid = p2p::PeerId::parse(r.libp2p_peer_id);
      if (!pid) {
        keep = false;
      } else if (!is_connected(*pid)) {
        // Age counts only against nodes that are not connected. A date ahead of this clock counts
        // as age 0, and a date of 0 as expired.
        const std::uint64_t age = now_ms >= r.updated_unix_ms ? now_ms - r.updated_unix_ms : 0;
        keep = r.updated_unix_ms != 0 && age < limits::kKnownPeerAgeMs;
      }
    }
    if (keep) {
      ++it;
    } else {
      it = st_.known_peers.erase(it);
      ++removed;
    }
  }
  if (removed) log().info("known_peers reaper sweep removed={} remaining={}", removed, st_.known_peers.size());
  // A node whose records are all gone logs its next drop again.
  std::erase_if(cap_logged_, [&](const std::string& a) { return !holds_known_peer(a); });

  const std::uint64_t gen = st_.generation();
  // The same generation and age tests as in cmd_discover_providers, so an entry dropped here would
  // not have been used for an answer anyway.
  std::erase_if(st_.discover_cache, [&](const auto& e) {
    const std::uint64_t age = now_ms >= e.second.completed_at_ms ? now_ms - e.second.completed_at_ms : 0;
    return e.second.generation != gen || age >= limits::kDiscoverCacheAgeMs;
  });

  std::size_t swept = 0;
  for (auto it = st_.inbound_proxy_channels.begin(); it != st_.inbound_proxy_channels.end();) {
    // The iterator moves on before forget_inbound gets the entry, so removing that entry does not
    // invalidate the loop's position.
    auto at = it++;
    if (whole_secs_between(at->second.inserted_at, now.mono) < limits::kInboundProxyChannelSecs) continue;
    forget_inbound(at);
    ++swept;
  }
  if (swept) {
    log().warn("inbound_proxy_channels TTL sweep (leaked unanswered channels) swept={} remaining={}", swept,
               st_.inbound_proxy_channels.size());
  }

  std::size_t timed_out = 0;
  // The forwards still waiting are moved to a new queue, which keeps their order; the expired ones
  // are answered with an error where a reply is still open.
  std::deque<PendingRelayForward> keep;
  for (auto& f : st_.pending_relay_forwards) {
    if (whole_secs_between(f.queued_at, now.mono) >= limits::kPendingRelayForwardSecs) {
      ++timed_out;
      if (f.reply.valid()) f.reply.send(base::err(std::string("relay dial timed out")));
    } else {
      keep.push_back(std::move(f));
    }
  }
  st_.pending_relay_forwards = std::move(keep);
  if (timed_out) {
    log().warn("pending_relay_forwards TTL sweep (relay dial never connected) swept={} remaining={}", timed_out,
               st_.pending_relay_forwards.size());
  }
}

// Closes connections that a better path has replaced, once their waiting time is over. The path is
// checked again at that point, because it may have been lost since the closing was scheduled.
void EventLoopCore::retire_paths(const Now& now) {
  // Removes the due entries whether or not they are acted on below, so a peer that fails the check
  // has to be scheduled anew. Collecting first avoids erasing from the map while walking it.
  auto take_due = [&](PeerMap<Instant>& m) {
    std::vector<p2p::PeerId> due;
    for (const auto& [p, t] : m)
      if (t <= now.mono) due.push_back(p);
    for (const auto& p : due) m.erase(p);
    return due;
  };
  for (const auto& p : take_due(st_.relay_close_due)) {
    auto it = st_.path_stats.find(p);
    if (it == st_.path_stats.end() || !it->second.has_direct()) continue;
    // A copy, so the loop stays valid even if closing a connection changes the peer's own list.
    const auto ids = it->second.relay_conn_ids;
    if (ids.empty()) continue;
    for (auto id : ids) run(act::CloseConnection{id});
    log().info("C-N1: closed relay connection(s) — direct path stabilized pid={} closed={}", p.to_string(), ids.size());
  }
  for (const auto& p : take_due(st_.v4_retire_due)) {
    auto it = st_.path_stats.find(p);
    // The v4 connections go only while a v6 QUIC path exists; otherwise this could cut the peer's
    // last direct path.
    if (it == st_.path_stats.end() || it->second.quic_direct_v6 == 0) continue;
    const auto ids = it->second.quic_v4_conn_ids;
    if (ids.empty()) continue;
    for (auto id : ids) run(act::CloseConnection{id});
    log().info("v6-pref: retired v4 QUIC direct(s) — v6 path stabilized pid={} closed={}", p.to_string(), ids.size());
  }
}

void EventLoopCore::persist() {
  if (!in_.routing_cache_path) return;
  // The wish to save is remembered, and warm_start fulfils it once the stored contacts are in the
  // table.
  if (!cache_loaded_) {
    cache_save_wanted_ = true;
    return;
  }
  if (cache_save_in_flight_) return;  // one writer at a time; the next tick saves
  auto entries = sw_.routing_entries();
  // An empty table is not written, so the contacts from an earlier run stay in the file.
  if (entries.empty()) return;
  cache_save_in_flight_ = true;
  run(act::SaveRoutingCache{*in_.routing_cache_path, std::move(entries)});
}

// Adds the UPnP addresses again where they are still wanted, except while AutoNAT reports the node
// as private.
void EventLoopCore::reassert_upnp() {
  if (st_.upnp_addrs.empty() || st_.autonat_private) return;
  const auto ext = sw_.external_addrs();
  bool any_global = false;
  for (const auto& a : st_.upnp_addrs) {
    if (!upnp_addr_wanted(a, ext)) continue;
    log().info("R-DHT-4: re-asserting UPnP external addr (AutoNAT not Private) addr={}", a.to_string());
    run(act::AddExternalAddr{a});
    any_global = any_global || is_global_address(a);
  }
  // One re-asserted global address is enough to serve the DHT; an address in a private range does
  // not count, since others could not reach it.
  if (any_global) set_kad_mode(KadMode::kServer);
}

void EventLoopCore::rereserve_due(const Now& now) {
  if (st_.relay_rereservations.empty()) return;
  // The texts are copied out first, because schedule_relay_rereservation changes the map that
  // would otherwise be walked.
  std::vector<std::string> due;
  for (const auto& [text, r] : st_.relay_rereservations)
    if (r.due <= now.mono) due.push_back(text);
  for (const auto& text : due) {
    auto a = p2p::Multiaddr::parse(text);
    if (!a) {
      log().warn("relay re-reservation skipped: unparseable circuit addr circuit={}", text);
    } else if (auto o = listen_on(*a); o.ok()) {
      log().info("relay re-reservation requested (F-5 retry) circuit={}", text);
    } else {
      log().warn("relay re-reservation listen_on failed; will retry circuit={} e={}", text, *o.error);
    }
    // Runs after a success too: listen_on only requests the reservation, so the next attempt stays
    // scheduled in case none is granted. An address that does not parse is rescheduled as well.
    schedule_relay_rereservation(text, now);
  }
}

void EventLoopCore::watchdog(const Now& now) {
  // A one-time request: it is cleared before the rebootstrap, so the next tick does not repeat it.
  if (st_.rebootstrap_due_at && now.mono >= *st_.rebootstrap_due_at) {
    st_.rebootstrap_due_at.reset();
    rebootstrap(now, "reactive: interface change");
  }
  if (connected_peer_count() > 0) {
    st_.no_peers_since.reset();
    return;
  }
  // The time without peers counts from the first tick that finds none, and any connection resets
  // it. It restarts after each rebootstrap: with a limit of 60 seconds, an isolated node would try
  // again about every 60 seconds.
  if (!st_.no_peers_since) st_.no_peers_since = now.mono;
  if (whole_secs_between(*st_.no_peers_since, now.mono) >= limits::kNoPeersSecs) {
    rebootstrap(now, "watchdog: no connected peers");
    st_.no_peers_since = now.mono;
  }
}

// An address already in the list is ignored, so repeated reports add it to the swarm and to the
// list once.
void EventLoopCore::on_pcp_addr(const p2p::Multiaddr& addr, const Now&) {
  if (std::find(st_.external_addrs.begin(), st_.external_addrs.end(), addr) != st_.external_addrs.end()) return;
  log().info("pcp: adding confirmed external v6 addr (AutoNAT will verify) addr={}", addr.to_string());
  run(act::AddExternalAddr{addr});
  st_.external_addrs.push_back(addr);
}

// Has to run even when the cache gave no contacts, because it is what lets persist write from then
// on.
void EventLoopCore::warm_start(std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> pairs) {
  for (auto& [peer, addr] : pairs) run(act::KadAddAddress{peer, addr});
  if (!pairs.empty()) {
    log().info("R-DHT-6: warm-started routing table from cache contacts={} cache_path={}", pairs.size(),
               in_.routing_cache_path ? in_.routing_cache_path->string() : std::string());
  }
  // Set before the call below; persist would otherwise only note the wish again and save nothing.
  cache_loaded_ = true;
  if (cache_save_wanted_) {
    cache_save_wanted_ = false;
    persist();
  }
}

// Takes in the results of work started by run() that finishes later: the cache load, the cache
// save and the IPv6 probe.
void EventLoopCore::on_off_thread(OffThreadResult r, const Now&) {
  if (auto* l = std::get_if<done::RoutingCacheLoaded>(&r)) {
    warm_start(std::move(l->pairs));
  } else if (auto* s = std::get_if<done::RoutingCacheSaved>(&r)) {
    // Cleared after a failed save as well, or no later persist tick could write again.
    cache_save_in_flight_ = false;
    if (s->error) {
      log().warn("R-DHT-6: routing table persist failed e={}", *s->error);
    } else {
      log().debug("R-DHT-6: persisted routing table contacts={}", s->contacts);
    }
  } else if (auto* p = std::get_if<done::Ipv6Probed>(&r)) {
    // The comparison needs the old value, so the state is updated after it. A change is logged
    // only for a probe made on rebootstrap.
    if (p->rebootstrap && p->capable != st_.ipv6_capable) {
      log().info("F-9: IPv6 capability changed on rebootstrap (re-probed) ipv6_capable={}", p->capable);
    }
    st_.ipv6_capable = p->capable;
  }
}

}  // namespace network::event_loop
