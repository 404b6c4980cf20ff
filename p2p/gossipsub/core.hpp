#pragma once
// The gossipsub v1.1 machine (with v1.0 peers) without I/O. The driver
// hands it each peer's inbound stream bytes (`on_bytes`) and writes the
// framed RPCs of `take_output()` to that peer's outbound stream; the clock
// is passed into every call and `next_deadline()` is the next heartbeat.
//
// Messages are signed by this node and validated strictly on receipt, then
// forwarded at once (no application validation step). Without peer scoring
// every peer scores 0, so score-based choices (retained peers, opportunistic
// grafting) fall back to random choice and the median test never fires.
// Single-threaded.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <variant>

#include "p2p/core/event_queue.hpp"
#include "base/result.hpp"
#include "p2p/gossipsub/codec.hpp"

namespace p2p::gossipsub {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using MessageId = std::string;
using TopicId = std::string;

// The node's message id: the author's peer id in base58 followed by the
// sequence number in decimal.
MessageId default_message_id(const Message& m);

struct Settings {
  std::vector<std::string> protocols = {std::string(kProtocolV11), std::string(kProtocolV10)};
  std::size_t max_transmit_size = 65536;
  std::size_t mesh_n = 3;        // D
  std::size_t mesh_n_low = 1;    // D_low
  std::size_t mesh_n_high = 6;   // D_high
  std::size_t mesh_outbound_min = 1;  // D_out
  std::size_t gossip_lazy = 6;   // D_lazy
  // Every peer outside the mesh hears of each new id: where nodes know only
  // a bootstrap peer, its gossip is all that links them.
  double gossip_factor = 1.0;
  std::size_t retain_scores = 4;
  std::chrono::milliseconds heartbeat_initial_delay{5'000};
  std::chrono::milliseconds heartbeat_interval{1'000};
  std::chrono::milliseconds fanout_ttl{60'000};
  std::size_t history_length = 5;
  std::size_t history_gossip = 3;
  std::chrono::milliseconds duplicate_cache_time{60'000};
  std::size_t check_explicit_peers_ticks = 300;
  std::chrono::milliseconds prune_backoff{60'000};
  std::chrono::milliseconds unsubscribe_backoff{10'000};
  std::size_t backoff_slack = 1;  // heartbeats
  std::size_t prune_peers = 0;    // peer exchange off
  bool flood_publish = true;
  std::chrono::milliseconds graft_flood_threshold{10'000};
  std::size_t opportunistic_graft_ticks = 60;
  std::size_t opportunistic_graft_peers = 2;
  std::size_t gossip_retransmission = 3;
  std::size_t max_messages_per_rpc = 0;  // 0: unlimited
  std::size_t max_ihave_length = 5000;
  std::size_t max_ihave_messages = 10;
  std::chrono::milliseconds iwant_followup_time{3'000};
  std::chrono::milliseconds published_message_ids_cache_time{10'000};
  bool allow_self_origin = false;
  std::vector<PeerId> explicit_peers;
  std::function<MessageId(const Message&)> message_id = default_message_id;
};

// The parameter checks; the error's text names the rule broken.
base::Status<base::Error> validate(const Settings& s);

enum class PublishErrc { kDuplicate, kInsufficientPeers, kMessageTooLarge, kNotAllowed };
const char* to_string(PublishErrc e);

namespace out {
struct SendRpc { PeerId peer; base::Bytes frame; };        // length-prefixed RPC
struct Dial { PeerId peer; };                              // an explicit peer is not connected
struct ClosePeer { PeerId peer; std::string reason; };     // the peer's stream broke the rules
}  // namespace out
using Output = std::variant<out::SendRpc, out::Dial, out::ClosePeer>;

namespace event {
struct Message { PeerId propagation_source; PeerId author; MessageId id; gossipsub::Message message; };
struct Subscribed { PeerId peer; TopicId topic; };
struct Unsubscribed { PeerId peer; TopicId topic; };
struct Dropped { PeerId peer; std::string reason; };  // invalid input, logged
}  // namespace event
using Event = std::variant<event::Message, event::Subscribed, event::Unsubscribed, event::Dropped>;

struct Stats {
  std::size_t delivered = 0;
  std::size_t duplicates = 0;
  std::size_t invalid = 0;
  std::size_t ihave_ignored = 0;  // IHAVE over the per-heartbeat limits
};

class Core {
 public:
  // `settings` must have passed validate().
  Core(Ed25519KeyPair key, Settings settings, TimePoint now, std::uint64_t first_seqno);

  const PeerId& local_peer() const { return local_; }
  const Settings& settings() const { return s_; }

  void on_peer_connected(const PeerId& peer, const std::string& protocol, bool outbound, TimePoint now);
  void on_peer_disconnected(const PeerId& peer, TimePoint now);
  // Our stream to the peer was replaced (its connection closed while another
  // stays): what it may not have delivered, our subscriptions and the grafts
  // of meshes the peer is in, is sent again.
  void on_outbound_renewed(const PeerId& peer);
  // The peer's stream to us was replaced: a frame cut off on the old one
  // must not run into the new one.
  void on_inbound_renewed(const PeerId& peer);
  // Bytes of the peer's stream to us; a broken or oversized frame drops the
  // rest of that stream (out::ClosePeer).
  void on_bytes(const PeerId& peer, base::BytesView bytes, TimePoint now);
  // One decoded RPC (also used by on_bytes).
  void on_rpc(const PeerId& peer, const Rpc& rpc, TimePoint now);

  // True if newly subscribed.
  bool subscribe(const TopicId& topic, TimePoint now);
  bool unsubscribe(const TopicId& topic, TimePoint now);
  base::Result<MessageId, PublishErrc> publish(const TopicId& topic, base::Bytes data, TimePoint now);

  void on_timer(TimePoint now);
  std::optional<TimePoint> next_deadline() const { return next_heartbeat_; }
  std::optional<Output> take_output();
  std::optional<Event> take_event();

  // Inspection (tests, status).
  std::set<PeerId> mesh_peers(const TopicId& t) const;
  std::set<PeerId> fanout_peers(const TopicId& t) const;
  std::set<PeerId> topic_peers(const TopicId& t) const;
  bool in_backoff(const TopicId& t, const PeerId& p, TimePoint now) const;
  const Stats& stats() const { return stats_; }

 private:
  struct PeerState {
    std::string protocol;
    bool outbound = false;
    std::set<TopicId> topics;
    base::Bytes inbuf;
    bool broken = false;
    std::size_t ihave_received = 0;  // this heartbeat
    std::size_t iwant_asked = 0;     // ids asked of this peer, this heartbeat
    std::size_t ihave_sent = 0;      // ids advertised to this peer, this heartbeat
  };
  struct Cached {
    Message msg;
    TopicId topic;
    std::map<PeerId, std::size_t> iwant_served;
  };

  void heartbeat(TimePoint now);
  void emit_gossip();
  void graft(const PeerId& p, const TopicId& t);
  void prune(const PeerId& p, const TopicId& t, std::chrono::milliseconds backoff, TimePoint now);
  void set_backoff(const TopicId& t, const PeerId& p, std::chrono::milliseconds d, TimePoint now);
  void handle_message(const PeerId& from, Message m, TimePoint now);
  void handle_control(const PeerId& from, const Control& c, TimePoint now);
  void forward(const Message& m, const PeerId& source, const std::optional<PeerId>& author);
  void remember(const MessageId& id, const Message& m, TimePoint now);
  bool seen(const MessageId& id) const { return seen_.count(id) > 0; }
  void flush();
  Rpc& pending(const PeerId& p) { return pending_[p]; }
  Control& control(const PeerId& p);
  std::vector<PeerId> pick(std::vector<PeerId> from, std::size_t n);
  void drop(const PeerId& p, std::string reason);

  Ed25519KeyPair key_;
  PeerId local_;
  Settings s_;
  std::uint64_t seqno_;
  std::mt19937_64 rng_;
  std::map<PeerId, PeerState> peers_;
  std::set<TopicId> subscribed_;
  std::map<TopicId, std::set<PeerId>> mesh_, fanout_;
  std::map<TopicId, TimePoint> fanout_last_pub_;
  std::map<TopicId, std::map<PeerId, TimePoint>> backoff_;
  std::map<MessageId, Cached> mcache_;
  std::deque<std::vector<MessageId>> windows_;  // newest first
  std::map<MessageId, TimePoint> seen_;
  std::deque<std::pair<TimePoint, MessageId>> seen_order_;
  std::map<MessageId, TimePoint> published_;
  std::map<PeerId, Rpc> pending_;
  EventQueue<Output> outputs_;
  EventQueue<Event> events_;
  TimePoint next_heartbeat_;
  std::uint64_t ticks_ = 0;
  Stats stats_;
};

}  // namespace p2p::gossipsub
