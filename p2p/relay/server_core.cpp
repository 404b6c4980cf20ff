/*
 * Grants reservations to peers that want to be reached through this relay and joins a caller to a
 * reserved peer as a circuit. A hop message enters through on_hop and yields either a finished
 * reply or an OpenStop, whose circuit stays pending in circuits_ until on_stop_reply accepts or
 * drops it. Once accepted, on_relayed and on_tick hold it to the byte and time limits, and close
 * reports its end. Outcomes are also queued in events_, which the driver drains with take_event.
 */
#include "p2p/relay/server_core.hpp"

#include <algorithm>

#include "p2p/relay/voucher.hpp"

namespace p2p::relay {

const char* to_string(CircuitCloseReason r) {
  switch (r) {
    case CircuitCloseReason::kClosed: return "closed";
    case CircuitCloseReason::kDataLimit: return "data limit exceeded";
    case CircuitCloseReason::kDurationLimit: return "duration limit exceeded";
  }
  return "unknown";
}

// self_ comes from the same key that signs, so the vouchers sealed in reserve name their signer,
// which open_voucher insists on.
RelayServerCore::RelayServerCore(const Ed25519KeyPair& key, ServerSettings settings)
    : key_(key.clone()), self_(PeerId::from_public_key(key.public_key())), s_(std::move(settings)) {}

HopOutcome RelayServerCore::on_hop(const PeerId& src, ConnectionId conn, const Multiaddr& remote_addr,
                                   const HopMessage& msg, const std::vector<Multiaddr>& listen_addrs,
                                   Instant now, std::uint64_t unix_now) {
  // kStatus is a reply type, so as a request it falls out of the switch and is answered as
  // unexpected.
  switch (msg.type) {
    case HopType::kReserve:
      return reserve(src, conn, remote_addr, listen_addrs, now, unix_now);
    case HopType::kConnect:
      return connect(src, conn, remote_addr, msg, now);
    case HopType::kStatus:
      break;
  }
  return status_reply(Status::kUnexpectedMessage);
}

HopMessage RelayServerCore::on_malformed_hop() { return status_reply(Status::kMalformedMessage); }

std::size_t RelayServerCore::count_peer_reservations(const PeerId& p) const {
  // Keys sort by peer, then connection, and 0 is the lowest ConnectionId, so this lands on the
  // peer's first entry; the loop stops at the next peer.
  auto lo = reservations_.lower_bound({p, 0});
  std::size_t n = 0;
  for (auto it = lo; it != reservations_.end() && it->first.first == p; ++it) ++n;
  return n;
}

HopMessage RelayServerCore::reserve(const PeerId& src, ConnectionId conn, const Multiaddr& remote_addr,
                                    const std::vector<Multiaddr>& listen_addrs, Instant now,
                                    std::uint64_t unix_now) {
  auto deny = [&](Status st) {
    events_.push_back(server_event::ReservationDenied{src, st});
    return status_reply(st);
  };
  // Asked before the renewal check, so renewals have to pass the limiters too.
  if (!admit_all(s_.reservation_limiters, src, remote_addr, now)) return deny(Status::kResourceLimitExceeded);
  const auto key = std::make_pair(src, conn);
  const bool renewal = reservations_.contains(key);
  // A renewal takes no new slot and skips both caps. With a per-peer cap of 4, a peer holding 4
  // can renew any of them, but a request on a fifth connection is refused.
  if (!renewal && (reservations_.size() >= s_.max_reservations ||
                   count_peer_reservations(src) >= s_.max_reservations_per_peer))
    return deny(Status::kReservationRefused);

  reservations_[key] = Reservation{now + s_.reservation_duration};
  // Same lifetime on the other clock: the map entry runs on monotonic time, while the reply and
  // the voucher carry Unix seconds.
  const std::uint64_t expire = unix_now + static_cast<std::uint64_t>(s_.reservation_duration.count());
  relay::Reservation res;
  res.expire = expire;
  // Our public addresses ending in our id; relayed ones are no use to dial us.
  for (const auto& a : listen_addrs) {
    if (a.has(Proto::kP2pCircuit)) continue;
    Multiaddr out = a.peer_id() ? a : Multiaddr(a).push_p2p(self_);
    // Drops addresses that already ended in some other peer's id.
    if (out.peer_id() != self_) continue;
    res.addrs.push_back(std::move(out));
  }
  res.voucher = seal_voucher(Voucher{self_, src, expire}, key_);
  events_.push_back(server_event::ReservationAccepted{src, renewal});
  return HopMessage{HopType::kStatus, {}, std::move(res), circuit_limit(), Status::kOk};
}

Limit RelayServerCore::circuit_limit() const {
  return Limit{static_cast<std::uint32_t>(s_.max_circuit_duration.count()), s_.max_circuit_bytes};
}

HopMessage RelayServerCore::deny_circuit(const PeerId& src, std::optional<PeerId> dst, Status s) {
  events_.push_back(server_event::CircuitDenied{src, std::move(dst), s});
  return status_reply(s);
}

// The first failing check decides the status, and a refusal leaves circuits_ untouched. On success
// the circuit is stored before the destination is asked, so pending circuits count towards both
// caps.
HopOutcome RelayServerCore::connect(const PeerId& src, ConnectionId conn, const Multiaddr& remote_addr,
                                    const HopMessage& msg, Instant now) {
  if (!msg.peer) return deny_circuit(src, std::nullopt, Status::kMalformedMessage);
  const PeerId& dst = msg.peer->id;
  if (!admit_all(s_.circuit_limiters, src, remote_addr, now))
    return deny_circuit(src, dst, Status::kResourceLimitExceeded);
  // The relay holds no reservation for itself, so a circuit to it is refused
  // like one to any unreserved peer.
  if (dst == self_) return deny_circuit(src, dst, Status::kNoReservation);
  auto res = reservations_.lower_bound({dst, 0});
  std::optional<ConnectionId> dst_conn;
  // Expiry is tested here because on_tick may not have removed stale entries yet. With connections
  // 3, 7 and 9 reserved and 9 expired, 7 is chosen.
  for (auto it = res; it != reservations_.end() && it->first.first == dst; ++it) {
    if (it->second.expires > now) dst_conn = it->first.second;  // the newest connection wins
  }
  if (!dst_conn) return deny_circuit(src, dst, Status::kNoReservation);
  const auto per_src = std::count_if(circuits_.begin(), circuits_.end(),
                                     [&](const auto& c) { return c.second.src == src; });
  if (circuits_.size() >= s_.max_circuits || static_cast<std::size_t>(per_src) >= s_.max_circuits_per_peer)
    return deny_circuit(src, dst, Status::kResourceLimitExceeded);

  // Ids count up and are not handed out again after an erase, so a late reply for a dropped
  // circuit cannot hit a newer one.
  const CircuitId id = next_circuit_++;
  // Neither on_tick nor next_deadline looks at a pending circuit. It holds its slot until
  // on_stop_reply, on_circuit_closed or the loss of one of its connections.
  circuits_.emplace(id, Circuit{src, dst, conn, *dst_conn, false, now, 0});
  StopMessage stop{StopType::kConnect, PeerInfo{src, {}}, circuit_limit(), {}};
  return OpenStop{id, dst, *dst_conn, std::move(stop)};
}

HopMessage RelayServerCore::on_stop_reply(CircuitId id, const std::optional<StopMessage>& reply, Instant now) {
  auto it = circuits_.find(id);
  // An unknown id or a second reply gets a failure answer without an event, and an accepted
  // circuit stays as it is.
  if (it == circuits_.end() || it->second.accepted) return status_reply(Status::kConnectionFailed);
  Circuit& c = it->second;
  if (!reply || reply->type != StopType::kStatus || reply->status != Status::kOk) {
    // Copied first, since c refers into the entry that erase destroys.
    PeerId src = c.src, dst = c.dst;
    circuits_.erase(it);
    return deny_circuit(src, dst, Status::kConnectionFailed);
  }
  c.accepted = true;
  // Restarts the clock, so the time spent waiting for the destination does not count against the
  // duration limit.
  c.started = now;
  events_.push_back(server_event::CircuitAccepted{id, c.src, c.dst});
  return HopMessage{HopType::kStatus, {}, {}, circuit_limit(), Status::kOk};
}

void RelayServerCore::close(CircuitId id, CircuitCloseReason reason) {
  auto it = circuits_.find(id);
  if (it == circuits_.end()) return;
  // A pending circuit goes without a CircuitClosed event, as no CircuitAccepted was sent for it.
  // An unknown id is ignored, so closing twice reports once.
  if (it->second.accepted)
    events_.push_back(server_event::CircuitClosed{id, it->second.src, it->second.dst, it->second.bytes, reason,
                                                  it->second.from_src, it->second.from_dst});
  circuits_.erase(it);
}

bool RelayServerCore::on_relayed(CircuitId id, bool from_src, std::uint64_t bytes) {
  auto it = circuits_.find(id);
  if (it == circuits_.end() || !it->second.accepted) return false;
  Circuit& c = it->second;
  // Saturates instead of wrapping: a counter 5 below the maximum plus 10 gives the maximum. A
  // wrapped counter would slip back under the limit.
  auto add = [](std::uint64_t& v, std::uint64_t n) { v = n > UINT64_MAX - v ? UINT64_MAX : v + n; };
  add(c.bytes, bytes);
  std::uint64_t& way = from_src ? c.from_src : c.from_dst;
  add(way, bytes);
  // Reaching the limit exactly is allowed. With a limit of 100, 60 then 40 bytes one way keep the
  // circuit open and 1 more closes it; that byte still appears in the event's totals.
  if (way <= s_.max_circuit_bytes) return true;
  close(id, CircuitCloseReason::kDataLimit);
  return false;
}

void RelayServerCore::on_circuit_closed(CircuitId id) { close(id, CircuitCloseReason::kClosed); }

void RelayServerCore::on_connection_closed(ConnectionId conn) {
  for (auto it = reservations_.begin(); it != reservations_.end();)
    it = it->first.second == conn ? reservations_.erase(it) : std::next(it);
  // Ids are gathered first because close erases from circuits_, which would invalidate the
  // iterator of a running loop.
  std::vector<CircuitId> gone;
  for (const auto& [id, c] : circuits_)
    if (c.src_conn == conn || c.dst_conn == conn) gone.push_back(id);
  for (auto id : gone) close(id, CircuitCloseReason::kClosed);
}

void RelayServerCore::on_tick(Instant now) {
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    // Inclusive, the counterpart of the strict test in connect: at the instant of expiry a
    // reservation is both unusable and removable, so a tick at exactly next_deadline makes
    // progress.
    if (it->second.expires <= now) {
      events_.push_back(server_event::ReservationExpired{it->first.first});
      it = reservations_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<CircuitId> late;
  for (const auto& [id, c] : circuits_)
    if (c.accepted && now - c.started >= s_.max_circuit_duration) late.push_back(id);
  for (auto id : late) close(id, CircuitCloseReason::kDurationLimit);
}

// Earliest moment at which on_tick has something to do, or nullopt when nothing is timed. It is
// computed afresh from both maps, so ask again after calls that change them.
std::optional<Instant> RelayServerCore::next_deadline() const {
  std::optional<Instant> d;
  auto take = [&](Instant t) { if (!d || t < *d) d = t; };
  for (const auto& [k, r] : reservations_) take(r.expires);
  for (const auto& [id, c] : circuits_)
    if (c.accepted) take(c.started + s_.max_circuit_duration);
  return d;
}

// g++ 12 at -O3 takes the moved-from variant's vectors for uninitialised (a
// known false positive with std::variant moves).
std::optional<ServerEvent> RelayServerCore::take_event() { return events_.take(); }

}  // namespace p2p::relay
