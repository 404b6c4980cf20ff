#pragma once
// Ping behaviour: pings every connection every Settings::interval on one
// long-lived stream and reports each round trip or failure; answers pings.
// io_context thread only.
#include <chrono>
#include <map>

#include "p2p/core/task_scope.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/ping/protocol.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::ping {

struct Settings {
  std::chrono::milliseconds interval{15'000};
  std::chrono::milliseconds timeout{20'000};
};

namespace event {
struct Success { PeerId peer; swarm::ConnectionId conn; std::chrono::microseconds rtt; };
struct Failure { PeerId peer; swarm::ConnectionId conn; std::string error; };
}  // namespace event
using Event = std::variant<event::Success, event::Failure>;

class Behaviour : public swarm::Behaviour {
 public:
  using Event = ::p2p::ping::Event;  // what it reports through GenerateEvent

  explicit Behaviour(Settings s = {}) : s_(s) {}
  std::string_view name() const override { return "ping"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocolId)}; }
  void on_swarm_event(const swarm::FromSwarm& e) override;
  void on_inbound_stream(const swarm::ConnectionInfo&, const std::string&, std::shared_ptr<Stream> s) override;
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string& p,
                          std::shared_ptr<Stream> s) override;
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) override;
  std::optional<swarm::ToSwarm> poll() override;

 private:
  boost::asio::awaitable<void> run(swarm::ConnectionInfo c, std::shared_ptr<Stream> s);
  void report(Event e);
  Settings s_;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, swarm::ConnectionId> tokens_;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::ping
