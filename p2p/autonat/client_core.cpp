/*
 * Keeps the probe bookkeeping and does no I/O: which addresses to test, which servers to ask, and
 * which probes are in flight. poll() starts a probe by marking a candidate in flight and storing
 * its server, address and nonce; later calls find that entry by id, or by nonce for a dial-back.
 * An outcome leaves through finish(), which frees the candidate, erases the entry and queues the
 * event for take_event(). Calls with an id already finished change nothing, so a late stream error
 * cannot report a probe twice.
 */
#include "p2p/autonat/client_core.hpp"

#include <algorithm>
#include <tuple>

namespace p2p::autonat {

const char* to_string(ProbeErrc e) {
  switch (e) {
    case ProbeErrc::kUnknownProbe: return "unknown AutoNAT probe";
    case ProbeErrc::kRefused: return "AutoNAT server refused the request";
    case ProbeErrc::kBadAddressIndex: return "AutoNAT server named an address not requested";
    case ProbeErrc::kDialBackMissing: return "AutoNAT dial-back with our nonce not received";
    case ProbeErrc::kDialBackError: return "AutoNAT server could not complete the dial-back";
    case ProbeErrc::kDialDataTooLarge: return "AutoNAT dial data request too large";
    case ProbeErrc::kStreamFailed: return "AutoNAT dial-request stream failed";
    case ProbeErrc::kMalformed: return "AutoNAT server sent a malformed or unexpected message";
  }
  return "unknown error";
}

namespace {
// Address family, transport and port: what a listener is bound to.
std::optional<std::tuple<bool, Proto, std::uint16_t>> port_key(const Multiaddr& a) {
  // For an ip4 UDP listener on port 4001 the key is {false, kUdp, 4001}. The IP itself is left
  // out, so an observed public address can match a private listener on the same port.
  const bool v6 = !a.components().empty() && a.components().front().proto == Proto::kIp6;
  if (auto p = port_of(a, Proto::kTcp)) return std::tuple{v6, Proto::kTcp, *p};
  if (auto p = port_of(a, Proto::kUdp)) return std::tuple{v6, Proto::kUdp, *p};
  return std::nullopt;
}
}  // namespace

bool AutonatClientCore::add_candidate(const Multiaddr& addr, const std::optional<PeerId>& observer) {
  if (addr.has(Proto::kP2pCircuit)) return false;
  // A peer vouches for one address at a time. If it reported A and now reports B, A loses that
  // vote and goes if nothing else holds it, which may free the slot B needs.
  if (observer) drop_observer(*observer, &addr);
  auto it = std::find_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) { return c.addr == addr; });
  if (it != candidates_.end()) {
    if (!observer) {
      it->own = true;
    } else if (std::find(it->observers.begin(), it->observers.end(), *observer) == it->observers.end()) {
      it->observers.push_back(*observer);
    }
    return false;
  }
  if (candidates_.size() >= s_.max_candidates) return false;
  Candidate c;
  c.addr = addr;
  c.own = !observer;
  if (observer) c.observers.push_back(*observer);
  candidates_.push_back(std::move(c));
  return true;
}

void AutonatClientCore::remove_candidate(const Multiaddr& addr) {
  std::erase_if(candidates_, [&](const Candidate& c) { return c.addr == addr; });
}

void AutonatClientCore::drop_observer(const PeerId& peer, const Multiaddr* except) {
  std::erase_if(candidates_, [&](Candidate& c) {
    if (except && c.addr == *except) return false;
    if (std::erase(c.observers, peer) == 0) return false;
    return !c.own && c.observers.empty();
  });
}

void AutonatClientCore::forget_observer(const PeerId& peer) { drop_observer(peer, nullptr); }

void AutonatClientCore::on_listen_addr_expired(const Multiaddr& addr, const std::vector<Multiaddr>& listening) {
  remove_candidate(addr);
  const auto key = port_key(addr);
  if (!key) return;
  // Another listener with the same family, transport and port keeps the observed addresses; own
  // candidates are not touched by this step.
  if (std::any_of(listening.begin(), listening.end(), [&](const Multiaddr& l) { return port_key(l) == key; })) return;
  std::erase_if(candidates_, [&](const Candidate& c) { return !c.own && port_key(c.addr) == key; });
}

void AutonatClientCore::add_server(const PeerId& p) {
  if (std::find(servers_.begin(), servers_.end(), p) == servers_.end()) servers_.push_back(p);
}

void AutonatClientCore::remove_server(const PeerId& p) {
  std::erase(servers_, p);
  // Ids are collected first because on_stream_failed erases from probes_, which would break a loop
  // over it.
  std::vector<ProbeId> gone;
  for (const auto& [id, pr] : probes_)
    if (pr.server == p) gone.push_back(id);
  for (auto id : gone) on_stream_failed(id);
}

std::optional<Probe> AutonatClientCore::poll(Instant now, std::uint64_t nonce) {
  if (now < next_probe_ || servers_.empty()) return std::nullopt;
  // Untested candidates first, then the one tested longest ago.
  Candidate* pick = nullptr;
  for (auto& c : candidates_) {
    if (c.in_flight) continue;
    // With A last tested at 5 s, B at 3 s and C untested, the order is C, B, A.
    if (!pick || (!c.tested && pick->tested) || (c.tested == pick->tested && c.last_tested < pick->last_tested))
      pick = &c;
  }
  if (!pick) return std::nullopt;
  // Set only once a probe starts, so a poll that finds nothing to test leaves the probe due.
  next_probe_ = now + s_.probe_interval;
  pick->in_flight = true;
  pick->tested = true;
  pick->last_tested = now;
  // Servers take turns: with three, the indexes run 0, 1, 2, 0. The early return on an empty list
  // keeps the modulus from being zero.
  const PeerId& server = servers_[next_server_++ % servers_.size()];
  const ProbeId id = next_id_++;
  probes_.emplace(id, InFlight{server, pick->addr, nonce});
  return Probe{id, server, pick->addr, DialRequest{{pick->addr.to_bytes()}, nonce}};
}

base::Result<std::vector<DialDataResponse>, ProbeErrc> AutonatClientCore::on_dial_data_request(
    ProbeId id, const DialDataRequest& r) {
  auto it = probes_.find(id);
  if (it == probes_.end()) return base::err(ProbeErrc::kUnknownProbe);
  auto fail = [&](ProbeErrc e) {
    finish(id, client_event::ProbeFailed{it->second.addr, it->second.server, e});
    return base::err(e);
  };
  // The request carried a single address, so 0 is the only index the server may name.
  if (r.addr_idx != 0) return fail(ProbeErrc::kBadAddressIndex);
  if (r.num_bytes > s_.max_dial_data_bytes) return fail(ProbeErrc::kDialDataTooLarge);
  std::vector<DialDataResponse> out;
  // Zero-filled chunks that add up to num_bytes exactly: two and a half chunks' worth gives three
  // messages, and a request for 0 gives none. The probe stays open afterwards.
  for (std::uint64_t left = r.num_bytes; left > 0;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxDialDataChunk));
    out.push_back(DialDataResponse{base::Bytes(n, 0)});
    left -= n;
  }
  return out;
}

std::optional<DialBackResponse> AutonatClientCore::on_dial_back(const DialBack& m) {
  for (auto& [id, pr] : probes_) {
    if (pr.nonce == m.nonce) {
      pr.dial_back_seen = true;
      return DialBackResponse{0};
    }
  }
  return std::nullopt;
}

void AutonatClientCore::on_dial_response(ProbeId id, const DialResponse& r) {
  auto it = probes_.find(id);
  if (it == probes_.end()) return;
  const InFlight& pr = it->second;
  auto failed = [&](ProbeErrc e) { finish(id, client_event::ProbeFailed{pr.addr, pr.server, e}); };
  if (r.status != ResponseStatus::kOk) return failed(ProbeErrc::kRefused);
  if (r.addr_idx != 0) return failed(ProbeErrc::kBadAddressIndex);
  switch (r.dial_status) {
    case DialStatus::kOk:
      // The server's word is not enough: a dial-back with our nonce must have reached us first.
      if (!pr.dial_back_seen) return failed(ProbeErrc::kDialBackMissing);
      return finish(id, client_event::AddressConfirmed{pr.addr, pr.server});
    case DialStatus::kDialError:
      return finish(id, client_event::AddressRejected{pr.addr, pr.server});
    // Other statuses do not settle whether the address is reachable, so the probe fails and the
    // address is not rejected.
    default:
      return failed(ProbeErrc::kDialBackError);
  }
}

void AutonatClientCore::on_stream_failed(ProbeId id) {
  auto it = probes_.find(id);
  if (it == probes_.end()) return;
  finish(id, client_event::ProbeFailed{it->second.addr, it->second.server, ProbeErrc::kStreamFailed});
}

void AutonatClientCore::on_probe_error(ProbeId id, ProbeErrc e) {
  auto it = probes_.find(id);
  if (it == probes_.end()) return;
  finish(id, client_event::ProbeFailed{it->second.addr, it->second.server, e});
}

void AutonatClientCore::finish(ProbeId id, std::optional<ClientEvent> ev) {
  auto it = probes_.find(id);
  if (it == probes_.end()) return;
  // Matched by address, since candidates may have been removed or shifted in the vector while the
  // probe ran; a removed one is simply not found.
  for (auto& c : candidates_)
    if (c.addr == it->second.addr) c.in_flight = false;
  probes_.erase(it);
  if (ev) events_.push_back(std::move(*ev));
}

// g++ 12 at -O3 takes the moved-from variant's vectors for uninitialised (a
// known false positive with std::variant moves).
std::optional<ClientEvent> AutonatClientCore::take_event() { return events_.take(); }

}  // namespace p2p::autonat
