#pragma once
// The relay v2 server on the swarm ("relay_server"): serves hop streams
// ("/libp2p/circuit/relay/0.2.0/hop"), opens stop streams
// ("/libp2p/circuit/relay/0.2.0/stop") to reserved peers and bridges the two
// streams of an accepted circuit, counting bytes against the circuit budget
// and closing circuits that outlive their duration. Bookkeeping, limits and
// events are RelayServerCore's; this is its driver. Events: ServerEvent
// (server_core.hpp). Requests arriving over a relayed connection are refused
// with PERMISSION_DENIED. io_context thread only.
#include <chrono>
#include <map>
#include <memory>

#include "p2p/core/task_scope.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/relay/server_core.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::relay {

struct ServerBehaviourSettings {
  ServerSettings core;
  std::chrono::milliseconds exchange_timeout{10000};  // one hop or stop message exchange
};

class ServerBehaviour : public swarm::Behaviour {
 public:
  using Event = ServerEvent;  // what it reports through GenerateEvent

  ServerBehaviour(const Ed25519KeyPair& key, ServerBehaviourSettings s = {});
  ~ServerBehaviour() override;
  std::string_view name() const override { return "relay_server"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kHopProtocolId)}; }
  void on_swarm_event(const swarm::FromSwarm& e) override;
  void on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) override;
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string& p,
                          std::shared_ptr<Stream> s) override;
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) override;
  std::optional<swarm::ToSwarm> poll() override;

  std::size_t reservation_count() const { return core_.reservation_count(); }
  std::size_t circuit_count() const { return core_.circuit_count(); }

 private:
  struct Circuit;
  struct Held {  // a reservation's hop stream, held so the connection is not idled away
    PeerId peer;
    std::shared_ptr<Stream> stream;
    Instant expires;
  };
  boost::asio::awaitable<void> serve_hop(swarm::ConnectionInfo c, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> run_stop(CircuitId id, StopMessage stop, std::shared_ptr<Stream> dst);
  boost::asio::awaitable<void> reply_and_close(std::shared_ptr<Stream> s, HopMessage reply);
  boost::asio::awaitable<void> pump(std::shared_ptr<Circuit> c, bool from_src);
  void teardown(CircuitId id);
  void drain();  // core events out, timer re-armed
  void rearm();

  ServerBehaviourSettings s_;
  RelayServerCore core_;
  std::map<CircuitId, std::shared_ptr<Circuit>> circuits_;
  std::map<std::uint64_t, std::pair<CircuitId, StopMessage>> pending_stop_;  // token -> circuit
  std::map<ConnectionId, Held> held_;
  std::uint64_t next_token_ = 1;
  std::unique_ptr<boost::asio::steady_timer> tick_;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::relay
