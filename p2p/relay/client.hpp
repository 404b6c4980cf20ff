#pragma once
// The relay v2 client: a behaviour ("relay_client") and a transport that
// share one state, built together by make_client().
//
//   listen("<relay addr>/p2p/RELAY/p2p-circuit")  the behaviour connects to
//       the relay and reserves a slot, renews it before expiry and keeps the
//       relay connection open; the listener's address appears once the
//       reservation is granted (and goes when it is lost) and it yields the
//       circuits the relay brings in on stop streams, upgraded with
//       Noise + Yamux as the listening side.
//   dial("<relay addr>/p2p/RELAY/p2p-circuit/p2p/TARGET")  the behaviour
//       connects to the relay (or uses the connection there), opens a hop
//       stream, the transport sends CONNECT and upgrades the stream as the
//       dialling side.
// The transport cannot reach the swarm: it queues requests in the shared
// state and wakes the behaviour, which turns them into Dial / OpenStream
// commands and hands the streams back. Events: ClientEvent (client_core.hpp),
// among them each circuit that is up, in either direction, once upgraded.
// io_context thread only.
#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "p2p/core/task_scope.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/relay/client_core.hpp"
#include "p2p/relay/io.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/transport.hpp"
#include "p2p/transport/upgrader.hpp"

namespace p2p::relay {

struct ClientSettings {
  UpgradeSettings upgrade;
  std::chrono::milliseconds request_timeout{30000};   // reaching the relay and its hop reply
  std::chrono::milliseconds exchange_timeout{10000};  // one stop exchange
  std::chrono::milliseconds reserve_again_after{10000};  // a lost reservation, while still listening
};

namespace detail {
struct ClientShared;
}

class ClientBehaviour;

class ClientTransport : public Transport {
 public:
  explicit ClientTransport(std::shared_ptr<detail::ClientShared> sh) : sh_(std::move(sh)) {}
  std::string_view name() const override { return "relay"; }
  bool supports(const Multiaddr& addr) const override;
  base::Result<std::unique_ptr<Listener>, TransportError> listen(const Multiaddr& addr) override;
  // The dialling role only (a circuit is not hole punched); port use does not apply.
  boost::asio::awaitable<base::Result<Upgraded, TransportError>> dial(const Multiaddr& addr,
                                                                     std::optional<PeerId> expected,
                                                                     DialParams params = {}) override;

 private:
  std::shared_ptr<detail::ClientShared> sh_;
};

class ClientBehaviour : public swarm::Behaviour {
 public:
  using Event = ClientEvent;  // what it reports through GenerateEvent

  explicit ClientBehaviour(std::shared_ptr<detail::ClientShared> sh);
  ~ClientBehaviour() override;
  std::string_view name() const override { return "relay_client"; }
  void attach(swarm::Context& cx) override;
  std::vector<std::string> inbound_protocols() const override { return {std::string(kStopProtocolId)}; }
  void on_swarm_event(const swarm::FromSwarm& e) override;
  void on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) override;
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string& p,
                          std::shared_ptr<Stream> s) override;
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) override;
  std::optional<swarm::ToSwarm> poll() override;

  bool has_reservation(const PeerId& relay) const;

 private:
  struct Want;  // a hop stream to a relay, for a dial or a reservation
  void take_requests();
  void want(std::shared_ptr<Want> w);
  void open_on(const std::shared_ptr<Want>& w, swarm::ConnectionId conn);
  void fail_want(const std::shared_ptr<Want>& w, const std::string& error);
  boost::asio::awaitable<void> reserve_exchange(PeerId relay, swarm::ConnectionId conn, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> serve_stop(swarm::ConnectionInfo c, std::shared_ptr<Stream> s);
  void drain();
  void rearm();
  boost::asio::awaitable<void> reserve_again(PeerId relay);

  std::shared_ptr<detail::ClientShared> sh_;
  RelayClientCore core_;
  std::map<PeerId, std::vector<swarm::ConnectionInfo>, PeerIdLess> conns_;  // direct connections only
  std::map<PeerId, std::vector<std::shared_ptr<Want>>, PeerIdLess> parked_; // waiting for a connection
  std::map<std::uint64_t, std::shared_ptr<Want>> tokens_;
  // The reservation's hop stream per relay, held so the relay connection is
  // not idled away, with the connection it lives on.
  std::map<PeerId, std::pair<swarm::ConnectionId, std::shared_ptr<Stream>>, PeerIdLess> held_;
  std::uint64_t next_token_ = 1;
  std::unique_ptr<boost::asio::steady_timer> tick_;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

struct Client {
  std::unique_ptr<ClientTransport> transport;
  std::unique_ptr<ClientBehaviour> behaviour;
};
// `identity` makes the relay member's own upgrader (and Noise configuration).
Client make_client(boost::asio::any_io_executor ex, const Ed25519KeyPair& identity, ClientSettings s = {});

}  // namespace p2p::relay
