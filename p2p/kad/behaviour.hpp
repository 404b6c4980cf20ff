#pragma once
// Kademlia as a swarm behaviour: drives kad::Core with the swarm's streams.
// Outbound: one stream per request (request, then one response when one is
// due). Inbound (server mode only): any number of requests per stream.
// Routing insertion needs the peer's protocols: a peer that identify reports
// (from_swarm::PeerIdentified) speaking our protocol enters the table.
// io_context thread only.
#include <map>
#include <memory>

#include "p2p/core/task_scope.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/kad/core.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::kad {

class Behaviour : public swarm::Behaviour {
 public:
  using Event = ::p2p::kad::Event;  // what it reports through GenerateEvent

 private:
  // Runs one core call with the current time, then re-arms the timer.
  template <typename F>
  auto run(F&& f) {
    auto r = f(Clock::now());
    kick();
    return r;
  }
  void kick();

 public:
  Behaviour(PeerId local, Settings s);
  ~Behaviour() override;
  std::string_view name() const override { return "kademlia"; }
  void attach(swarm::Context& cx) override;
  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const swarm::FromSwarm& e) override;
  void on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) override;
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string& p,
                          std::shared_ptr<Stream> s) override;
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& p) override;
  std::optional<swarm::ToSwarm> poll() override;

  // A known address (bootstrap peers): routable before any connection.
  InsertResult add_address(const PeerId& peer, const Multiaddr& addr);
  void set_mode(Mode m) { core_.set_mode(m); }
  Mode mode() const { return core_.mode(); }

  QueryId bootstrap() { return run([&](TimePoint n) { return core_.bootstrap(n); }); }
  QueryId find_node(const PeerId& p) { return run([&](TimePoint n) { return core_.find_node(p, n); }); }
  QueryId get_value(base::Bytes key) { return run([&](TimePoint n) { return core_.get_value(std::move(key), n); }); }
  base::Result<QueryId, StoreErrc> put_value(Record r) {
    return run([&](TimePoint n) { return core_.put_value(std::move(r), n); });
  }
  QueryId get_providers(base::Bytes key) {
    return run([&](TimePoint n) { return core_.get_providers(std::move(key), n); });
  }
  base::Result<QueryId, StoreErrc> start_providing(base::Bytes key) {
    return run([&](TimePoint n) { return core_.start_providing(std::move(key), n); });
  }
  // The caller's verified store after an inbound PUT_VALUE / ADD_PROVIDER.
  RecordStore& store() { return core_.store(); }
  Core& core() { return core_; }

 private:
  // Identify told us what `peer` speaks; inserts it when it speaks our protocol.
  void on_peer_identified(const PeerId& peer, const std::vector<std::string>& protocols,
                          const std::vector<Multiaddr>& listen_addrs);
  void pump();
  boost::asio::awaitable<void> serve(swarm::ConnectionInfo c, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> exchange(out::SendRequest r, std::shared_ptr<Stream> s);

  Core core_;
  std::map<PeerId, std::size_t> connected_;
  std::map<RequestId, out::SendRequest> pending_;  // waiting for a connection or a stream
  std::unique_ptr<boost::asio::steady_timer> timer_;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::kad
