#pragma once
// The Kademlia machine without I/O: routing table, record store, iterative
// queries and the answers to inbound requests. The driver turns
// `out::SendRequest` into a stream exchange and feeds the answer (or the
// failure) back; the clock is passed into every call.
//
// Queries run over `parallelism` disjoint paths when `disjoint_paths` is on:
// a peer is asked by at most one path, and peers a response names join the
// path of the peer that named them. A path ends when its `replication`
// closest live candidates have all answered; a query ends when every path
// has ended or `query_timeout` has passed.
//
// Inbound PUT_VALUE and ADD_PROVIDER are checked and reported as events, not
// stored: the caller verifies and stores them (`store()`).
// Single-threaded.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "p2p/core/event_queue.hpp"
#include "p2p/kad/codec.hpp"
#include "p2p/kad/routing.hpp"
#include "p2p/kad/store.hpp"

namespace p2p::kad {

struct Settings {
  std::string protocol = std::string(kDefaultProtocol);
  std::size_t max_message_size = kDefaultMaxMessageSize;
  StoreLimits store;
  std::size_t k = 20;
  std::chrono::milliseconds pending_timeout{60'000};
  std::chrono::milliseconds query_timeout{10'000};
  std::chrono::milliseconds request_timeout{10'000};  // one request on one stream
  std::size_t replication = 20;
  std::size_t parallelism = 3;
  bool disjoint_paths = true;
  std::chrono::milliseconds record_ttl{300'000};
  std::chrono::milliseconds record_replication_interval{60'000};
  std::chrono::milliseconds record_publication_interval{120'000};
  std::chrono::milliseconds provider_ttl{300'000};
  std::chrono::milliseconds provider_publication_interval{120'000};
  std::chrono::milliseconds bootstrap_interval{300'000};
  std::chrono::milliseconds bootstrap_throttle{500};
  bool filter_inbound_stores = true;
  std::size_t cache_candidates = 3;
};

enum class Mode { kClient, kServer };

using QueryId = std::uint64_t;
using RequestId = std::uint64_t;

namespace out {
// Send `message` to `peer` on a new stream; if `expect_response`, read one
// message back and call on_response, else call on_sent once written.
struct SendRequest {
  RequestId id;
  PeerId peer;
  std::vector<Multiaddr> addrs;
  Message message;
  bool expect_response = true;
};
}  // namespace out
using Output = std::variant<out::SendRequest>;

namespace event {
struct FindNodeDone { QueryId id; base::Bytes key; std::vector<PeerInfo> peers; bool timed_out; };
struct BootstrapDone { QueryId id; std::size_t peers; bool ok; };
struct GetValueDone {
  QueryId id;
  base::Bytes key;
  std::optional<Record> record;
  std::optional<PeerId> from;
  std::vector<PeerId> cache_candidates;  // closest peers that answered without the record
};
// `asked`: the peers the record (or provider entry) went to; 0 when none of
// the peers answered as a DHT server, so there was nobody to store it with.
struct PutValueDone { QueryId id; base::Bytes key; std::size_t stored_at; bool ok; std::size_t asked = 0; };
struct GetProvidersDone {
  QueryId id;
  base::Bytes key;
  std::vector<PeerInfo> providers;
  std::size_t requests;        // peers asked
  std::size_t provider_hops;   // hops to the first answer naming a provider; 0: none (or known here)
};
struct AddProviderDone { QueryId id; base::Bytes key; std::size_t sent_to; bool ok; std::size_t asked = 0; };
struct InboundPutValue { PeerId from; Record record; };
struct InboundAddProvider { PeerId from; ProviderRecord record; };
struct RoutingUpdated { PeerId peer; std::vector<Multiaddr> addrs; bool inserted; };
struct InboundRefused { PeerId from; std::string reason; };
}  // namespace event
using Event = std::variant<event::FindNodeDone, event::BootstrapDone, event::GetValueDone, event::PutValueDone,
                           event::GetProvidersDone, event::AddProviderDone, event::InboundPutValue,
                           event::InboundAddProvider, event::RoutingUpdated, event::InboundRefused>;

class Core {
 public:
  Core(PeerId local, Settings s, TimePoint now);

  const Settings& settings() const { return s_; }
  Mode mode() const { return mode_; }
  void set_mode(Mode m) { mode_ = m; }
  void set_local_addrs(std::vector<Multiaddr> a) { local_addrs_ = std::move(a); }

  // Routing: a peer that speaks our protocol over a live connection.
  InsertResult add_peer(const PeerId& peer, const std::vector<Multiaddr>& addrs, bool connected, TimePoint now);
  void on_disconnected(const PeerId& peer, TimePoint now);
  RoutingTable& routing() { return table_; }
  RecordStore& store() { return store_; }

  QueryId find_node(const PeerId& target, TimePoint now);
  QueryId bootstrap(TimePoint now);
  QueryId get_value(base::Bytes key, TimePoint now);
  // Stores locally (as publisher) and replicates; fails on store limits.
  base::Result<QueryId, StoreErrc> put_value(Record r, TimePoint now);
  QueryId get_providers(base::Bytes key, TimePoint now);
  base::Result<QueryId, StoreErrc> start_providing(base::Bytes key, TimePoint now);
  // Caches a found record at chosen peers (the cache candidates).
  void put_record_to(const Record& r, const std::vector<PeerId>& peers, TimePoint now);

  // Driver feedback.
  void on_response(RequestId id, const Message& m, TimePoint now);
  void on_sent(RequestId id, TimePoint now);
  void on_request_failed(RequestId id, TimePoint now);

  // An inbound request (server mode). Returns the answer to write, or
  // nullopt when none is due (ADD_PROVIDER) or the request is refused.
  std::optional<Message> on_request(const PeerId& from, const Message& m, TimePoint now);

  void on_timer(TimePoint now);
  std::optional<TimePoint> next_deadline() const;
  std::optional<Output> take_output();
  std::optional<Event> take_event();
  // Addresses met in the routing table and running queries.
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;

 private:
  enum class Kind { kFindNode, kBootstrap, kGetValue, kPutValue, kGetProviders, kAddProvider, kPutTo };
  enum class State { kNew, kWaiting, kSucceeded, kFailed };
  struct Candidate {
    PeerInfo info;
    Distance dist;
    State state = State::kNew;
    std::size_t path = 0;
    bool had_record = false;
    std::size_t hop = 1;  // seeds are one hop away; peers they name, one more
  };
  struct Query {
    QueryId id;
    Kind kind;
    base::Bytes key;
    Key target;
    TimePoint deadline;
    std::vector<Candidate> cands;  // nearest first
    std::size_t paths = 1;
    std::map<RequestId, PeerId> inflight;  // request -> asked peer
    bool storing = false;                       // second phase of put / provide
    std::optional<Record> record;               // to put, or found
    std::optional<PeerId> found_from;
    std::vector<PeerInfo> providers;
    std::size_t stored_ok = 0;
    std::size_t store_targets = 0;  // peers the store phase sent to
    std::size_t requests = 0;
    std::size_t provider_hops = 0;
  };

  QueryId start(Kind k, base::Bytes key, Key target, TimePoint now, std::optional<Record> rec = {});
  void add_candidate(Query& q, const PeerInfo& p, std::size_t path, std::size_t hop);
  Candidate* candidate(Query& q, const PeerId& p);
  void step(Query& q, TimePoint now);
  bool path_done(const Query& q, std::size_t path) const;
  void begin_store(Query& q, TimePoint now);
  void finish(Query& q, bool timed_out);
  Message request_for(const Query& q) const;
  RequestId send(const PeerId& peer, std::vector<Multiaddr> addrs, Message m, bool expect, QueryId q);
  void fail_request(RequestId id, TimePoint now);
  PeerInfo local_info() const;
  std::vector<PeerInfo> closer_peers(const base::Bytes& key, const PeerId& exclude) const;
  void republish(TimePoint now);

  PeerId local_;
  Settings s_;
  Mode mode_ = Mode::kClient;
  RoutingTable table_;
  RecordStore store_;
  std::vector<Multiaddr> local_addrs_;
  std::map<QueryId, Query> queries_;
  struct Pending { QueryId query; TimePoint deadline; };
  std::map<RequestId, Pending> requests_;
  QueryId next_query_ = 1;
  RequestId next_request_ = 1;
  std::optional<TimePoint> auto_bootstrap_at_;
  TimePoint next_bootstrap_, next_replication_, next_publication_, next_provider_publication_;
  EventQueue<Output> outputs_;
  EventQueue<Event> events_;
};

}  // namespace p2p::kad
