#pragma once
// identify ("/ipfs/id/1.0.0") and identify push ("/ipfs/id/push/1.0.0").
// Asks every new connection for its peer's info, again every
// Settings::interval; answers requests with our info and the address we
// observe the requester at; pushes our info to every connection when our
// addresses change. We announce our listen and confirmed external addresses. Keeps the listen addresses of the last
// Settings::cache_size peers for dials. What a peer tells us goes to every
// behaviour as from_swarm::PeerIdentified, and to the application as Event.
// io_context thread only.
#include <chrono>
#include <list>
#include <map>

#include "p2p/core/task_scope.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/identify/codec.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::identify {

struct Settings {
  // Both announced as given; the composing node names itself here.
  std::string protocol_version = "ipfs/0.1.0";
  std::string agent_version;
  std::chrono::milliseconds interval{300'000};
  bool push_listen_addr_updates = true;
  std::size_t cache_size = 100;            // peers whose addresses are remembered
  std::size_t max_message_size = 8192;
  std::chrono::milliseconds timeout{60'000};  // for one exchange
};

namespace event {
struct Received { PeerId peer; swarm::ConnectionId conn; Info info; };
struct Pushed { PeerId peer; swarm::ConnectionId conn; Info info; };
struct Sent { PeerId peer; swarm::ConnectionId conn; };
struct Error { PeerId peer; std::string error; };
}  // namespace event
using Event = std::variant<event::Received, event::Pushed, event::Sent, event::Error>;

class Behaviour : public swarm::Behaviour {
 public:
  using Event = ::p2p::identify::Event;  // what it reports through GenerateEvent

  Behaviour(Ed25519PublicKey local_key, Settings s = {});
  ~Behaviour() override;
  std::string_view name() const override { return "identify"; }
  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const swarm::FromSwarm& e) override;
  void on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) override;
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string& p,
                          std::shared_ptr<Stream> s) override;
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& p) override;
  std::optional<swarm::ToSwarm> poll() override;

  Info local_info(const Multiaddr& observed) const;

 private:
  void request(const PeerId& peer, swarm::ConnectionId conn, bool push);
  void remember(const PeerId& peer, const std::vector<Multiaddr>& addrs);
  void report(Event e);
  boost::asio::awaitable<void> receive(swarm::ConnectionInfo c, std::shared_ptr<Stream> s, bool pushed);
  boost::asio::awaitable<void> send(swarm::ConnectionInfo c, std::shared_ptr<Stream> s, bool push);
  boost::asio::awaitable<void> periodic(swarm::ConnectionInfo c);

  Ed25519PublicKey key_;
  Settings s_;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, bool> tokens_;  // token -> is push
  std::map<swarm::ConnectionId, swarm::ConnectionInfo> conns_;
  std::list<std::pair<PeerId, std::vector<Multiaddr>>> cache_;  // most recent first
  bool push_pending_ = false;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::identify
