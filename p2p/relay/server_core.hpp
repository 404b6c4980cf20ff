#pragma once
// Sans-I/O relay v2 server: reservation and circuit bookkeeping with limits.
// The driver feeds it decoded hop messages, stop replies, relayed byte counts
// and the time, and carries out what it returns (send a reply, open a stop
// stream, close a circuit). Reads no clock: `now` is monotonic, `unix_now`
// whole seconds since the epoch (for expiry times on the wire). Not
// thread-safe; one per relay.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/core/keys.hpp"
#include "p2p/relay/codec.hpp"
#include "p2p/relay/limiter.hpp"
#include "p2p/core/event_queue.hpp"

namespace p2p::relay {

using ConnectionId = std::uint64_t;
using CircuitId = std::uint64_t;

struct ServerSettings {
  std::size_t max_reservations = 64;
  std::size_t max_reservations_per_peer = 4;
  std::chrono::seconds reservation_duration{3600};
  std::size_t max_circuits = 128;
  std::size_t max_circuits_per_peer = 4;  // by source peer
  std::chrono::seconds max_circuit_duration{3600};
  std::uint64_t max_circuit_bytes = 209'715'200;  // 200 MiB
  LimiterList reservation_limiters = default_limiters();
  LimiterList circuit_limiters = default_limiters();
};

enum class CircuitCloseReason {
  kClosed,          // an end closed it, or its connection went away
  kDataLimit,       // more than max_circuit_bytes relayed one way
  kDurationLimit,   // open longer than max_circuit_duration
};
const char* to_string(CircuitCloseReason r);

namespace server_event {
struct ReservationAccepted { PeerId peer; bool renewed; };
struct ReservationDenied { PeerId peer; Status status; };
struct ReservationExpired { PeerId peer; };
struct CircuitAccepted { CircuitId id; PeerId src; PeerId dst; };
struct CircuitDenied { PeerId src; std::optional<PeerId> dst; Status status; };
struct CircuitClosed {
  CircuitId id;
  PeerId src;
  PeerId dst;
  std::uint64_t bytes;  // both directions
  CircuitCloseReason reason;
  std::uint64_t from_src;  // source to destination
  std::uint64_t from_dst;
};
}  // namespace server_event
using ServerEvent = std::variant<server_event::ReservationAccepted, server_event::ReservationDenied,
                                 server_event::ReservationExpired, server_event::CircuitAccepted,
                                 server_event::CircuitDenied, server_event::CircuitClosed>;

// The driver opens a stop stream to `dst` on `dst_conn`, sends `stop` and
// hands the reply (or its failure) to on_stop_reply.
struct OpenStop {
  CircuitId id;
  PeerId dst;
  ConnectionId dst_conn;
  StopMessage stop;
};
using HopOutcome = std::variant<HopMessage, OpenStop>;  // HopMessage: reply on the hop stream

class RelayServerCore {
 public:
  // `key` signs the vouchers; its peer id is the relay's.
  RelayServerCore(const Ed25519KeyPair& key, ServerSettings settings);

  // One hop message from `src` on connection `conn` (remote address
  // `remote_addr`). `listen_addrs` are the relay's public addresses.
  HopOutcome on_hop(const PeerId& src, ConnectionId conn, const Multiaddr& remote_addr,
                    const HopMessage& msg, const std::vector<Multiaddr>& listen_addrs, Instant now,
                    std::uint64_t unix_now);
  // A hop stream whose message did not decode.
  HopMessage on_malformed_hop();
  // The destination's stop reply; nullopt when the stream failed. Returns the
  // reply for the source's hop stream.
  HopMessage on_stop_reply(CircuitId id, const std::optional<StopMessage>& reply, Instant now);
  // Bytes moved over an accepted circuit in one direction (`from_src`: source
  // to destination). The budget holds per direction, as the Limit sent to
  // both ends says. False: that direction's budget is spent, the circuit is
  // closed now (CircuitClosed kDataLimit) and the driver must tear it down.
  bool on_relayed(CircuitId id, bool from_src, std::uint64_t bytes);
  void on_circuit_closed(CircuitId id);
  void on_connection_closed(ConnectionId conn);
  // Expires reservations and over-long circuits (the driver tears down the
  // circuits of CircuitClosed kDurationLimit events).
  void on_tick(Instant now);
  std::optional<Instant> next_deadline() const;

  std::optional<ServerEvent> take_event();
  std::size_t reservation_count() const { return reservations_.size(); }
  std::size_t circuit_count() const { return circuits_.size(); }
  const PeerId& local_peer() const { return self_; }

 private:
  struct Reservation {
    Instant expires;
  };
  struct Circuit {
    PeerId src, dst;
    ConnectionId src_conn, dst_conn;
    bool accepted = false;
    Instant started{};
    std::uint64_t bytes = 0;  // both directions, for CircuitClosed
    std::uint64_t from_src = 0, from_dst = 0;
  };
  HopMessage reserve(const PeerId& src, ConnectionId conn, const Multiaddr& remote_addr,
                     const std::vector<Multiaddr>& listen_addrs, Instant now, std::uint64_t unix_now);
  HopOutcome connect(const PeerId& src, ConnectionId conn, const Multiaddr& remote_addr, const HopMessage& msg,
                     Instant now);
  HopMessage deny_circuit(const PeerId& src, std::optional<PeerId> dst, Status s);
  void close(CircuitId id, CircuitCloseReason reason);
  Limit circuit_limit() const;
  std::size_t count_peer_reservations(const PeerId& p) const;

  Ed25519KeyPair key_;
  PeerId self_;
  ServerSettings s_;
  struct KeyLess {
    bool operator()(const std::pair<PeerId, ConnectionId>& a, const std::pair<PeerId, ConnectionId>& b) const {
      if (PeerIdLess{}(a.first, b.first)) return true;
      if (PeerIdLess{}(b.first, a.first)) return false;
      return a.second < b.second;
    }
  };
  std::map<std::pair<PeerId, ConnectionId>, Reservation, KeyLess> reservations_;
  std::map<CircuitId, Circuit> circuits_;
  CircuitId next_circuit_ = 1;
  EventQueue<ServerEvent> events_;
};

}  // namespace p2p::relay
