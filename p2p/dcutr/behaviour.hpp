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
// newest first, then our direct listen addresses.
// io_context thread only.
#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "p2p/core/event_queue.hpp"
#include "p2p/dcutr/core.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::dcutr {

struct BehaviourSettings {
  Settings core;
  std::chrono::milliseconds exchange_timeout{10000};  // CONNECT/SYNC on one stream
  std::size_t max_observed = 8;                      // observed addresses kept
};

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
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const std::string& error) override;
  std::optional<swarm::ToSwarm> poll() override;

  void add_observed_address(const Multiaddr& a);
  std::vector<Multiaddr> candidates() const;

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
  void attempt_failed(swarm::ConnectionId relayed, const std::string& error, bool final);
  boost::asio::awaitable<void> initiate(swarm::ConnectionId relayed, std::shared_ptr<Stream> s,
                                        std::shared_ptr<bool> alive);
  boost::asio::awaitable<void> respond(swarm::ConnectionInfo c, std::shared_ptr<Stream> s,
                                       std::shared_ptr<bool> alive);
  void dial(Punch& p, std::vector<Multiaddr> addrs);
  void report(Event e);

  BehaviourSettings s_;
  std::map<swarm::ConnectionId, Punch> punches_;  // by relayed connection
  std::map<std::uint64_t, swarm::ConnectionId> tokens_;
  std::map<swarm::ConnectionId, swarm::ConnectionInfo> direct_;  // open direct connections
  std::deque<Multiaddr> observed_;
  EventQueue<swarm::ToSwarm> out_;
  std::uint64_t next_token_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace p2p::dcutr
