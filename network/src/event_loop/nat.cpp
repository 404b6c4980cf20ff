// Reachability and the ways to a direct path: AutoNAT v2 and UPnP results,
// relay server events and leech lockouts, the QUIC IPv6 hole punch and the
// connection reversal after identify, and the re-punch.
#include <algorithm>

#include "network/src/event_loop/addresses.hpp"
#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/swarm/ipv6_probe.hpp"

namespace network::event_loop {
namespace {
bool has(const std::string& s, std::string_view n) { return s.find(n) != std::string::npos; }
}  // namespace

bool is_max_circuit_bytes_error(std::string_view e) { return e.find("Max circuit bytes reached") != std::string_view::npos; }

void EventLoopCore::set_kad_mode(KadMode m) {
  // What reachability says does not demote a node that serves from the start.
  if (m == KadMode::kClient && serves_dht_always()) return;
  // The swarm is told first, then kad_server_mode records the mode last sent. A demotion stopped
  // above changes neither.
  run(act::KadSetMode{m});
  st_.kad_server_mode = m == KadMode::kServer;
}

// Applies one address test. A failure withdraws the address and demotes the node only when no
// direct address remains; a success must pass the offered and global checks before it changes any
// state.
void EventLoopCore::on_autonat(const in::AutonatTested& e) {
  const auto addr = e.addr.to_string();
  if (!e.reachable) {
    log().debug("R-DHT-11: AutoNAT v2 says address not reachable addr={} server={} e={}", addr, e.server.to_string(),
                e.error);
    // A failed test of an address we do not hold as external changes nothing, so it cannot demote
    // the node.
    if (std::find(st_.external_addrs.begin(), st_.external_addrs.end(), e.addr) == st_.external_addrs.end()) return;
    run(act::RemoveExternalAddr{e.addr});
    std::erase(st_.external_addrs, e.addr);
    // With two direct addresses, losing one keeps the mode and the NAT status; losing the second
    // turns the node into a client and sets autonat_private, which also holds back UPnP addresses.
    if (!has_direct_address(st_.external_addrs)) {
      set_kad_mode(KadMode::kClient);
      st_.nat.nat_type = "symmetric";
      st_.nat.is_public = false;
      st_.autonat_private = true;
    }
    return;
  }
  // A verdict on an address this node never put up for testing says nothing
  // about it: a confused or hostile server must not make it public.
  if (!was_offered(e.addr)) {
    log().warn("R-DHT-11: AutoNAT v2 result for an address never offered; ignored addr={} server={}", addr,
               e.server.to_string());
    return;
  }
  if (!is_global_address(e.addr)) {
    log().debug("R-DHT-11: AutoNAT v2 OK but non-global addr; not promoting addr={}", addr);
    return;
  }
  log().info("R-DHT-11: AutoNAT v2 confirmed reachable → promoting to Kad server addr={} server={}", addr,
             e.server.to_string());
  // The same address can be confirmed repeatedly, so it is added to the list just once.
  if (std::find(st_.external_addrs.begin(), st_.external_addrs.end(), e.addr) == st_.external_addrs.end()) {
    st_.external_addrs.push_back(e.addr);
  }
  // Clearing this lets upnp_addr_wanted accept mapped addresses again.
  st_.autonat_private = false;
  st_.nat.nat_type = "open";
  st_.nat.is_public = true;
  store_external_ip(e.addr);
  run(act::AddExternalAddr{e.addr});
  set_kad_mode(KadMode::kServer);
}

bool EventLoopCore::upnp_addr_wanted(const p2p::Multiaddr& a, const std::vector<p2p::Multiaddr>& external) const {
  return !st_.autonat_private && std::find(external.begin(), external.end(), a) == external.end();
}

void EventLoopCore::on_upnp_mapped(const in::UpnpMapped& e) {
  log().info("R-DHT-4: UPnP mapped a public address addr={}", e.addr.to_string());
  if (is_global_address(e.addr)) set_kad_mode(KadMode::kServer);
  st_.upnp_addrs.insert(e.addr);
  // Under the guard the 120-s re-assertion applies: while AutoNAT says we
  // are private the mapping is kept but not offered as our address.
  if (upnp_addr_wanted(e.addr, sw_.external_addrs())) run(act::AddExternalAddr{e.addr});
}

void EventLoopCore::on_upnp_expired(const in::UpnpExpired& e) {
  log().info("R-DHT-4: UPnP mapping expired addr={}", e.addr.to_string());
  st_.upnp_addrs.erase(e.addr);
  // The gateway forwards to us there no more.
  const auto ext = sw_.external_addrs();
  // The swarm's own list decides here, so no removal is issued for a mapping that was held back
  // and never advertised.
  if (std::find(ext.begin(), ext.end(), e.addr) != ext.end()) run(act::RemoveExternalAddr{e.addr});
}

void EventLoopCore::on_relay_server(const in::RelayServerEvent& e, const Now& now) {
  // A circuit that ended cleanly carries no error and locks nobody out; leech_lockouts is null on
  // a node without the relay server.
  if (e.closed_src && e.error && is_max_circuit_bytes_error(*e.error) && st_.leech_lockouts) {
    if (auto until = lock_out_leech(*st_.leech_lockouts, *e.closed_src, now.unix_secs(), now.jitter())) {
      log().warn("peer-relay leech: circuit exceeded byte budget — locked out (F-4/F-6) src_peer_id={} lockout_until={}",
                 e.closed_src->to_string(), *until);
    }
  }
  log().debug("peer-relay server event relay_srv_event={}", e.debug);
}

// Works in two stages on the addresses a peer listens on: first QUIC over IPv6, then, if reversal
// is enabled and no direct path exists, the remaining global addresses. Each stage has its own
// per-peer attempt limit.
void EventLoopCore::holepunch_and_reversal(const p2p::PeerId& peer, const std::vector<p2p::Multiaddr>& listen) {
  const auto pid = peer.to_string();
  const std::size_t cap = s_.max_dials_per_attempt;
  std::vector<p2p::Multiaddr> quic_v6;
  if (st_.ipv6_capable) {
    for (const auto& a : listen) {
      const auto t = a.to_string();
      // Matching on text lets "/quic" cover "/quic-v1" as well. Circuit addresses are left out
      // because they lead through a relay, not directly to the peer.
      if (has(t, "/quic") && has(t, "/ip6/") && !has(t, "p2p-circuit")) quic_v6.push_back(a);
    }
  }
  if (!quic_v6.empty()) {
    // Replaces the peer's earlier list; repunch later dials from this cache.
    st_.quic_v6_addrs[peer] = quic_v6;
    auto ps = st_.path_stats.find(peer);
    if (ps != st_.path_stats.end() && ps->second.quic_direct_v6 > 0) {
      // A working direct IPv6 path resets the count, so the peer has its full number of attempts
      // again if that path is lost.
      st_.holepunch_attempts.erase(peer);
    } else {
      const bool public_relay = mentions_bootstrap_ip(quic_v6, bootstrap_ips_);
      auto& attempts = st_.holepunch_attempts[peer];
      if (public_relay) {
        log().debug("auto_quic_holepunch_skip: public relay peer_id={}", pid);
      } else if (attempts >= limits::kMaxHolepunchAttempts) {
        log().debug("auto_quic_holepunch_skip: backed off peer_id={} attempts={}", pid, attempts);
      } else {
        // Charged once per round, not per address, and before dialing, so a round whose dials all
        // fail still counts.
        ++attempts;
        for (std::size_t i = 0; i < quic_v6.size() && i < cap; ++i) {
          const auto& a = quic_v6[i];
          if (auto o = dial_addr(a); o.ok()) {
            log().debug("auto_quic_holepunch_dial peer_id={} ma={}", pid, a.to_string());
          } else {
            log().debug("auto_quic_holepunch_dial_failed peer_id={} ma={} e={}", pid, a.to_string(), *o.error);
          }
        }
      }
    }
  }

  if (!st_.connection_reversal) return;
  if (auto ps = st_.path_stats.find(peer); ps != st_.path_stats.end() && ps->second.has_direct()) return;
  std::vector<p2p::Multiaddr> candidates;
  for (const auto& a : listen) {
    // The first stage has already handled these, including those beyond its dial cap.
    if (std::find(quic_v6.begin(), quic_v6.end(), a) != quic_v6.end()) continue;
    if (a.has(p2p::Proto::kP2pCircuit)) continue;
    if (!st_.ipv6_capable && multiaddr_is_ip6(a)) continue;
    if (is_global_address(a)) candidates.push_back(a);
  }
  if (candidates.empty()) return;
  // Reached only with something to dial, so an identify without usable addresses costs no attempt.
  auto& attempts = st_.reversal_attempts[peer];
  if (attempts >= limits::kMaxReversalAttempts) return;
  ++attempts;
  // Only a new insertion is queued, so a repeated attempt does not queue a pending peer twice.
  // With a limit of 2 and A, B pending, adding C drops A. The loop continues when the front peer
  // has already left the set, since erasing it then frees nothing.
  if (st_.reversal_pending.insert(peer).second) {
    reversal_pending_order_.push_back(peer);
    while (st_.reversal_pending.size() > s_.max_reversal_pending && !reversal_pending_order_.empty()) {
      st_.reversal_pending.erase(reversal_pending_order_.front());
      reversal_pending_order_.pop_front();
    }
  }
  if (candidates.size() > cap) {
    // One attempt dials no more addresses than the swarm dials at once.
    log().debug("connection_reversal: dialing the first {} of {} candidate addresses peer_id={}", cap,
                candidates.size(), pid);
    candidates.resize(cap);
  }
  for (const auto& a : candidates) {
    // Each address gets its own dial, so one failure does not stop the others. The condition is
    // kAlways because the peer may already be connected through a relay, and that must not prevent
    // the direct attempt.
    if (auto o = run(act::Dial{peer, {a}, DialCondition::kAlways, false}); o.ok()) {
      // Counts dials issued, not peers or connections made: three accepted addresses add 3.
      ++st_.reversal_dials;
      log().info("connection_reversal_dial peer_id={} addr={}", pid, a.to_string());
    } else {
      log().debug("connection_reversal_dial_failed peer_id={} addr={} e={}", pid, a.to_string(), *o.error);
    }
  }
}

// Dials the cached QUIC IPv6 addresses again, at most once per debounce period for each peer. It
// neither reads nor raises holepunch_attempts, so it still works for a peer whose automatic
// punches have backed off.
void EventLoopCore::repunch(const p2p::PeerId& peer, const Now& now) {
  const auto pid = peer.to_string();
  if (auto it = st_.last_repunch.find(peer); it != st_.last_repunch.end()) {
    const auto elapsed = whole_secs_between(it->second, now.mono);
    if (elapsed < limits::kRepunchDebounceSecs) {
      log().debug("repunch_debounced: skipping (last was {}s ago) peer_id={}", elapsed, pid);
      return;
    }
  }
  // Stamped before the cache lookup, so a call that finds no addresses also starts the debounce
  // period.
  st_.last_repunch[peer] = now.mono;
  auto it = st_.quic_v6_addrs.find(peer);
  if (it == st_.quic_v6_addrs.end() || it->second.empty()) {
    log().debug("repunch: no QUIC IPv6 addresses cached for peer peer_id={}", pid);
    return;
  }
  // A copy, so the loop stays valid even if the cache entry changes while dials are being issued.
  const auto addrs = it->second;
  log().info("repunch: re-dialing QUIC IPv6 addresses peer_id={} count={}", pid, addrs.size());
  for (std::size_t i = 0; i < addrs.size() && i < s_.max_dials_per_attempt; ++i) {
    if (auto o = dial_addr(addrs[i]); o.ok()) {
      log().info("repunch_dial_issued ma={}", addrs[i].to_string());
    } else {
      log().debug("repunch_dial_failed ma={} e={}", addrs[i].to_string(), *o.error);
    }
  }
}

}  // namespace network::event_loop
