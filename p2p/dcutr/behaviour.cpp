/*
 * Drives hole punching for relayed connections, from swarm events and streams to dials and outcome
 * events. Each punch is keyed by its relayed connection id; requests to the swarm are queued in
 * out_ and leave through poll. On the initiating side begin asks for a stream, initiate runs the
 * exchange and dials, and attempt_failed either retries or reports. On the answering side respond
 * creates the punch only once SYNC has been accepted. Success is noticed in on_swarm_event, when a
 * direct connection to the peer appears.
 */
#include "p2p/dcutr/behaviour.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "p2p/relay/io.hpp"

namespace p2p::dcutr {
namespace asio = boost::asio;

namespace {
auto log() { return base::logger("p2p.dcutr"); }
bool relayed(const Multiaddr& a) { return a.has(Proto::kP2pCircuit); }
}  // namespace

const char* to_string(StartErrc e) {
  switch (e) {
    case StartErrc::kNoRelayedConnection: return "no relayed connection from the peer";
    case StartErrc::kAlreadyDirect: return "already connected directly";
    case StartErrc::kInProgress: return "an upgrade is under way";
  }
  return "unknown";
}

Behaviour::Behaviour(BehaviourSettings s) : s_(s) {}
Behaviour::~Behaviour() = default;

void Behaviour::add_observed_address(const Multiaddr& a) {
  // The peer id is dropped so that one address seen with and without it counts as a single entry.
  Multiaddr bare = a.without_peer_id();
  if (bare.empty() || relayed(bare)) return;
  // Erasing before the push moves a repeated address to the front instead of storing it twice, so
  // trimming at the back drops the one seen longest ago.
  observed_.erase(std::remove(observed_.begin(), observed_.end(), bare), observed_.end());
  observed_.push_front(std::move(bare));
  while (observed_.size() > s_.max_observed) observed_.pop_back();
}

std::vector<Multiaddr> Behaviour::candidates() const {
  std::vector<Multiaddr> out(observed_.begin(), observed_.end());
  if (cx_)
    for (auto& a : cx_->advertised_addresses())
      if (!relayed(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

void Behaviour::report(Event e) {
  out_.push_back(swarm::to_swarm::GenerateEvent{std::move(e)});
  if (cx_) cx_->wake();
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* est = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
    const auto& c = est->conn;
    if (!relayed(c.remote_addr)) {
      direct_[c.id] = c;
      // A direct connection to a peer we punch towards: whoever's dial made it, done.
      for (auto it = punches_.begin(); it != punches_.end();) {
        if (it->second.peer != c.peer) {
          ++it;
          continue;
        }
        // Reported before the erase, which ends the life of the entry. A task still working on
        // this punch later finds no entry and does not dial.
        report(event::UpgradeSucceeded{c.peer, it->first, c.id, c.remote_addr});
        it = punches_.erase(it);
      }
      return;
    }
    // Relayed: the side that accepted it starts, unless a direct connection exists.
    if (c.outbound) return;
    // Recorded even when automatic upgrades are off, because start_upgrade searches this map.
    accepted_relayed_[c.id] = c;
    if (!s_.upgrade_automatically) return;
    for (const auto& [id, d] : direct_)
      if (d.peer == c.peer) return;
    begin(c);
  } else if (auto* cl = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
    direct_.erase(cl->conn.id);
    accepted_relayed_.erase(cl->conn.id);
    auto it = punches_.find(cl->conn.id);
    // Once dialing, the punch no longer needs the relayed connection: a direct connection or a
    // DialFailure settles it.
    if (it != punches_.end() && !it->second.dialing) {
      report(event::UpgradeFailed{it->second.peer, it->first, it->second.attempt, "relayed connection closed"});
      punches_.erase(it);
    }
  } else if (auto* id = std::get_if<swarm::from_swarm::PeerIdentified>(&e)) {
    // Where a peer on a direct connection sees us: an address to punch to.
    if (id->observed_addr && direct_.count(id->conn)) add_observed_address(*id->observed_addr);
  } else if (auto* f = std::get_if<swarm::from_swarm::DialFailure>(&e)) {
    if (!f->peer) return;
    // Ids are collected first because attempt_failed may erase from punches_, which would
    // invalidate the iterator of a loop over it.
    std::vector<swarm::ConnectionId> hit;
    for (auto& [id, p] : punches_)
      if (p.peer == *f->peer && p.dialing) hit.push_back(id);
    for (auto id : hit) attempt_failed(id, "direct dial failed: " + f->error.message, false);
  }
}

void Behaviour::begin(const swarm::ConnectionInfo& relayed) {
  Punch p;
  p.peer = relayed.peer;
  p.relayed = relayed.id;
  p.initiator = true;
  // Built once per punch, so the attempt count and the address list taken here carry over to the
  // retries.
  p.init.emplace(candidates(), s_.core);
  auto& slot = punches_[relayed.id] = std::move(p);
  start_attempt(slot);
}

base::Status<StartErrc> Behaviour::start_upgrade(const PeerId& peer) {
  for (const auto& [id, d] : direct_)
    if (d.peer == peer) return base::err(StartErrc::kAlreadyDirect);
  for (const auto& [id, p] : punches_)
    if (p.peer == peer) return base::err(StartErrc::kInProgress);
  for (const auto& [id, c] : accepted_relayed_)
    if (c.peer == peer) {
      begin(c);
      return {};
    }
  return base::err(StartErrc::kNoRelayedConnection);
}

// The token maps to a connection id, not to the Punch, since the punch may be erased before the
// stream opens.
void Behaviour::start_attempt(Punch& p) {
  std::uint64_t token = next_token_++;
  tokens_[token] = p.relayed;
  out_.push_back(swarm::to_swarm::OpenStream{p.peer, p.relayed, {std::string(kProtocolId)}, token});
  if (cx_) cx_->wake();
}

// With max_attempts at 3, failures of attempts 1 and 2 open a new stream, and failure of attempt 3
// reports and erases the punch. Setting final skips the retries. An id with no entry is ignored,
// so a punch already settled is not reported again.
void Behaviour::attempt_failed(swarm::ConnectionId relayed_id, const std::string& error, bool final) {
  auto it = punches_.find(relayed_id);
  if (it == punches_.end()) return;
  Punch& p = it->second;
  // Cleared so that, during a retry's exchange, losing the relayed connection counts as a failure
  // again.
  p.dialing = false;
  log()->info("hole punch to {} attempt {} failed: {}", p.peer.to_string(), p.attempt, error);
  if (p.initiator && !final && p.attempt < s_.core.max_attempts) return start_attempt(p);
  report(event::UpgradeFailed{p.peer, relayed_id, p.attempt, error});
  // The responder's entry goes too: a retry arrives on a new stream and makes a new one.
  punches_.erase(it);
}

void Behaviour::dial(Punch& p, std::vector<Multiaddr> addrs) {
  p.dialing = true;
  swarm::DialOpts opts{p.peer, std::move(addrs)};
  if (p.initiator) opts.params.role = DialRole::kListener;
  opts.add_behaviour_addresses = false;
  out_.push_back(swarm::to_swarm::Dial{std::move(opts)});
  if (cx_) cx_->wake();
}

void Behaviour::on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo&, const std::string&,
                                   std::shared_ptr<Stream> s) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return s->reset();
  auto id = it->second;
  tokens_.erase(it);
  tasks_.spawn(cx_->executor(), initiate(id, std::move(s)));
}

void Behaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId&, const swarm::Error& error) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return;
  auto id = it->second;
  tokens_.erase(it);
  // The peer may not speak DCUtR at all: no point in retrying.
  attempt_failed(id, "dcutr stream: " + error.message, true);
}

// Runs one attempt: CONNECT out, the peer's reply in, SYNC out, then a timed dial. The punch can
// be erased during any suspension, so it is looked up again by id before its next use; a Punch
// pointer kept across a co_await could dangle.
asio::awaitable<void> Behaviour::initiate(swarm::ConnectionId relayed_id, std::shared_ptr<Stream> s) {
  auto guard = reset_after(cx_->executor(), s, s_.exchange_timeout);
  auto find = [this, relayed_id]() -> Punch* {
    auto it = punches_.find(relayed_id);
    return it == punches_.end() ? nullptr : &it->second;
  };
  Punch* p = find();
  if (!p) co_return s->reset();
  // The clock is read here, before CONNECT is written, and again when the reply is in; the round
  // trip is measured between the two.
  auto connect = p->init->start_attempt(Clock::now());
  if (!connect) co_return attempt_failed(relayed_id, to_string(connect.error()), true);
  p->attempt = p->init->attempts();
  std::string error;
  std::optional<DialPlan> plan;
  if (auto w = co_await relay::write_frame(*s, encode(*connect)); !w) {
    error = "dcutr: " + w.error().message;
  } else {
    base::Bytes buf;
    auto frame = co_await relay::read_frame(*s, buf, kMaxMessageSize);
    p = find();
    if (!p) co_return s->reset();
    // The malformed value only fills msg when no frame came; the frame's own error is tested first
    // and is the one reported.
    auto msg = frame ? decode(*frame) : base::Result<HolePunch, Errc>(base::err(Errc::kMalformed));
    if (!frame) error = std::string("dcutr: ") + relay::to_string(frame.error());
    else if (!msg) error = "dcutr: malformed message";
    else if (auto pl = p->init->on_message(*msg, Clock::now()); !pl) error = to_string(pl.error());
    else plan = std::move(*pl);
  }
  if (!plan) {
    s->reset();
    co_return attempt_failed(relayed_id, error, false);
  }
  if (auto w = co_await relay::write_frame(*s, encode(plan->sync)); !w) {
    s->reset();
    co_return attempt_failed(relayed_id, "dcutr: " + w.error().message, false);
  }
  // Stops the timeout before the wait below, so that it covers the exchange alone.
  guard->cancel();
  s->close_write();
  log()->debug("hole punch attempt: rtt {} us, dialing {} addresses",
               std::chrono::duration_cast<std::chrono::microseconds>(plan->rtt).count(), plan->addrs.size());
  // SYNC needs about half a round trip to arrive, and the peer dials on receiving it. With an RTT
  // of 80 ms, waiting about 40 ms makes both dials start together.
  asio::steady_timer wait(cx_->executor(), plan->dial_at);
  boost::system::error_code ec;
  co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // If a direct connection arrived during the wait, the punch is gone and no dial is made.
  if ((p = find())) dial(*p, std::move(plan->addrs));
}

void Behaviour::on_inbound_stream(const swarm::ConnectionInfo& c, const std::string&, std::shared_ptr<Stream> s) {
  if (!relayed(c.remote_addr)) return s->reset();  // only relayed connections are upgraded
  tasks_.spawn(cx_->executor(), respond(c, std::move(s)));
}

// Takes the connection info by value because the coroutine outlives the reference its caller was
// given.
asio::awaitable<void> Behaviour::respond(swarm::ConnectionInfo c, std::shared_ptr<Stream> s) {
  auto guard = reset_after(cx_->executor(), s, s_.exchange_timeout);
  Responder r(candidates());
  base::Bytes buf;
  std::string error;
  std::optional<DialPlan> plan;
  auto frame = co_await relay::read_frame(*s, buf, kMaxMessageSize);
  auto msg = frame ? decode(*frame) : base::Result<HolePunch, Errc>(base::err(Errc::kMalformed));
  if (!frame || !msg) {
    error = frame ? "dcutr: malformed message" : std::string("dcutr: ") + relay::to_string(frame.error());
  } else if (auto reply = r.on_connect(*msg); !reply) {
    error = to_string(reply.error());
  } else if (auto w = co_await relay::write_frame(*s, encode(*reply)); !w) {
    error = "dcutr: " + w.error().message;
  } else {
    auto sync = co_await relay::read_frame(*s, buf, kMaxMessageSize);
    auto m2 = sync ? decode(*sync) : base::Result<HolePunch, Errc>(base::err(Errc::kMalformed));
    if (!sync || !m2) error = sync ? "dcutr: malformed message" : std::string("dcutr: ") + relay::to_string(sync.error());
    else if (auto pl = r.on_sync(*m2, Clock::now()); !pl) error = to_string(pl.error());
    else plan = std::move(*pl);
  }
  guard->cancel();
  if (!plan) {
    s->reset();
    log()->info("hole punch from {} refused: {}", c.peer.to_string(), error);
    report(event::UpgradeFailed{c.peer, c.id, 0, error});
    co_return;
  }
  s->close_write();
  // Checked after the exchange because a direct connection may have opened while it was suspended.
  for (const auto& [id, d] : direct_)
    if (d.peer == c.peer) co_return;  // already direct
  auto& p = punches_[c.id];
  p.peer = c.peer;
  p.relayed = c.id;
  // Makes attempt_failed report a failed dial at once, leaving any retry to the initiator.
  p.initiator = false;
  ++p.attempt;
  dial(p, std::move(plan->addrs));
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  return out_.take();
}

}  // namespace p2p::dcutr
