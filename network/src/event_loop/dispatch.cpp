// Swarm events: dispatch by kind, per-peer connection bookkeeping, listen
// and external addresses, and the evictions that follow disconnects.
#include <algorithm>

#include "base/overloaded.hpp"
#include "network/src/event_loop/addresses.hpp"
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/swarm/ipv6_probe.hpp"

namespace network::event_loop {
namespace {

// Shared by the put and the provide handlers together with alone_dht_noted_, so whichever of the
// two fails first with nobody asked gives this explanation and the other does not repeat it.
constexpr std::string_view kAloneDht =
    "kademlia: no DHT server among the peers yet; the records stay in the local store and go out again with the "
    "next announcement";

// Stops at zero because the counters are unsigned: a close whose establishment was never counted
// would otherwise turn 0 into 4294967295 and read as a crowd of live connections.
void dec(std::uint32_t& n) {
  if (n > 0) --n;
}

// An id that is not in the list is no error. Closed duplicates rely on that, as their ids were
// never put in.
void erase_id(std::vector<ConnectionId>& v, ConnectionId id) { std::erase(v, id); }

// A colon occurs in IPv6 text but not in dotted IPv4. An address without an IP text gives false,
// so a QUIC connection known by such an address is counted under v4.
bool is_v6(const std::optional<std::string>& ip) { return ip && ip->find(':') != std::string::npos; }

}  // namespace

// Bookkeeping runs before dispatch, so is_connected already reflects this event inside every
// handler: after the last close of a peer, on_closed sees it as gone. The variant is held by value
// and visited as mutable so that identify and proxy payloads can be moved on instead of copied.
void EventLoopCore::on_swarm_input(SwarmInput e, const Now& now) {
  if (!track(e, now)) return;
  std::visit(
      base::Overloaded{
          [&](in::ConnectionEstablished& x) { on_established(x, now); },
          [&](in::ConnectionClosed& x) { on_closed(x); },
          [&](in::OutgoingConnectionError& x) {
            // A dial can fail without a known peer. All such failures share the key "none" and are
            // told apart by their error text alone.
            const std::string who = x.peer ? x.peer->to_string() : "none";
            // A peer that stays unreachable fails the same way at every re-dial.
            log().log(repeated_.level("dial " + who + " " + x.error, spdlog::level::warn),
                      "outgoing_connection_error peer_id={} error={}", who, x.error);
            // A failed dial to a peer that still has another connection says something about that
            // attempt, not about the peer, so the peer is kept.
            if (x.peer && !is_connected(*x.peer)) remove_unreachable_peer(*x.peer);
            // Called whether or not the peer is connected.
            if (x.peer) on_dial_failed(*x.peer, now);
          },
          [&](in::IncomingConnectionError& x) {
            // Keyed by the remote IP (its port changes with every attempt).
            const auto ip = ip_text_of(x.remote_addr);
            // If no IP can be read from the address, the whole address text serves as the key.
            log().log(repeated_.level("incoming " + ip.value_or(x.remote_addr) + " " + x.error, spdlog::level::warn),
                      "incoming_connection_error error={} remote_addr={}", x.error, x.remote_addr);
          },
          [&](in::Dialing& x) { log().debug("dialing peer_id={}", x.peer ? x.peer->to_string() : "none"); },
          [&](in::NewListenAddr& x) { on_new_listen_addr(x, now); },
          [&](in::ExpiredListenAddr& x) { on_expired_listen_addr(x, now); },
          [&](in::ListenerClosed& x) { on_listener_closed(x, now); },
          [&](in::ListenerError& x) { log().warn("listener_error error={}", x.error); },
          [&](in::ExternalAddrConfirmed& x) { on_external_confirmed(x); },
          [&](in::ExternalAddrExpired& x) { on_external_expired(x); },
          [&](in::Unhandled&) { log().trace("unhandled_swarm_event"); },
          [&](in::EventsDropped& x) {
            // Lost connection events would leave counts of connections that
            // are gone: peers the swarm no longer holds lose their entries.
            log().warn("swarm events dropped source={} count={}", x.source, x.count);
            // Losses from other sources are only logged, since they say nothing about which
            // connections stand.
            if (x.source != "swarm") return;
            // Connected peers keep their counts as they are; entries of the others are dropped
            // whole, because their close events may never come to bring the counts down.
            for (auto it = st_.path_stats.begin(); it != st_.path_stats.end();) {
              if (is_connected(it->first)) {
                ++it;
                continue;
              }
              // Both deadlines go before the path entry, since the key is read through the
              // iterator and erase invalidates it.
              st_.relay_close_due.erase(it->first);
              st_.v4_retire_due.erase(it->first);
              it = st_.path_stats.erase(it);
            }
          },
          [&](in::IdentifyReceived& x) { on_identify(std::move(x), now); },
          [&](in::MdnsDiscovered& x) {
            for (const auto& [peer, addr] : x.peers) {
              log().info("mDNS discovered peer peer_id={} addr={}", peer.to_string(), addr.to_string());
              // The peer is only made known to Kademlia here; no dial is requested.
              run(act::KadAddAddress{peer, addr});
            }
          },
          [&](in::MdnsExpired& x) {
            for (const auto& [peer, addr] : x.peers) {
              log().info("mDNS peer expired peer_id={}", peer.to_string());
              remove_unreachable_peer(peer);
            }
          },
          [&](in::PingFailed& x) {
            // The error text is part of the key, so a peer that starts failing in a new way is
            // reported at warn again.
            log().log(repeated_.level("ping " + x.peer.to_string() + " " + x.error, spdlog::level::warn),
                      "ping failed peer={} error={}", x.peer.to_string(), x.error);
            remove_unreachable_peer(x.peer);
          },
          [&](in::AutonatTested& x) { on_autonat(x); },
          [&](in::UpnpMapped& x) { on_upnp_mapped(x); },
          [&](in::UpnpExpired& x) { on_upnp_expired(x); },
          [&](in::UpnpNoGateway&) { log().debug("R-DHT-4: no UPnP/IGD gateway found (expected off home routers)"); },
          [&](in::UpnpGatewayNated&) {
            log().debug("R-DHT-4: UPnP gateway is itself NATed (CGNAT/double-NAT) — no public mapping");
          },
          [&](in::DcutrSucceeded& x) {
            // Only the tally moves here. The path counts are raised in on_established, from
            // connection events.
            ++st_.dcutr_successes;
            log().info("DCUtR: direct connection established (hole punch success) peer={} conn_id={} successes={} failures={}",
                       x.peer.to_string(), x.direct, st_.dcutr_successes, st_.dcutr_failures);
          },
          [&](in::DcutrFailed& x) {
            ++st_.dcutr_failures;
            log().warn("DCUtR: hole punch failed, staying on relay peer={} error={} successes={} failures={}",
                       x.peer.to_string(), x.error, st_.dcutr_successes, st_.dcutr_failures);
          },
          [&](in::RelayReservationAccepted& x) {
            log().info("relay reservation accepted relay_peer_id={}", x.relay.to_string());
          },
          [&](in::RelayReservationFailed&) {},  // taken by track()
          [&](in::RelayOutboundCircuit& x) {
            ++st_.outbound_circuits;
            log().info("outbound circuit established through relay relay_peer_id={} outbound_circuits={}",
                       x.relay.to_string(), st_.outbound_circuits);
          },
          [&](in::RelayInboundCircuit& x) {
            ++st_.inbound_circuits;
            log().info("inbound circuit established from peer src_peer_id={} inbound_circuits={}", x.src.to_string(),
                       st_.inbound_circuits);
          },
          [&](in::RelayServerEvent& x) { on_relay_server(x, now); },
          [&](in::KadEvent& x) { log().debug("unhandled kademlia event event={}", x.debug); },
          [&](in::KadInboundPut& x) { on_kad_inbound_put(x, now); },
          [&](in::KadInboundProvider& x) { on_kad_inbound_provider(x); },
          [&](in::KadProvidersFound& x) { on_kad_providers_found(x, now); },
          [&](in::KadProvidersDone& x) { on_kad_providers_done(x, now); },
          [&](in::KadRecordFetched& x) { on_kad_record_fetched(x, now); },
          [&](in::KadPutDone& x) {
            if (x.ok) {
              log().debug("kademlia put_record succeeded");
            } else {
              // Zero peers asked means there was nobody to store with, which log_failure treats as
              // the normal lone-node case. If, say, three peers were asked and the put still
              // failed, it is a real failure and warned about.
              log_failure(x.asked == 0, "kademlia put_record failed: " + x.detail, kAloneDht, alone_dht_noted_);
            }
          },
          [&](in::KadProvideDone& x) {
            if (x.ok) {
              log().debug("start_providing succeeded key={}", std::string(x.key.begin(), x.key.end()));
            } else {
              log_failure(x.asked == 0, "start_providing failed: " + x.detail, kAloneDht, alone_dht_noted_);
            }
          },
          [&](in::KadRoutingUpdated& x) { log().debug("kademlia routing updated peer={}", x.peer.to_string()); },
          [&](in::GossipMessage& x) { on_gossip(x, now); },
          [&](in::GossipPeerSubscribed& x) { readvertise_to(x.peer); },
          [&](in::ProxyInbound& x) { on_proxy_inbound(std::move(x), now); },
          [&](in::ProxyResponse& x) { on_proxy_response(std::move(x)); },
          [&](in::ProxyOutboundFailure& x) { on_proxy_outbound_failure(x); },
          [&](in::ProxyInboundFailure& x) { log().warn("proxy inbound failure error={}", x.failure); },
          [&](in::RegistryInbound& x) { on_registry_inbound(x); },
          [&](in::RegistryResponse& x) { on_registry_response(x, now); },
          [&](in::RegistryOutboundFailure& x) { on_registry_failure(x); },
      },
      e);
}

// Files the new connection under its path kind, closes a surplus QUIC one, sets deadlines for
// paths that a better one replaces, then sends the forwards that waited for this peer. The
// counting comes first because the hole-punch decision at the end reads it.
void EventLoopCore::on_established(const in::ConnectionEstablished& e, const Now& now) {
  const auto& addr = e.remote_addr;
  auto kind = path_kind_of(addr);
  const auto ip = ip_text_of(addr);
  // Anything on a bootstrap IP counts as relay, even a plain TCP or QUIC connection, so it never
  // makes a peer look directly connected. on_closed must classify the same way, or it would lower
  // a different counter from the one raised here.
  if (ip && contains_text(bootstrap_ips_, *ip)) kind = PathKind::kRelay;
  const auto pid = e.peer.to_string();

  // The erase is also the test: a reversal is counted once, when the first non-relay connection
  // arrives, and a relayed one leaves it pending.
  if (kind != PathKind::kRelay && st_.reversal_pending.erase(e.peer) > 0) {
    ++st_.reversal_successes;
    st_.reversal_attempts.erase(e.peer);
    log().info("connection_reversal_success peer_id={} addr_str={} successes={}", pid, addr, st_.reversal_successes);
  }
  // Counts establishments, including duplicates that are closed again below.
  ++st_.tier_connect_success[std::string(path_label(kind, ip))];

  auto& ps = st_.path_stats[e.peer];
  switch (kind) {
    case PathKind::kQuic:
      if (is_v6(ip)) {
        // One QUIC connection per address family is kept, the earlier one. A second raises the
        // count from 1 to 2 and is told to close; its close event brings the count back to 1.
        // Skipping the increment would let that close event take the count to 0 while the first
        // connection still stands.
        if (ps.quic_direct_v6 == 0) {
          ps.quic_direct_v6 = 1;
          log().info("quic_direct_v6_connected peer_id={} addr_str={} v6=1", pid, addr);
        } else {
          ++ps.quic_direct_v6;
          log().debug("quic_dedup: closing duplicate QUIC connection (same AF) peer_id={} addr_str={} v4={} v6={}", pid,
                      addr, ps.quic_direct_v4, ps.quic_direct_v6);
          run(act::CloseConnection{e.conn});
        }
      } else if (ps.quic_direct_v4 == 0) {
        ps.quic_direct_v4 = 1;
        // Only the kept connection's id is recorded. When a duplicate closes, the count drops but
        // this id stays listed for the later retirement of the v4 path.
        ps.quic_v4_conn_ids.push_back(e.conn);
        log().info("quic_direct_v4_connected peer_id={} addr_str={} v4=1", pid, addr);
      } else {
        ++ps.quic_direct_v4;
        log().debug("quic_dedup: closing duplicate QUIC connection (same AF) peer_id={} addr_str={} v4={} v6={}", pid,
                    addr, ps.quic_direct_v4, ps.quic_direct_v6);
        run(act::CloseConnection{e.conn});
      }
      break;
    case PathKind::kTcp:
      // TCP connections are not deduplicated, and their ids are not kept.
      ++ps.tcp_direct;
      log().info("tcp_direct_connected peer_id={} addr_str={} tcp={}", pid, addr, ps.tcp_direct);
      break;
    case PathKind::kRelay:
      ++ps.tcp_relay;
      // The id is kept so that the relayed connection can be closed individually once a direct
      // path has settled.
      ps.relay_conn_ids.push_back(e.conn);
      log().debug("tcp_relay_connected peer_id={} addr_str={} relay={}", pid, addr, ps.tcp_relay);
      break;
  }
  // Tested after every establishment, so the order in which relay and direct paths appear does not
  // matter. try_emplace keeps a deadline that is already running: a further connection one second
  // later does not push it back.
  if (ps.has_direct()) {
    if (!ps.relay_conn_ids.empty()) st_.relay_close_due.try_emplace(e.peer, now.mono + limits::kPathSettle);
    // With both families up, the v4 connection is the one that gives way. The delay leaves v6 time
    // to prove itself before v4 goes.
    if (ps.quic_direct_v6 > 0 && !ps.quic_v4_conn_ids.empty()) st_.v4_retire_due.try_emplace(e.peer, now.mono + limits::kPathSettle);
  }

  bool sent_any = false;
  // Any kind of connection releases the waiting forwards, not just the relayed one they were
  // queued for.
  send_queued_forwards(e.peer, sent_any, now);
  // Looked up afresh so that the decision rests on the state after the sends; a missing entry
  // counts as no direct path.
  auto it = st_.path_stats.find(e.peer);
  const bool direct = it != st_.path_stats.end() && it->second.has_direct();
  // A hole punch is worth trying when traffic has just gone out over a relay and no direct path
  // exists. A relayed connection with nothing waiting does not trigger one.
  if (kind == PathKind::kRelay && sent_any && !direct) repunch(e.peer, now);
}

// Splits the queue by target, keeping the order on both sides, and puts the remainder back before
// the first send, so the shared queue never holds a forward that is already being sent.
void EventLoopCore::send_queued_forwards(const p2p::PeerId& peer, bool& sent_any, const Now& now) {
  // The peer has been reached, so its redial schedule ends even when no forward is waiting.
  relay_redials_.erase(peer);
  if (st_.pending_relay_forwards.empty()) return;
  std::deque<PendingRelayForward> keep;
  std::vector<PendingRelayForward> due;
  for (auto& f : st_.pending_relay_forwards) {
    if (f.target == peer) {
      due.push_back(std::move(f));
    } else {
      keep.push_back(std::move(f));
    }
  }
  st_.pending_relay_forwards = std::move(keep);
  for (auto& f : due) {
    // A deadline equal to the current time counts as passed. Such a forward is neither sent nor
    // answered, and does not count towards sent_any.
    if (f.deadline && now.mono >= *f.deadline) {
      log().debug("queued proxy forward past its deadline — not sent peer_id={}", peer.to_string());
      continue;
    }
    // Set before the outcome is known, so a send the swarm refuses still counts as traffic wanting
    // a better path.
    sent_any = true;
    log().info("sending queued proxy forward after relay connection peer_id={}", peer.to_string());
    auto o = run(act::SendProxyRequest{peer, std::move(f.payload)});
    if (o.ok()) {
      // The request id links the later response or failure to its caller. The deadline is filed
      // under the same id, and a forward without one gets no entry.
      st_.pending_proxy_replies[o.id] = std::move(f.reply);
      if (f.deadline) forward_deadlines_[o.id] = *f.deadline;
    } else if (f.reply.valid()) {
      // A forward may carry no usable reply sender; its refusal is then dropped.
      f.reply.send(base::err("proxy outbound: " + *o.error));
    }
  }
}

// Works in two stages: the path counts are lowered first, then, if this was the peer's last
// connection, what the loop remembers about the peer is dropped.
void EventLoopCore::on_closed(const in::ConnectionClosed& e) {
  const auto& addr = e.remote_addr;
  auto kind = path_kind_of(addr);
  const auto ip = ip_text_of(addr);
  if (ip && contains_text(bootstrap_ips_, *ip)) kind = PathKind::kRelay;
  const auto pid = e.peer.to_string();

  // The entry may already be gone, for instance after dropped events, and then there is nothing to
  // lower.
  if (auto it = st_.path_stats.find(e.peer); it != st_.path_stats.end()) {
    auto& ps = it->second;
    switch (kind) {
      case PathKind::kQuic:
        if (is_v6(ip)) {
          dec(ps.quic_direct_v6);
        } else {
          dec(ps.quic_direct_v4);
          erase_id(ps.quic_v4_conn_ids, e.conn);
        }
        break;
      case PathKind::kTcp: dec(ps.tcp_direct); break;
      case PathKind::kRelay:
        dec(ps.tcp_relay);
        erase_id(ps.relay_conn_ids, e.conn);
        break;
    }
    // A deadline is cancelled once the path that justified it is lost. With v6=1, v4=1 and v4 due
    // to retire, losing v6 leaves v4 in place; likewise the relay stays when the last direct path
    // closes.
    if (!ps.has_direct()) st_.relay_close_due.erase(e.peer);
    if (ps.quic_direct_v6 == 0) st_.v4_retire_due.erase(e.peer);
    if (ps.empty()) {
      st_.path_stats.erase(it);
      st_.relay_close_due.erase(e.peer);
      st_.v4_retire_due.erase(e.peer);
      log().debug("peer_fully_disconnected peer_id={}", pid);
    }
  }
  // The connection list decides, not the path counts: a peer with any other live connection keeps
  // its routing entry, records and attempt history.
  if (is_connected(e.peer)) return;

  // Removes an entry whose counts did not reach zero although no connection is left.
  st_.path_stats.erase(e.peer);
  run(act::KadRemovePeer{e.peer});
  log().debug("evicted from kademlia routing table peer_id={}", pid);
  // Our own records are not a peer's: no connection of ours carries them.
  const auto evicted = e.peer == sw_.local_peer() ? 0
                                                  : std::erase_if(st_.known_peers, [&](const auto& kv) {
                                                      return kv.second.libp2p_peer_id == pid;
                                                    });
  if (evicted) log().info("evicted from known_peers cache on disconnect peer_id={}", pid);
  // Attempt history is forgotten, so a returning peer starts afresh. reversal_pending is not
  // touched, which lets a direct connection arriving later still be recognised as a successful
  // reversal.
  st_.last_repunch.erase(e.peer);
  st_.quic_v6_addrs.erase(e.peer);
  st_.holepunch_attempts.erase(e.peer);
  st_.reversal_attempts.erase(e.peer);
}

void EventLoopCore::on_external_confirmed(const in::ExternalAddrConfirmed& e) {
  log().info("external address confirmed address={}", e.addr.to_string());
  // A PCP pinhole or an AutoNAT verdict is listed when the loop adds it; the
  // swarm's confirmation that follows is the same address.
  if (std::find(st_.external_addrs.begin(), st_.external_addrs.end(), e.addr) == st_.external_addrs.end()) {
    // The list runs oldest first, so the front makes room. The cap must be at least 1, because
    // front() needs a non-empty list.
    if (st_.external_addrs.size() >= s_.max_external_addrs) {
      log().warn("external address list full; dropping the oldest dropped={} cap={}",
                 st_.external_addrs.front().to_string(), s_.max_external_addrs);
      st_.external_addrs.erase(st_.external_addrs.begin());
    }
    st_.external_addrs.push_back(e.addr);
  }
  // Being reachable through a relay proves nothing about direct reachability, so the public
  // standing and the external IPs stay as they were.
  if (e.addr.has(p2p::Proto::kP2pCircuit)) {
    log().debug("circuit external address recorded but not marking public");
    return;
  }
  // Also reached when the address was listed before, so a repeated confirmation restores the
  // standing.
  st_.nat.is_public = true;
  st_.nat.nat_type = "open";
  store_external_ip(e.addr);
}

// The status says what the node advertises: an address the swarm withdrew
// (an expired UPnP mapping) leaves the list, and the last direct one takes
// the node's public standing with it.
void EventLoopCore::on_external_expired(const in::ExternalAddrExpired& e) {
  if (std::erase(st_.external_addrs, e.addr) == 0) return;  // the loop removed it itself
  log().info("external address expired address={}", e.addr.to_string());
  // Cleared and rebuilt from the direct addresses that remain, so the withdrawn IP cannot linger.
  // The later entry wins for external_ip: with a v4 followed by a v6 left, it holds the v6, while
  // both family fields are filled.
  st_.nat.external_ip.clear();
  st_.nat.external_ipv4.clear();
  st_.nat.external_ipv6.clear();
  for (const auto& a : st_.external_addrs)
    if (!a.has(p2p::Proto::kP2pCircuit)) store_external_ip(a);
  if (has_direct_address(st_.external_addrs)) return;
  st_.nat.is_public = false;
  // Only the value that a confirmation sets is taken back; any other NAT type is kept.
  if (st_.nat.nat_type == "open") st_.nat.nat_type = "unknown";
}

void EventLoopCore::on_new_listen_addr(const in::NewListenAddr& e, const Now& now) {
  const auto text = e.addr.to_string();
  log().info("listening on address={}", text);
  if (is_circuit_text(text)) {
    // The reservation is back: its retry schedule ends. Entries match by the
    // relay they go through (the address a relay reports need not be the
    // text that was asked for).
    if (auto relay = relay_peer_of(e.addr)) {
      // Every schedule through this relay ends, even if several circuit texts were being retried.
      std::erase_if(st_.relay_rereservations, [&](const auto& kv) { return relay_peer_of_text(kv.first) == relay; });
    }
    st_.relay_reservations.insert(text);
    return;
  }
  // A new direct address can mean the network changed, so a re-bootstrap is armed. Circuit
  // addresses returned above and do not cause one.
  if (is_concrete_address(e.addr)) arm_reactive_rebootstrap("new listen addr", now);
}

void EventLoopCore::on_expired_listen_addr(const in::ExpiredListenAddr& e, const Now& now) {
  const auto text = e.addr.to_string();
  log().warn("listen_addr_expired address={}", text);
  if (is_circuit_text(text)) {
    // Removed before asking again, so the set does not list a reservation that has lapsed while
    // the request is under way.
    st_.relay_reservations.erase(text);
    log().info("relay reservation expired, requesting renewal address={}", text);
    // Renewal is tried at once, and only a refused request goes to the back-off schedule.
    if (auto o = listen_on(e.addr); o.ok()) {
      log().info("relay re-reservation requested address={}", text);
    } else {
      log().warn("relay re-reservation failed; scheduling backoff retry address={} e={}", text, *o.error);
      schedule_relay_rereservation(text, now);
    }
    return;
  }
  if (is_concrete_address(e.addr)) {
    expire_stale_external_addrs();
    arm_reactive_rebootstrap("expired listen addr", now);
  }
}

void EventLoopCore::on_listener_closed(const in::ListenerClosed& e, const Now& now) {
  // A circuit listener already being retried closing again is the retry
  // failing once more: not news.
  const bool retrying = !e.addrs.empty() && std::all_of(e.addrs.begin(), e.addrs.end(), [&](const auto& a) {
    return st_.relay_rereservations.contains(a.to_string());
  });
  if (retrying) {
    log().debug("listener_closed addresses={} reason={}", addrs_text(e.addrs), e.reason);
  } else {
    log().warn("listener_closed addresses={} reason={}", addrs_text(e.addrs), e.reason);
  }
  // Collected over the whole list, so a listener with several direct addresses triggers the
  // clean-up and the re-bootstrap once.
  bool any_concrete = false;
  for (const auto& a : e.addrs) {
    const auto text = a.to_string();
    if (is_circuit_text(text)) {
      st_.relay_reservations.erase(text);
      // Unlike an expired address, a closed listener is not asked for again immediately; the retry
      // goes through the back-off schedule.
      schedule_relay_rereservation(text, now);
    } else if (is_concrete_address(a)) {
      any_concrete = true;
    }
  }
  if (any_concrete) {
    expire_stale_external_addrs();
    arm_reactive_rebootstrap("listener closed", now);
  }
}

void EventLoopCore::on_identify(in::IdentifyReceived e, const Now&) {
  const auto pid = e.peer.to_string();
  log().debug("identify received peer_id={} protocol={}", pid, e.protocol_version);
  if (e.listen_addrs.size() > s_.max_identify_addrs) {
    log().warn("identify: peer announced more listen addresses than are learned peer_id={} announced={} kept={}", pid,
               e.listen_addrs.size(), s_.max_identify_addrs);
    // Bounds what one peer can add to the routing table. The first addresses are kept, and the
    // hole-punch step below sees the shortened list too.
    e.listen_addrs.resize(s_.max_identify_addrs);
  }
  for (const auto& a : e.listen_addrs) {
    // IPv6 addresses are useless for dialling from a host without IPv6, so they stay out of the
    // routing table; holepunch_and_reversal still receives them.
    if (!st_.ipv6_capable && multiaddr_is_ip6(a)) continue;
    run(act::KadAddAddress{e.peer, a});
  }
  if (e.observed_addr) {
    log().debug("identify observed addr (AutoNAT candidate; not auto-confirmed) addr={}", e.observed_addr->to_string());
    // Noted before it is handed to the swarm, so was_offered already knows the address when a
    // verdict on it arrives.
    note_candidate(*e.observed_addr);
    run(act::AddExternalCandidate{*e.observed_addr, e.peer});
  }
  holepunch_and_reversal(e.peer, e.listen_addrs);
}

void EventLoopCore::note_candidate(const p2p::Multiaddr& a) {
  if (std::find(offered_.begin(), offered_.end(), a) != offered_.end()) return;
  // A repeated address keeps its old place. With a cap of 3 and a, b, c held, offering a again
  // changes nothing, and offering d pushes out a.
  if (offered_.size() >= s_.max_offered_candidates) offered_.pop_front();
  offered_.push_back(a);
}

bool EventLoopCore::was_offered(const p2p::Multiaddr& a) const {
  // The lambda hides the namespace of the same name inside this function. Listen addresses are
  // read from the swarm at the time of the call, so one that has since gone no longer counts.
  auto in = [&a](const auto& c) { return std::find(c.begin(), c.end(), a) != c.end(); };
  return in(offered_) || in(sw_.listen_addrs()) || in(st_.external_addrs) || st_.upnp_addrs.contains(a);
}

// external_ip takes the latest address of either family, while the other family's own field is
// left alone. An address without an IP changes nothing.
void EventLoopCore::store_external_ip(const p2p::Multiaddr& a) {
  auto ip = first_ip_text(a);
  if (!ip) return;
  st_.nat.external_ip = *ip;
  if (ip->find(':') != std::string::npos) {
    st_.nat.external_ipv6 = *ip;
  } else {
    st_.nat.external_ipv4 = *ip;
  }
}

}  // namespace network::event_loop
