#pragma once
// Sans-I/O AutoNAT v2 client. Keeps up to `max_candidates` external address
// candidates and, every `probe_interval`, asks one known server to dial the
// candidate tested least recently. A candidate is confirmed only when the
// server reports a successful dial-back and the dial-back carried this probe's
// nonce; a dial error rejects it; anything else leaves it untested. Reads no
// clock and draws no randomness (the caller passes the nonce). Not
// thread-safe.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "p2p/autonat/codec.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/core/event_queue.hpp"

namespace p2p::autonat {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using ProbeId = std::uint64_t;

struct ClientSettings {
  std::size_t max_candidates = 10;
  std::chrono::seconds probe_interval{5};
  // Largest dial-data request we pay for (servers ask 30,000 to 100,000).
  std::uint64_t max_dial_data_bytes = 100'000;
};

enum class ProbeErrc {
  kUnknownProbe,        // no such probe in flight
  kRefused,             // the server rejected the request or refused to dial
  kBadAddressIndex,     // the server names an address we did not send
  kDialBackMissing,     // dial said OK but our nonce never came back
  kDialBackError,       // the server reached us but could not send the nonce
  kDialDataTooLarge,    // the server wants more bytes than we allow
  kStreamFailed,        // the dial-request stream broke
  kMalformed,           // the server sent a message we cannot read or did not expect
};
const char* to_string(ProbeErrc e);

namespace client_event {
struct AddressConfirmed { Multiaddr addr; PeerId server; };
struct AddressRejected { Multiaddr addr; PeerId server; };
struct ProbeFailed { Multiaddr addr; PeerId server; ProbeErrc error; };
}  // namespace client_event
using ClientEvent = std::variant<client_event::AddressConfirmed, client_event::AddressRejected,
                                 client_event::ProbeFailed>;

// Send `request` as a Message on a new dial-request stream to `server`.
struct Probe {
  ProbeId id;
  PeerId server;
  Multiaddr addr;
  DialRequest request;
};

class AutonatClientCore {
 public:
  explicit AutonatClientCore(ClientSettings s = {}) : s_(s) {}

  // False when refused: an address through a relay (no server can dial us
  // back there), one already known, or the list is full. `observer`: the
  // peer that saw us at `addr`, whose latest observation it becomes; such a
  // candidate lasts while a peer still sees us there. Without one it is an
  // address of our own (a listen address), kept until removed.
  bool add_candidate(const Multiaddr& addr, const std::optional<PeerId>& observer = std::nullopt);
  void remove_candidate(const Multiaddr& addr);
  // `peer` sees us nowhere any more (its last connection closed).
  void forget_observer(const PeerId& peer);
  // We no longer listen at `addr`: it goes, and with it the addresses
  // observed on its port, unless `listening` still has that port.
  void on_listen_addr_expired(const Multiaddr& addr, const std::vector<Multiaddr>& listening);
  void add_server(const PeerId& p);
  void remove_server(const PeerId& p);  // its probes fail with kStreamFailed

  // The probe to start now, if one is due and possible.
  std::optional<Probe> poll(Instant now, std::uint64_t nonce);
  Instant next_probe_at() const { return next_probe_; }
  // Whether poll() could start a probe now (a nonce is only worth drawing then).
  bool probe_due(Instant now) const { return now >= next_probe_ && !servers_.empty(); }

  // The data to send for a dial-data request (chunks of at most 4,096 bytes).
  base::Result<std::vector<DialDataResponse>, ProbeErrc> on_dial_data_request(ProbeId id, const DialDataRequest& r);
  // An inbound dial-back; returns the response to send when the nonce is one
  // of ours, nullopt when it is not (the stream is then closed unanswered).
  std::optional<DialBackResponse> on_dial_back(const DialBack& m);
  void on_dial_response(ProbeId id, const DialResponse& r);
  void on_stream_failed(ProbeId id);
  // Ends the probe with `e` (e.g. kMalformed from the stream driver).
  void on_probe_error(ProbeId id, ProbeErrc e);

  std::optional<ClientEvent> take_event();
  std::size_t candidate_count() const { return candidates_.size(); }
  bool has_candidate(const Multiaddr& addr) const {
    return std::any_of(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.addr == addr; });
  }

 private:
  struct Candidate {
    Multiaddr addr;
    Instant last_tested{};
    bool tested = false;
    bool in_flight = false;
    bool own = false;               // a listen address, not only observed
    std::vector<PeerId> observers;  // peers whose latest observation it is
  };
  struct InFlight {
    PeerId server;
    Multiaddr addr;
    std::uint64_t nonce;
    bool dial_back_seen = false;
  };
  void finish(ProbeId id, std::optional<ClientEvent> ev);
  // `peer` no longer sees us at any candidate but `except`; candidates
  // nobody observes any more and that are not our own go.
  void drop_observer(const PeerId& peer, const Multiaddr* except);

  ClientSettings s_;
  std::vector<Candidate> candidates_;
  std::vector<PeerId> servers_;
  std::size_t next_server_ = 0;
  Instant next_probe_{};
  ProbeId next_id_ = 1;
  std::map<ProbeId, InFlight> probes_;
  EventQueue<ClientEvent> events_;
};

}  // namespace p2p::autonat
