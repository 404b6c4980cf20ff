#include "p2p/gossipsub/behaviour.hpp"

#include <sodium.h>

#include "base/log.hpp"
#include "p2p/swarm/core_timer.hpp"
#include "p2p/gossipsub/log.hpp"

namespace p2p::gossipsub {
namespace asio = boost::asio;

namespace {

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

void Behaviour::open_out(const PeerId& p, Peer& st, swarm::ConnectionId c) {
  st.opening = true;
  st.out_conn = c;
  std::uint64_t t = next_token_++;
  tokens_[t] = p;
  out_.push_back(swarm::to_swarm::OpenStream{p, c, core_.settings().protocols, t});
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* est = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
    auto& st = peers_[est->conn.peer];
    st.conns.insert(est->conn.id);
    st.outbound_conn = st.outbound_conn || est->conn.outbound;
    if (!st.out && !st.opening) open_out(est->conn.peer, st, est->conn.id);
  } else if (auto* cl = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
    if (cl->remaining_established == 0) {
      if (auto it = peers_.find(cl->conn.peer); it != peers_.end()) {
        if (it->second.in) it->second.in->reset();
        peers_.erase(it);
      }
      core_.on_peer_disconnected(cl->conn.peer, Clock::now());
    } else if (auto it = peers_.find(cl->conn.peer); it != peers_.end()) {
      auto& st = it->second;
      st.conns.erase(cl->conn.id);
      // Our stream went with that connection, and with it whatever it had
      // not delivered: move to a remaining connection and say again what the
      // peer must know of us. (A stream still opening there fails on its own.)
      if (st.out_conn == cl->conn.id && !st.opening && !st.conns.empty()) {
        st.out.reset();
        st.writing = false;
        st.renewing = true;
        open_out(cl->conn.peer, st, *st.conns.begin());
      }
    }
  }
  kick();
}

void Behaviour::on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) {
  auto& st = peers_[c.peer];
  if (st.in) {
    st.in->reset();  // a peer has one inbound stream; the newest wins
    core_.on_inbound_renewed(c.peer);
  }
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
  if (!st.conns.empty() && !st.conns.count(c.id)) {
    // Its connection closed while the stream was being opened, and another
    // stays: the stream is dead on arrival, open on the other.
    s->reset();
    st.renewing = true;
    open_out(c.peer, st, *st.conns.begin());
    return;
  }
  st.out = std::move(s);
  st.out_conn = c.id;
  st.writing = false;  // a writer still on a replaced stream stops by itself
  if (st.renewing) core_.on_outbound_renewed(c.peer);
  st.renewing = false;
  meet(c.peer, p);
  start_writer(c.peer);
  kick();
}

void Behaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) {
  tokens_.erase(token);
  log()->debug("no gossipsub stream to {}: {}", peer.to_string(), error.message);
  if (auto it = peers_.find(peer); it != peers_.end()) {
    auto& st = it->second;
    st.opening = false;
    if (!st.conns.count(st.out_conn) && !st.conns.empty()) {
      // Its connection closed under it while another stays: open there.
      open_out(peer, st, *st.conns.begin());
      return;
    }
    st.renewing = false;
    st.queue.clear();
  }
}

void Behaviour::start_writer(const PeerId& p) {
  auto it = peers_.find(p);
  if (it == peers_.end() || !it->second.out || it->second.writing || it->second.queue.empty()) return;
  it->second.writing = true;
  tasks_.spawn(cx_->executor(), writer(p, it->second.out));
}

asio::awaitable<void> Behaviour::writer(PeerId p, std::shared_ptr<Stream> s) {
  for (;;) {
    auto it = peers_.find(p);
    if (it == peers_.end() || it->second.out != s) co_return;  // replaced: the new stream has its own writer
    if (it->second.queue.empty()) {
      it->second.writing = false;
      co_return;
    }
    auto frame = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    auto w = co_await s->write(frame);
    if (!w) {
      it = peers_.find(p);
      if (it != peers_.end() && it->second.out == s) {
        // Kept for a stream on another connection, should this one be closing.
        it->second.writing = false;
        it->second.out.reset();
        it->second.queue.push_front(std::move(frame));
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
