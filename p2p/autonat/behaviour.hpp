#pragma once
// AutoNAT v2 client on the swarm ("autonat"): drives AutonatClientCore with
// real streams. Every probe is one "/libp2p/autonat/2/dial-request" stream to
// a connected server; the server's dial-back arrives on a connection it opens
// to us, as an inbound "/libp2p/autonat/2/dial-back" stream, and is answered
// only when it carries the nonce of a probe in flight.
//
// Servers are named by the application (add_server) and used while connected.
// Candidates: our listen addresses that look public, plus whatever the
// application adds (e.g. the address identify says a peer observed us at,
// kept while a connected peer still sees us there and we listen on its
// port). Private, loopback and link-local addresses are left out unless
// Settings::allow_private_candidates; addresses through a relay always.
// Events (Event) leave as GenerateEvent. io_context thread only.
#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "p2p/core/task_scope.hpp"
#include "p2p/autonat/client_core.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::autonat {

struct Settings {
  ClientSettings client;                                 // 10 candidates, a probe every 5 s
  std::chrono::milliseconds exchange_timeout{30'000};    // one dial-request or dial-back stream
  bool allow_private_candidates = false;                 // tests on one host
};

using Event = ClientEvent;

// Whether `a` (ip4/ip6 first) could be reached from the public internet by
// its address alone: not RFC 1918, shared (100.64/10), loopback, link-local,
// unspecified, multicast or IPv6 unique-local.
bool is_public_address(const Multiaddr& a);

class Behaviour : public swarm::Behaviour {
 public:
  using Event = ::p2p::autonat::Event;  // what it reports through GenerateEvent

  explicit Behaviour(Settings s = {});
  ~Behaviour() override;
  std::string_view name() const override { return "autonat"; }
  void attach(swarm::Context& cx) override;
  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const swarm::FromSwarm& e) override;
  void on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) override;
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string& p,
                          std::shared_ptr<Stream> s) override;
  void on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) override;
  std::optional<swarm::ToSwarm> poll() override;

  // Probes go to `p` whenever a connection to it is open.
  void add_server(const PeerId& p);
  void remove_server(const PeerId& p);
  // False when refused (private without the setting, through a relay,
  // known, or the list is full). `observer`: the peer that saw us at `a`
  // (identify); the candidate goes when no connected peer sees us there.
  bool add_candidate(const Multiaddr& a, const std::optional<PeerId>& observer = std::nullopt);
  void remove_candidate(const Multiaddr& a);
  std::size_t candidate_count() const { return core_.candidate_count(); }

 private:
  boost::asio::awaitable<void> ticker();
  boost::asio::awaitable<void> run_probe(Probe p, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> answer_dial_back(std::shared_ptr<Stream> s);
  bool is_server(const PeerId& p) const;
  void wake();

  Settings s_;
  AutonatClientCore core_;
  std::vector<PeerId> servers_;                        // named by the application
  std::vector<std::pair<PeerId, std::size_t>> open_;   // connected servers, connection count
  std::map<std::uint64_t, Probe> waiting_;             // token -> probe waiting for its stream
  std::uint64_t next_token_ = 1;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::autonat
