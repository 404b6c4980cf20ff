#include "p2p/gossipsub/behaviour.hpp"

#include <sodium.h>

#include "base/log.hpp"
#include "p2p/swarm/core_timer.hpp"

namespace p2p::gossipsub {
namespace asio = boost::asio;

namespace {
auto log() { return base::logger("p2p.gossipsub"); }

// Sequence numbers start at a random point so restarts never reuse one.
std::uint64_t random_seqno() {
  std::uint64_t v;
  randombytes_buf(&v, sizeof v);
  return v >> 1;
}
}  // namespace

Behaviour::Behaviour(Ed25519KeyPair key, Settings settings)
    : core_(std::move(key), std::move(settings), Clock::now(), random_seqno()) {}

base::Result<std::unique_ptr<Behaviour>, base::Error> Behaviour::make(Ed25519KeyPair key, Settings settings) {
  if (auto v = validate(settings); !v) return base::err_text("gossipsub config: " + v.error().message);
  return std::make_unique<Behaviour>(std::move(key), std::move(settings));
}

Behaviour::~Behaviour() = default;

void Behaviour::attach(swarm::Context& cx) {
  swarm::Behaviour::attach(cx);
  timer_ = std::make_unique<asio::steady_timer>(cx.executor());
  tasks_.spawn(cx.executor(), swarm::run_core_timers(*timer_, core_, cx));
}

void Behaviour::kick() {
  if (timer_) timer_->cancel();
  if (cx_) cx_->wake();
}

void Behaviour::meet(const PeerId& p, const std::string& protocol) {
  auto& st = peers_[p];
  if (st.known) return;
  st.known = true;
  core_.on_peer_connected(p, protocol, st.outbound_conn, Clock::now());
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* est = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
    auto& st = peers_[est->conn.peer];
    st.outbound_conn = st.outbound_conn || est->conn.outbound;
    if (!st.out && !st.opening) {
      st.opening = true;
      std::uint64_t t = next_token_++;
      tokens_[t] = est->conn.peer;
      out_.push_back(swarm::to_swarm::OpenStream{est->conn.peer, est->conn.id, core_.settings().protocols, t});
    }
  } else if (auto* cl = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
    if (cl->remaining_established == 0) {
      if (auto it = peers_.find(cl->conn.peer); it != peers_.end()) {
        if (it->second.in) it->second.in->reset();
        peers_.erase(it);
      }
      core_.on_peer_disconnected(cl->conn.peer, Clock::now());
    }
  }
  kick();
}

void Behaviour::on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) {
  auto& st = peers_[c.peer];
  if (st.in) st.in->reset();  // a peer has one inbound stream; the newest wins
  st.in = s;
  st.outbound_conn = st.outbound_conn || c.outbound;
  meet(c.peer, p);
  tasks_.spawn(cx_->executor(), reader(c.peer, std::move(s)));
  kick();
}

asio::awaitable<void> Behaviour::reader(PeerId p, std::shared_ptr<Stream> s) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    core_.on_bytes(p, base::BytesView(buf).first(*n), Clock::now());
    kick();
  }
  auto it = peers_.find(p);
  if (it != peers_.end() && it->second.in == s) it->second.in.reset();
}

void Behaviour::on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string& p,
                                   std::shared_ptr<Stream> s) {
  tokens_.erase(token);
  auto& st = peers_[c.peer];
  st.opening = false;
  st.out = std::move(s);
  meet(c.peer, p);
  start_writer(c.peer);
  kick();
}

void Behaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) {
  tokens_.erase(token);
  log()->debug("no gossipsub stream to {}: {}", peer.to_string(), error.message);
  if (auto it = peers_.find(peer); it != peers_.end()) {
    it->second.opening = false;
    it->second.queue.clear();
  }
}

void Behaviour::start_writer(const PeerId& p) {
  auto it = peers_.find(p);
  if (it == peers_.end() || !it->second.out || it->second.writing || it->second.queue.empty()) return;
  it->second.writing = true;
  tasks_.spawn(cx_->executor(), writer(p));
}

asio::awaitable<void> Behaviour::writer(PeerId p) {
  for (;;) {
    auto it = peers_.find(p);
    if (it == peers_.end()) co_return;
    if (it->second.queue.empty() || !it->second.out) {
      it->second.writing = false;
      co_return;
    }
    auto frame = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    auto s = it->second.out;
    auto w = co_await s->write(frame);
    if (!w) {
      it = peers_.find(p);
      if (it != peers_.end()) {
        it->second.writing = false;
        it->second.out.reset();
        it->second.queue.clear();
      }
      co_return;
    }
  }
}

bool Behaviour::subscribe(const TopicId& t) {
  bool r = core_.subscribe(t, Clock::now());
  kick();
  return r;
}

bool Behaviour::unsubscribe(const TopicId& t) {
  bool r = core_.unsubscribe(t, Clock::now());
  kick();
  return r;
}

base::Result<MessageId, PublishErrc> Behaviour::publish(const TopicId& t, base::Bytes data) {
  auto r = core_.publish(t, std::move(data), Clock::now());
  kick();
  return r;
}

void Behaviour::pump() {
  while (auto o = core_.take_output()) {
    if (auto* s = std::get_if<out::SendRpc>(&*o)) {
      auto& st = peers_[s->peer];
      // Bounded queue per peer: a peer that stops reading loses gossip, not our memory.
      if (st.queue.size() >= 1024) st.queue.pop_front();
      st.queue.push_back(std::move(s->frame));
      start_writer(s->peer);
    } else if (auto* d = std::get_if<out::Dial>(&*o)) {
      out_.push_back(swarm::to_swarm::Dial{swarm::DialOpts{d->peer, {}}});
    } else if (auto* c = std::get_if<out::ClosePeer>(&*o)) {
      if (auto it = peers_.find(c->peer); it != peers_.end() && it->second.in) it->second.in->reset();
    }
  }
  while (auto e = core_.take_event()) out_.push_back(swarm::to_swarm::GenerateEvent{std::move(*e)});
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  pump();
  return out_.take();
}

bool Behaviour::writes_pending() const {
  for (const auto& [id, p] : peers_)
    if (p.writing || (!p.queue.empty() && (p.out || p.opening))) return true;
  return false;
}

}  // namespace p2p::gossipsub
