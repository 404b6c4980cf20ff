#pragma once
// The transport interface: listen on and dial multiaddresses, yielding
// upgraded connections (proven remote peer id + multiplexer). The swarm asks
// its transports in order; the first that supports an address decides.
// io_context thread only.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/transport/error.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p {

struct Upgraded {
  PeerId peer;
  std::shared_ptr<MuxedConnection> conn;
  Multiaddr local_addr;
  Multiaddr remote_addr;
};

namespace listener_event {
// A connection came in. Awaiting `upgrade` secures and multiplexes it (the
// swarm does, within its limits); dropping it unawaited closes it.
struct Incoming {
  Multiaddr local_addr;
  Multiaddr remote_addr;
  boost::asio::awaitable<base::Result<Upgraded, TransportError>> upgrade;
};
// The addresses the listener is reachable at changed after listen() (an
// interface came or went, a relay reservation was granted or lost): the
// whole new list.
struct AddressesChanged { std::vector<Multiaddr> addrs; };
// Something failed and the listener goes on (an accept error, a lost
// interface notification).
struct Error { TransportError error; };
}  // namespace listener_event
using ListenerEvent = std::variant<listener_event::Incoming, listener_event::AddressesChanged, listener_event::Error>;

class Listener {
 public:
  virtual ~Listener() = default;
  // The addresses this listener is reachable at (an unspecified bind address
  // is expanded to the host's interface addresses).
  virtual std::vector<Multiaddr> addresses() const = 0;
  // The next event; nullopt once the listener is closed (and for every later call).
  virtual boost::asio::awaitable<std::optional<ListenerEvent>> next() = 0;
  virtual void close() = 0;
};

// One upgraded inbound connection, why one failed, or a new address list:
// what accept() makes of a listener's events (tools and tests that run a
// listener without a swarm).
struct Inbound {
  std::optional<Upgraded> conn;  // empty on failure
  Multiaddr remote_addr;
  TransportError error;          // why, when there is neither a connection nor addresses
  std::optional<std::vector<Multiaddr>> addresses;
};
// The next event of `l`, an incoming connection upgraded; nullopt once closed.
boost::asio::awaitable<std::optional<Inbound>> accept(Listener& l);

// How a dial takes part. The listening role upgrades as security responder
// and muxer server: the hole-punching side the other treats as server (QUIC
// punches a hole for the remote's own dial instead). Port use: leave from a
// listening port, so the remote observes an address it can reach again, or
// from a fresh one; unset, the transport's choice for the role (QUIC punches
// from its listener socket; TCP reuses a listening port when its settings
// say so).
enum class DialRole { kDialer, kListener };
enum class PortUse { kReuse, kNew };
struct DialParams {
  DialRole role = DialRole::kDialer;
  std::optional<PortUse> port_use;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string_view name() const = 0;
  virtual bool supports(const Multiaddr& addr) const = 0;
  virtual base::Result<std::unique_ptr<Listener>, TransportError> listen(const Multiaddr& addr) = 0;
  // `expected`: the peer id the caller means to reach; a different proven id
  // fails. A role or port use the transport cannot take fails with kUnsupported.
  virtual boost::asio::awaitable<base::Result<Upgraded, TransportError>> dial(const Multiaddr& addr,
                                                                             std::optional<PeerId> expected,
                                                                             DialParams params = {}) = 0;
};

}  // namespace p2p
