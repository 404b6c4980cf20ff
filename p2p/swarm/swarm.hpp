#pragma once
// The swarm: owns the transports, listeners and connections of one node and
// drives one root behaviour (usually a ComposedBehaviour).
//
//   listen(addr)     asks the transports in order; the first supporting one decides.
//   dial(opts)       under its condition, up to Settings::max_concurrent_dial_addresses
//                    attempts at once; the first upgraded connection wins,
//                    per-address errors are kept.
//   open_stream      (and to_swarm::OpenStream) dials a peer without a connection,
//                    at the behaviours' addresses_of_peer plus those the swarm knows.
//   next_event()     runs the loop: behaviour commands, then queued events.
//   poll_event()     the same without waiting: an event already due, or none.
//
// Inbound streams are negotiated against the behaviours' protocols (at most
// Settings::max_negotiating_inbound_streams at once per connection) and
// handed to the owning behaviour. A connection without streams for
// Settings::idle_connection_timeout is closed. Single io_context thread.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "base/log_once.hpp"
#include "p2p/core/task_scope.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/multistream/core.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p::swarm {

// Connection limits of a swarm; an unset one is off.
struct ConnectionLimits {
  std::optional<std::size_t> max_established;           // over all peers, both directions
  std::optional<std::size_t> max_established_per_peer;
  std::optional<std::size_t> max_pending_inbound;       // incoming connections being upgraded
  std::optional<std::size_t> max_pending_outbound;      // dials in flight (a dial counts once, whatever its addresses)
};

struct Settings {
  std::chrono::milliseconds idle_connection_timeout{300'000};
  std::size_t max_concurrent_dial_addresses = 8;
  std::size_t max_negotiating_inbound_streams = 128;
  std::chrono::milliseconds stream_negotiation_timeout{10'000};
  // Streams of these protocols do not keep a connection from going idle.
  std::vector<std::string> idle_exempt_protocols = {"/ipfs/ping/1.0.0", "/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0"};
  multistream::Settings multistream;
  // Events kept for an application that has not read them yet, in the
  // swarm's queue and in each behaviour's; beyond it they are dropped and
  // the count reported (event::EventsDropped).
  std::size_t max_queued_events = kDefaultMaxQueuedEvents;
  // Refused connections: inbound ones end as IncomingConnectionError
  // (TransportErrc::kDenied), dials as OutgoingConnectionError (kConnectionLimit).
  ConnectionLimits limits;
};

namespace event {
struct NewListenAddr { ListenerId listener; Multiaddr addr; };
struct ExpiredListenAddr { ListenerId listener; Multiaddr addr; };
// A listener met an error and goes on (a failed accept, a lost interface notification).
struct ListenerError { ListenerId listener; TransportError error; };
// `addrs`: what the listener was reachable at (each also reported expired).
struct ListenerClosed { ListenerId listener; std::vector<Multiaddr> addrs; std::string reason; };
// A connection came in and is being upgraded (IncomingConnectionError if that fails).
struct IncomingConnection { ListenerId listener; Multiaddr local_addr; Multiaddr remote_addr; };
struct ExternalAddrConfirmed { Multiaddr addr; };
struct ExternalAddrExpired { Multiaddr addr; };
struct ConnectionEstablished { ConnectionInfo conn; };
struct ConnectionClosed { ConnectionInfo conn; std::string reason; };
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  // kDialFailed with one attempt per address tried, or why the swarm refused
  // the dial (kConnectionLimit).
  Error error;
  const std::vector<std::pair<Multiaddr, TransportError>>& errors() const { return error.attempts; }
  // The per-address errors ("addr: error; ..."), or the refusal.
  std::string message() const {
    return error.kind == Errc::kDialFailed ? describe_attempts(error.attempts) : error.message;
  }
};
struct IncomingConnectionError { Multiaddr remote_addr; TransportError error; };
struct Behaviour { std::any event; };
// `count` events were dropped here because the application read too slowly:
// source "swarm" for the swarm's own queue, else the behaviour's name.
struct EventsDropped { std::string source; std::size_t count; };
}  // namespace event
using SwarmEvent = std::variant<event::NewListenAddr, event::ExpiredListenAddr, event::ListenerError,
                                event::ListenerClosed, event::ExternalAddrConfirmed, event::ExternalAddrExpired,
                                event::IncomingConnection, event::ConnectionEstablished,
                                event::ConnectionClosed, event::OutgoingConnectionError,
                                event::IncomingConnectionError, event::Behaviour, event::EventsDropped>;

// The root behaviour's event when `e` carries one, typed: Root is the root's
// type (a Composed<...>, ComposedBehaviour or a single behaviour) and
// Root::Event what it reports; null for other events.
template <typename Root>
const typename Root::Event* behaviour_event(const SwarmEvent& e) {
  auto* b = std::get_if<event::Behaviour>(&e);
  return b ? detail::event_cast<typename Root::Event>(b->event) : nullptr;
}

class Swarm : private Context {
 public:
  Swarm(boost::asio::any_io_executor ex, PeerId local, std::vector<std::unique_ptr<Transport>> transports,
        std::unique_ptr<Behaviour> root, Settings s = {});
  ~Swarm() override;

  base::Result<ListenerId, TransportError> listen(const Multiaddr& addr);
  // Closes a listener; its addresses expire (ExpiredListenAddr, then ListenerClosed).
  bool remove_listener(ListenerId id);
  // Starts a dial; the outcome arrives as ConnectionEstablished or
  // OutgoingConnectionError. Refused at once (the dial's condition, the
  // pending outbound limit): that error, also told to the behaviours and
  // reported as OutgoingConnectionError.
  base::Status<Error> dial(DialOpts opts);
  boost::asio::awaitable<SwarmEvent> next_event();
  // The next event if one is due now (after running the behaviours' queued
  // commands), else none; never suspends. Lets a reader take a burst of
  // events in one go.
  std::optional<SwarmEvent> poll_event();

  // The node's confirmed external addresses: reachable from outside (a UPnP
  // mapping, a PCP pinhole, an AutoNAT confirmation, or what the caller
  // knows). Identify and Kademlia advertise them beside the listen
  // addresses. Adding one already there, or removing one that is not, is a
  // no-op (false); otherwise every behaviour and the application hear of it
  // (ExternalAddrConfirmed / ExternalAddrExpired).
  bool add_external_address(const Multiaddr& addr);
  bool remove_external_address(const Multiaddr& addr);
  std::vector<Multiaddr> external_addresses() const override { return external_; }

  // Remembers an address of `peer` for later dials on demand (open_stream).
  void add_peer_address(const PeerId& peer, const Multiaddr& addr);

  // Opens and negotiates a stream outside any behaviour (tools, tests).
  boost::asio::awaitable<base::Result<std::shared_ptr<Stream>, Error>> open_stream(const PeerId& peer,
                                                                                   std::vector<std::string> protocols);

  Behaviour& behaviour() { return *root_; }
  // The root as its own type (Composed<...>), null when it is another.
  template <typename B>
  B* behaviour_as() { return dynamic_cast<B*>(root_.get()); }
  const PeerId& local_peer() const override { return local_; }
  std::vector<Multiaddr> listen_addresses() const override;
  std::vector<PeerId> connected_peers() const;
  // The live connections, in id order.
  std::vector<ConnectionInfo> connections() const;
  void close_connection(ConnectionId id);

 private:
  // Shared with the streams handed out, which may outlive the connection entry.
  struct Activity {
    std::size_t keep_alive_streams = 0;
    std::chrono::steady_clock::time_point last_busy;
  };
  struct Conn {
    ConnectionInfo info;
    std::shared_ptr<MuxedConnection> mux;
    std::size_t negotiating = 0;
    std::shared_ptr<Activity> activity;
    // What the peer last listed in identify on this connection: only those
    // protocols are proposed lazily.
    std::vector<std::string> protocols;
  };
  std::shared_ptr<Stream> track(Conn& c, const std::string& protocol, std::shared_ptr<Stream> s);
  // One dial in flight; stream requests for its peer wait on it.
  struct PendingDial {
    explicit PendingDial(boost::asio::any_io_executor ex) : done(ex) {}
    Signal done;
    bool finished = false;
    std::optional<ConnectionId> conn;
    std::optional<Error> error;
  };
  struct ListenerState {
    std::unique_ptr<Listener> listener;
    std::vector<Multiaddr> addrs;
  };

  // Context
  boost::asio::any_io_executor executor() const override { return ex_; }
  void wake() override { wake_.notify(); }
  std::vector<std::string> supported_protocols() const override { return root_->inbound_protocols(); }
  std::size_t max_queued_events() const override { return s_.max_queued_events; }

  void emit(SwarmEvent e);
  void tell(const FromSwarm& e) { root_->on_swarm_event(e); }
  void execute(ToSwarm cmd);
  Transport* transport_for(const Multiaddr& a);
  std::size_t established_with(const PeerId& p) const;
  ConnectionId add_connection(Upgraded up, bool outbound);
  std::shared_ptr<PendingDial> start_dial(DialOpts opts);
  // Why `opts` may not be dialled now, if it may not.
  std::optional<Error> refusal(const DialOpts& opts) const;
  // `addr` names us, or is one of our own listen addresses.
  bool reaches_us(const Multiaddr& addr) const;
  // Ends `pd` with `e`, telling the behaviours and the application.
  void dial_failed(const std::optional<PeerId>& peer, PendingDial& pd, Error e);
  // An open connection to `peer` (`conn` if given), dialling one when there is none.
  boost::asio::awaitable<base::Result<ConnectionId, Error>> connection_to(const PeerId& peer,
                                                                          std::optional<ConnectionId> conn);
  // A negotiated stream on connection `cid`, tracked for idleness.
  boost::asio::awaitable<base::Result<std::pair<std::string, std::shared_ptr<Stream>>, Error>> negotiated_stream(
      ConnectionId cid, std::vector<std::string> protocols);
  std::optional<ConnectionId> open_connection_to(const PeerId& peer, std::optional<ConnectionId> conn) const;
  void update_listen_addrs(ListenerId id, std::vector<Multiaddr> addrs);
  boost::asio::awaitable<void> accept_loop(ListenerId id);
  void incoming(ListenerId id, listener_event::Incoming in);
  // Why a new connection to `peer` is over a limit, if it is.
  std::optional<Error> admit(const PeerId& peer) const;
  void note_refusal(const Multiaddr& remote, std::string_view why);
  boost::asio::awaitable<void> inbound_upgrade(listener_event::Incoming in);
  boost::asio::awaitable<void> connection_loop(ConnectionId id);
  boost::asio::awaitable<void> idle_watch(ConnectionId id);
  boost::asio::awaitable<void> inbound_stream(ConnectionId id, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> dial_task(DialOpts opts, std::shared_ptr<PendingDial> pd);
  boost::asio::awaitable<void> open_stream_task(to_swarm::OpenStream o);
  void connection_ended(ConnectionId id);

  boost::asio::any_io_executor ex_;
  PeerId local_;
  // Per peer and cause: what a misbehaving peer repeats is logged once at its level.
  base::LogOnce repeated_;
  std::vector<std::unique_ptr<Transport>> transports_;
  std::unique_ptr<Behaviour> root_;
  Settings s_;
  Signal wake_;
  EventQueue<SwarmEvent> events_;
  std::map<ListenerId, ListenerState> listeners_;
  std::map<ConnectionId, Conn> conns_;
  std::vector<Multiaddr> external_;  // in the order confirmed
  std::map<PeerId, std::shared_ptr<PendingDial>> dialing_;
  // Addresses that reached a peer (outbound) or were given for it, newest
  // first; a bounded number of peers, the least recently added dropped first.
  std::map<PeerId, std::vector<Multiaddr>> known_addrs_;
  std::deque<PeerId> known_order_;
  std::size_t pending_inbound_ = 0;   // incoming connections being upgraded
  std::size_t pending_outbound_ = 0;  // dial tasks running
  std::size_t refusals_since_admit_ = 0;  // inbound connections refused by a limit since one was let in
  ListenerId next_listener_ = 1;
  ConnectionId next_conn_ = 1;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::swarm
