#pragma once
// DCUtR on the swarm ("dcutr", protocol "/libp2p/dcutr"): upgrades a relayed
// connection to a direct one. The peer that accepted the relayed connection
// opens the stream and runs the Initiator (CONNECT, RTT, SYNC, dial after
// RTT/2, up to 3 attempts, each on a fresh stream); the peer that dialled it
// answers as Responder and dials when SYNC arrives. Both dial the other's
// addresses only (no relayed ones); the initiator upgrades its dial as the
// listening side, so a TCP simultaneous open ends with one client (the
// responder) and one server. The direct connection is a normal swarm
// connection; the relayed one is left to the application (see the event).
//
// Our addresses in CONNECT: the addresses peers on direct connections observe
// us at (from_swarm::PeerIdentified, or fed in with add_observed_address),
// newest first, then our direct listen and external addresses.
// io_context thread only.
#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "p2p/core/task_scope.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/dcutr/core.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::dcutr {

struct BehaviourSettings {
  Settings core;
  std::chrono::milliseconds exchange_timeout{10000};  // CONNECT/SYNC on one stream
  std::size_t max_observed = 8;                      // observed addresses kept
  // Start on every relayed connection we accept; off, only start_upgrade() starts.
  bool upgrade_automatically = true;
};

// Why start_upgrade() did not start.
enum class StartErrc {
  kNoRelayedConnection,  // no relayed connection that the peer opened to us (only its acceptor starts)
  kAlreadyDirect,        // a direct connection to the peer is open
  kInProgress,           // an upgrade with the peer is under way
};
const char* to_string(StartErrc e);

namespace event {
struct UpgradeSucceeded {
  PeerId peer;
  swarm::ConnectionId relayed;  // the relayed connection, still open
  swarm::ConnectionId direct;
  Multiaddr direct_addr;        // the direct connection's remote address
};
struct UpgradeFailed {
  PeerId peer;
  swarm::ConnectionId relayed;
  std::uint32_t attempt;  // 1-based; the initiator reports once, after its last
  std::string error;
};
}  // namespace event
using Event = std::variant<event::UpgradeSucceeded, event::UpgradeFailed>;

class Behaviour : public swarm::Behaviour {
 public:
  using Event = ::p2p::dcutr::Event;  // what it reports through GenerateEvent

  explicit Behaviour(BehaviourSettings s = {});
  ~Behaviour() override;
  std::string_view name() const override { return "dcutr"; }
  std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocolId)}; }
  void on_swarm_event(const swarm::FromSwarm& e) override;
  void on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) override;
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string& p,
                          std::shared_ptr<Stream> s) override;
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) override;
  std::optional<swarm::ToSwarm> poll() override;

  void add_observed_address(const Multiaddr& a);
  std::vector<Multiaddr> candidates() const;
  // Starts an upgrade of the relayed connection `peer` opened to us, now:
  // what a relayed connection we accept does by itself unless
  // BehaviourSettings::upgrade_automatically is off. The outcome is an Event.
  base::Status<StartErrc> start_upgrade(const PeerId& peer);

 private:
  struct Punch {
    PeerId peer;
    swarm::ConnectionId relayed = 0;
    bool initiator = false;
    std::optional<Initiator> init;
    std::uint32_t attempt = 0;
    bool dialing = false;
  };
  void start_attempt(Punch& p);
  void begin(const swarm::ConnectionInfo& relayed);
  void attempt_failed(swarm::ConnectionId relayed, const std::string& error, bool final);
  boost::asio::awaitable<void> initiate(swarm::ConnectionId relayed, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> respond(swarm::ConnectionInfo c, std::shared_ptr<Stream> s);
  void dial(Punch& p, std::vector<Multiaddr> addrs);
  void report(Event e);

  BehaviourSettings s_;
  std::map<swarm::ConnectionId, Punch> punches_;  // by relayed connection
  std::map<std::uint64_t, swarm::ConnectionId> tokens_;
  std::map<swarm::ConnectionId, swarm::ConnectionInfo> direct_;  // open direct connections
  std::map<swarm::ConnectionId, swarm::ConnectionInfo> accepted_relayed_;  // relayed ones the peer opened
  std::deque<Multiaddr> observed_;
  std::uint64_t next_token_ = 1;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::dcutr
