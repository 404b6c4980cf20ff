// Connectivity repair: rebootstrap with its cooldown, relay re-reservation
// back-off, reactions to listen-address changes, unreachable peers, and the
// answers for callers whose network request never reported.
#include <algorithm>
#include <limits>
#include <set>

#include "network/src/event_loop/addresses.hpp"
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"

namespace network::event_loop {

// Doubles from 1 s per attempt: attempt 1 gives 1000 ms, attempt 5 gives 16000, attempt 7 gives
// 64000. Attempt 8 would give 128000 and is cut to 120000, where it stays. Attempt 0 counts as 1,
// so the subtraction cannot wrap, and the cap of 7 keeps the shift in range.
std::uint64_t EventLoopCore::rereserve_backoff_ms(std::uint32_t attempt) {
  const std::uint32_t shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 7);
  return std::min<std::uint64_t>(limits::kRereserveBaseMs << shift, limits::kRereserveMaxMs);
}

void EventLoopCore::rebootstrap(const Now& now, std::string_view reason) {
  // A call inside the cooldown is dropped, not postponed. A clock reading earlier than the last
  // run also counts as inside it.
  if (st_.last_rebootstrap_at &&
      (now.mono < *st_.last_rebootstrap_at || now.mono - *st_.last_rebootstrap_at < limits::kRebootstrapCooldown)) {
    log().debug("rebootstrap suppressed (cooldown) reason={}", reason);
    return;
  }
  ++st_.rebootstrap_count;
  // Stamped before the work starts, so a run whose dials or listens fail still uses up the
  // cooldown.
  st_.last_rebootstrap_at = now.mono;
  log().info("rebootstrap: rebuilding connectivity (network change) reason={} count={}", reason, st_.rebootstrap_count);

  // Failure here does not end the run: the dials below may supply the peers that were missing.
  if (auto o = run(act::KadBootstrap{}); !o.ok()) {
    log().debug("rebootstrap: kademlia.bootstrap deferred (no peers yet) e={}", *o.error);
  }
  for (const auto& bp : st_.bootstrap_peers) {
    auto dial = bp.addr;
    dial.push_p2p(bp.peer);
    if (auto o = dial_addr(dial); !o.ok()) {
      log().debug("rebootstrap: bootstrap re-dial failed peer_id={} dial_addr={} e={}", bp.peer.to_string(),
                  dial.to_string(), *o.error);
    }
  }

  // Relays that hold a reservation for us are not asked again. Reservations
  // match by the relay's peer id, the same rule that ends a retry schedule.
  std::set<p2p::PeerId> held;
  for (const auto& r : st_.relay_reservations)
    if (auto relay = relay_peer_of_text(r)) held.insert(*relay);
  std::set<p2p::PeerId> asked;
  for (const auto& text : relays_) {
    auto a = p2p::Multiaddr::parse(text);
    if (!a) continue;
    auto circuit = *a;
    circuit.push({p2p::Proto::kP2pCircuit, {}});
    const auto ctext = circuit.to_string();
    if (auto relay = relay_peer_of(circuit)) {
      // Several addresses may name one relay; only the first is requested, even if that request
      // fails.
      if (!asked.insert(*relay).second) continue;
      if (held.contains(*relay)) continue;
    } else if (st_.relay_reservations.contains(ctext)) {
      continue;
    }
    // Success may also mean that listen_on found a listener still holding addresses at this relay
    // and asked for nothing.
    if (auto o = listen_on(circuit); o.ok()) {
      log().info("rebootstrap: re-requesting relay reservation addr={}", ctext);
    } else {
      log().warn("rebootstrap: relay re-reservation failed addr={} e={}", ctext, *o.error);
      schedule_relay_rereservation(ctext, now);
    }
  }

  // Attempt counts gathered before the network change are forgotten, so counting starts again from
  // zero for every peer.
  st_.holepunch_attempts.clear();
  st_.reversal_attempts.clear();
  run(act::ProbeIpv6{true});
  st_.network_generation->fetch_add(1);
}

// The first call for a circuit creates its entry at 0 and raises it to 1, so the first retry is
// due after 1 s. Later calls find the entry and lengthen the wait; nothing here resets it.
void EventLoopCore::schedule_relay_rereservation(const std::string& circuit, const Now& now) {
  auto [it, fresh] = st_.relay_rereservations.try_emplace(circuit, RelayRetry{0, now.mono});
  auto& r = it->second;
  // Stops at the maximum: wrapping to 0 would drop the back-off to its shortest and repeat the
  // warning.
  if (r.attempt < std::numeric_limits<std::uint32_t>::max()) ++r.attempt;
  const auto backoff = rereserve_backoff_ms(r.attempt);
  r.due = now.mono + std::chrono::milliseconds(backoff);
  // A bootstrap peer that runs no relay server refuses every request: said
  // once, then retried quietly at the back-off's pace.
  if (r.attempt == 1) {
    log().warn("relay reservation lost — retry scheduled with backoff (F-5) circuit={} attempt={} backoff_ms={}", circuit,
               r.attempt, backoff);
  } else {
    log().debug("relay reservation lost — retry scheduled with backoff (F-5) circuit={} attempt={} backoff_ms={}",
                circuit, r.attempt, backoff);
  }
}

// Only sets the due time. Each call moves it, so a burst becomes one rebootstrap: calls at 0 s and
// 2 s leave it due at 5 s.
void EventLoopCore::arm_reactive_rebootstrap(std::string_view reason, const Now& now) {
  st_.rebootstrap_due_at = now.mono + limits::kReactiveDelay;
  log().debug("network-change: reactive rebootstrap armed (debounced) reason={}", reason);
}

void EventLoopCore::expire_stale_external_addrs() {
  std::vector<p2p::Multiaddr> direct;
  std::vector<p2p::Multiaddr> circuits;
  for (const auto& a : st_.external_addrs) (a.has(p2p::Proto::kP2pCircuit) ? circuits : direct).push_back(a);
  // Without a direct address nothing is stale, and the Kademlia mode and NAT verdict stay as they
  // are.
  if (direct.empty()) return;
  for (const auto& a : direct) run(act::RemoveExternalAddr{a});
  // Circuit addresses survive, as they depend on a relay reservation and not on our own address.
  st_.external_addrs = std::move(circuits);
  set_kad_mode(KadMode::kClient);
  st_.autonat_private = false;
  st_.nat.nat_type = "unknown";
  st_.nat.is_public = false;
  log().info("network-change: expired stale direct external addrs, demoted to Kad client dropped={}", direct.size());
}

void EventLoopCore::remove_unreachable_peer(const p2p::PeerId& peer) {
  // One live connection is enough to keep the peer in the routing table.
  if (is_connected(peer)) return;
  run(act::KadRemovePeer{peer});
  log().debug("removed unreachable peer from the routing table (known_peers left to the TTL reaper) pid={}",
              peer.to_string());
}

// Both loops take the next iterator from erase, since the entry's own is invalid after it.
void EventLoopCore::answer_stuck_requests(const Now& now) {
  for (auto it = st_.pending_discoveries.begin(); it != st_.pending_discoveries.end();) {
    if (now.mono - it->second.started_at < limits::kDiscoveryBackstop) {
      ++it;
      continue;
    }
    // Taken out before the erase destroys it, and answered only once the map no longer holds it.
    auto d = std::move(it->second);
    it = st_.pending_discoveries.erase(it);
    // Fetches map to the id of their discovery. This has to follow the erase, or the fetches of
    // the discovery just removed would still look owned.
    std::erase_if(st_.record_fetches, [&](const auto& kv) { return !st_.pending_discoveries.contains(kv.second); });
    auto cands = provider_candidates_from_records(d.records);
    log().warn("discover: providers query never completed; answering with the records found model_id={} n={}",
               d.model_id, cands.size());
    // The caller gets a partial, possibly empty, list and not an error, unlike the registry
    // queries below.
    d.reply.send(std::move(cands));
  }
  for (auto it = st_.pending_registry_queries.begin(); it != st_.pending_registry_queries.end();) {
    if (now.mono - it->second.started_at < limits::kRegistryBackstop) {
      ++it;
      continue;
    }
    auto q = std::move(it->second);
    // With the entry gone, a late response or failure for this request finds nothing and returns,
    // so the caller is not answered twice.
    it = st_.pending_registry_queries.erase(it);
    q.reply.send(base::err("registry query to " + q.peer.to_string() + " failed: no answer"));
  }
}

}  // namespace network::event_loop
