#pragma once
// Sans-I/O relay v2 client: reservation state per relay (request, check the
// reply and its voucher, renew before expiry, forget on disconnect) and the
// answer to a relay's stop CONNECT. Reads no clock. Not thread-safe.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/relay/codec.hpp"
#include "p2p/relay/limiter.hpp"
#include "p2p/core/event_queue.hpp"

namespace p2p::relay {

enum class ReserveErrc {
  kRefused,          // the relay answered with a status other than OK
  kUnexpected,       // not a STATUS message, or no reservation in it
  kExpired,          // expiry time already past
  kBadVoucher,       // voucher does not open, or names another relay/peer/expiry
  kNotRequested,     // a reply from a relay we did not ask
};
const char* to_string(ReserveErrc e);

namespace client_event {
struct ReservationAccepted {
  PeerId relay;
  bool renewal;
  std::vector<Multiaddr> circuit_addrs;  // our listen addresses through the relay
  std::optional<Limit> limit;
};
struct ReservationFailed {
  PeerId relay;
  ReserveErrc error;
  std::optional<Status> status;  // kRefused: what the relay said
};
struct ReservationLost { PeerId relay; };
// A circuit through `relay` to `target`, which we dialled, is up (upgraded).
struct OutboundCircuitEstablished { PeerId relay; PeerId target; };
// `src` reached us through `relay`, and the circuit is upgraded.
struct InboundCircuitEstablished { PeerId relay; PeerId src; };
}  // namespace client_event
using ClientEvent = std::variant<client_event::ReservationAccepted, client_event::ReservationFailed,
                                 client_event::ReservationLost, client_event::OutboundCircuitEstablished,
                                 client_event::InboundCircuitEstablished>;

class RelayClientCore {
 public:
  explicit RelayClientCore(PeerId self) : self_(std::move(self)) {}

  // A RESERVE to send to `relay` on a new hop stream.
  HopMessage request_reservation(const PeerId& relay, Instant now);
  // The relay's reply; unix_now is the wall clock in whole seconds.
  void on_reserve_reply(const PeerId& relay, const HopMessage& reply, Instant now, std::uint64_t unix_now);
  // The hop stream failed before a reply.
  void on_reserve_failed(const PeerId& relay);
  void on_relay_disconnected(const PeerId& relay);
  // Relays whose reservation is due for renewal now (each returned once per
  // due time; the caller sends request_reservation).
  std::vector<PeerId> due_renewals(Instant now);
  std::optional<Instant> next_deadline() const;

  // Answer to a relay's stop message: STATUS OK for a well-formed CONNECT
  // (the caller then treats the stream as the circuit), an error status
  // otherwise. Sets `src` to the peer at the other end.
  static StopMessage answer_stop(const StopMessage& msg, std::optional<PeerId>& src);

  bool has_reservation(const PeerId& relay) const;
  std::optional<ClientEvent> take_event();

 private:
  struct State {
    bool pending = false;
    bool active = false;
    Instant renew_at{};
    Instant expires{};
  };
  PeerId self_;
  std::map<PeerId, State, PeerIdLess> relays_;
  EventQueue<ClientEvent> events_;
};

}  // namespace p2p::relay
