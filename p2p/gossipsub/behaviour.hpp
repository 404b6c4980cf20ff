#pragma once
// gossipsub as a swarm behaviour: one outbound stream per peer for our RPCs
// (negotiating "/meshsub/1.1.0", then "/meshsub/1.0.0"), the peer's inbound
// stream read into gossipsub::Core. io_context thread only.
#include <map>
#include <memory>
#include <set>

#include "p2p/core/task_scope.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/gossipsub/core.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::gossipsub {

class Behaviour : public swarm::Behaviour {
 public:
  using Event = ::p2p::gossipsub::Event;  // what it reports through GenerateEvent

  // `settings` must pass validate() (see make()).
  Behaviour(Ed25519KeyPair key, Settings settings);
  // Validates the settings first: "gossipsub config: <reason>" on refusal.
  static base::Result<std::unique_ptr<Behaviour>, base::Error> make(Ed25519KeyPair key, Settings settings);
  ~Behaviour() override;
  std::string_view name() const override { return "gossipsub"; }
  void attach(swarm::Context& cx) override;
  std::vector<std::string> inbound_protocols() const override { return core_.settings().protocols; }
  void on_swarm_event(const swarm::FromSwarm& e) override;
  void on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) override;
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string& p,
                          std::shared_ptr<Stream> s) override;
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) override;
  std::optional<swarm::ToSwarm> poll() override;

  bool subscribe(const TopicId& t);
  bool unsubscribe(const TopicId& t);
  base::Result<MessageId, PublishErrc> publish(const TopicId& t, base::Bytes data);
  Core& core() { return core_; }
  // RPCs queued or being written to some peer (a process about to exit
  // waits for this to clear).
  bool writes_pending() const;

 private:
  struct Peer {
    std::shared_ptr<Stream> out;
    std::shared_ptr<Stream> in;
    std::set<swarm::ConnectionId> conns;  // established, so a lost stream can move to another
    swarm::ConnectionId out_conn = 0;     // where `out` is open or being opened
    bool renewing = false;                // the stream being opened replaces a lost one
    std::deque<base::Bytes> queue;
    bool writing = false;
    bool known = false;  // told to the core
    bool opening = false;
    bool outbound_conn = false;
  };
  void kick();
  void pump();
  void meet(const PeerId& p, const std::string& protocol);
  void start_writer(const PeerId& p);
  void open_out(const PeerId& p, Peer& st, swarm::ConnectionId c);
  boost::asio::awaitable<void> reader(PeerId p, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> writer(PeerId p, std::shared_ptr<Stream> s);

  Core core_;
  std::map<PeerId, Peer> peers_;
  std::map<std::uint64_t, PeerId> tokens_;
  std::uint64_t next_token_ = 1;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::gossipsub
