/*
 * Keeps one State per relay and turns replies, failures, disconnects and the passing of time into
 * events that the caller collects with take_event(). request_reservation() sets pending, and a
 * reply counts only while it is set; a good reply makes the reservation active, with a renewal
 * time and an expiry. The caller supplies the time, waits for next_deadline() and then calls
 * due_renewals(), which also drops what has expired.
 */
#include "p2p/relay/client_core.hpp"

#include "p2p/relay/voucher.hpp"

namespace p2p::relay {

const char* to_string(ReserveErrc e) {
  switch (e) {
    case ReserveErrc::kRefused: return "reservation refused by the relay";
    case ReserveErrc::kUnexpected: return "unexpected reply to a reservation";
    case ReserveErrc::kExpired: return "reservation already expired";
    case ReserveErrc::kBadVoucher: return "bad reservation voucher";
    case ReserveErrc::kNotRequested: return "reservation reply not requested";
  }
  return "unknown error";
}

HopMessage RelayClientCore::request_reservation(const PeerId& relay, Instant) {
  relays_[relay].pending = true;
  return HopMessage{HopType::kReserve, {}, {}, {}, {}};
}

void RelayClientCore::on_reserve_reply(const PeerId& relay, const HopMessage& reply, Instant now,
                                       std::uint64_t unix_now) {
  auto it = relays_.find(relay);
  auto fail = [&](ReserveErrc e, std::optional<Status> st = std::nullopt) {
    events_.push_back(client_event::ReservationFailed{relay, e, st});
  };
  if (it == relays_.end() || !it->second.pending) return fail(ReserveErrc::kNotRequested);
  State& s = it->second;
  // Cleared before the checks, so one reply settles one request. A failure below leaves active and
  // expires untouched: a refused renewal does not cancel the running reservation.
  s.pending = false;
  const bool renewal = s.active;
  if (reply.type != HopType::kStatus) return fail(ReserveErrc::kUnexpected);
  if (reply.status != Status::kOk) return fail(ReserveErrc::kRefused, reply.status);
  if (!reply.reservation) return fail(ReserveErrc::kUnexpected);
  const auto& res = *reply.reservation;
  if (res.expire <= unix_now) return fail(ReserveErrc::kExpired);
  if (res.voucher) {
    auto v = open_voucher(*res.voucher);
    if (!v || v->relay != relay || v->peer != self_ || v->expiration != res.expire)
      return fail(ReserveErrc::kBadVoucher);
  }
  // The expiry check above keeps this unsigned subtraction from wrapping. The result is laid on
  // the caller's clock: 3600 seconds left puts expires at now + 3600 s and renew_at at now + 2700
  // s.
  const auto left = std::chrono::seconds(res.expire - unix_now);
  s.active = true;
  s.expires = now + left;
  s.renew_at = now + left * 3 / 4;  // renew with a quarter of the time to spare
  client_event::ReservationAccepted ev{relay, renewal, {}, reply.limit};
  for (const auto& a : res.addrs) {
    if (a.peer_id() != relay) continue;  // only addresses of this relay
    ev.circuit_addrs.push_back(Multiaddr(a).push({Proto::kP2pCircuit, {}}).push_p2p(self_));
  }
  events_.push_back(std::move(ev));
}

void RelayClientCore::on_reserve_failed(const PeerId& relay) {
  auto it = relays_.find(relay);
  if (it == relays_.end() || !it->second.pending) return;
  it->second.pending = false;
  events_.push_back(client_event::ReservationFailed{relay, ReserveErrc::kUnexpected, std::nullopt});
}

// Forgets the relay whether active or pending, so a reply that still arrives is reported as
// kNotRequested.
void RelayClientCore::on_relay_disconnected(const PeerId& relay) {
  auto it = relays_.find(relay);
  if (it == relays_.end()) return;
  if (it->second.active) events_.push_back(client_event::ReservationLost{relay});
  relays_.erase(it);
}

std::vector<PeerId> RelayClientCore::due_renewals(Instant now) {
  std::vector<PeerId> due;
  for (auto it = relays_.begin(); it != relays_.end();) {
    State& s = it->second;
    // Expiry is tested first, even while a renewal is pending, so an overdue reservation is
    // reported lost rather than renewed.
    if (s.active && now >= s.expires) {
      events_.push_back(client_event::ReservationLost{it->first});
      it = relays_.erase(it);
      continue;
    }
    if (s.active && !s.pending && now >= s.renew_at) due.push_back(it->first);
    ++it;
  }
  return due;
}

std::optional<Instant> RelayClientCore::next_deadline() const {
  std::optional<Instant> d;
  for (const auto& [p, s] : relays_) {
    if (!s.active) continue;
    // While a request is pending, renew_at may already have passed and would make the caller's
    // timer fire at once; expiry is what remains to watch.
    Instant t = s.pending ? s.expires : s.renew_at;
    if (!d || t < *d) d = t;
  }
  return d;
}

StopMessage RelayClientCore::answer_stop(const StopMessage& msg, std::optional<PeerId>& src) {
  src.reset();
  if (msg.type != StopType::kConnect) return StopMessage{StopType::kStatus, {}, {}, Status::kUnexpectedMessage};
  if (!msg.peer) return StopMessage{StopType::kStatus, {}, {}, Status::kMalformedMessage};
  src = msg.peer->id;
  return StopMessage{StopType::kStatus, {}, {}, Status::kOk};
}

// Reads no clock: a reservation past its expiry still counts until due_renewals() removes it.
bool RelayClientCore::has_reservation(const PeerId& relay) const {
  auto it = relays_.find(relay);
  return it != relays_.end() && it->second.active;
}

// g++ 12 at -O3 takes the moved-from variant's vectors for uninitialised (a
// known false positive with std::variant moves).
std::optional<ClientEvent> RelayClientCore::take_event() { return events_.take(); }

}  // namespace p2p::relay
