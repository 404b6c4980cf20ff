/*
 * Drives the relay server core from swarm callbacks and carries the bytes of its circuits.
 * serve_hop() reads one hop message and lets the core decide: a reply ends the exchange, while
 * OpenStop parks the circuit in circuits_ and the stop message in pending_stop_ until the swarm
 * reports the outbound stream by token. run_stop() then asks the destination, and on kOk two
 * pump() coroutines forward, one per direction. Other work can run at each co_await, so circuits
 * are looked up again or torn_down is checked afterwards. drain() queues core events for poll()
 * and re-arms the deadline timer.
 */
#include "p2p/relay/server_behaviour.hpp"

#include "base/log.hpp"
#include "p2p/relay/io.hpp"
#include "p2p/relay/log.hpp"

namespace p2p::relay {
namespace asio = boost::asio;

// The two streams of one circuit. Bytes already read behind a hop or stop
// message travel first.
struct ServerBehaviour::Circuit {
  CircuitId id = 0;
  std::shared_ptr<Stream> src, dst;
  base::Bytes src_rest, dst_rest;
  std::shared_ptr<asio::steady_timer> src_timer;
  // Directions that have not reached end of stream; the pump that brings it to 0 closes the
  // circuit.
  int open_directions = 2;
  // Tells a pump resuming from a read or write that teardown() ran meanwhile, so it must leave
  // without touching the circuit again.
  bool torn_down = false;
};

ServerBehaviour::ServerBehaviour(const Ed25519KeyPair& key, ServerBehaviourSettings s)
    : s_(std::move(s)), core_(key, s_.core) {}

ServerBehaviour::~ServerBehaviour() {
  if (tick_) tick_->cancel();
  for (auto& [id, c] : circuits_) {
    if (c->src) c->src->reset();
    if (c->dst) c->dst->reset();
  }
}

void ServerBehaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* c = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
    held_.erase(c->conn.id);
    core_.on_connection_closed(c->conn.id);
    drain();
  }
}

void ServerBehaviour::on_inbound_stream(const swarm::ConnectionInfo& c, const std::string&, std::shared_ptr<Stream> s) {
  tasks_.spawn(cx_->executor(), serve_hop(c, std::move(s)));
}

asio::awaitable<void> ServerBehaviour::reply_and_close(std::shared_ptr<Stream> s, HopMessage reply) {
  auto w = co_await write_frame(*s, encode(reply));
  if (!w) log()->debug("hop reply not sent: {}", w.error().message);
  s->close_write();
}

asio::awaitable<void> ServerBehaviour::serve_hop(swarm::ConnectionInfo c, std::shared_ptr<Stream> s) {
  auto timer = reset_after(cx_->executor(), s, s_.exchange_timeout);
  base::Bytes buf;
  auto frame = co_await read_frame(*s, buf, kMaxMessageSize);
  std::optional<HopMessage> msg;
  if (frame) {
    if (auto m = decode_hop(*frame)) msg = std::move(*m);
  }
  if (!msg) {
    // Cut short: nobody to answer. Otherwise the message was bad.
    if (!frame && frame.error() == ReadErrc::kStream) co_return;
    timer->cancel();
    co_await reply_and_close(s, core_.on_malformed_hop());
    co_return;
  }
  if (c.remote_addr.has(Proto::kP2pCircuit)) {
    // No reservations or circuits over a connection that is itself relayed.
    timer->cancel();
    co_await reply_and_close(s, status_reply(Status::kPermissionDenied));
    co_return;
  }
  auto outcome = core_.on_hop(c.peer, c.id, c.remote_addr, *msg, cx_->advertised_addresses(), Clock::now(), unix_seconds());
  drain();
  if (auto* reply = std::get_if<HopMessage>(&outcome)) {
    timer->cancel();
    // Only an accepted RESERVE keeps its stream in held_. The map is keyed by connection, so a
    // renewal on the same connection replaces the stream and its expiry.
    const bool reserved = msg->type == HopType::kReserve && reply->status == Status::kOk;
    co_await reply_and_close(s, *reply);
    if (reserved) held_[c.id] = Held{c.peer, s, Clock::now() + s_.core.reservation_duration};
    co_return;
  }
  auto& open = std::get<OpenStop>(outcome);
  auto circ = std::make_shared<Circuit>();
  circ->id = open.id;
  circ->src = s;
  circ->src_rest = std::move(buf);
  circ->src_timer = timer;  // the whole CONNECT, stop exchange included, is bounded
  // Registered before the stop stream is requested, so both the success and the failure callback
  // can find the source.
  circuits_[open.id] = circ;
  std::uint64_t token = next_token_++;
  pending_stop_[token] = {open.id, std::move(open.stop)};
  out_.push_back(swarm::to_swarm::OpenStream{open.dst, open.dst_conn, {std::string(kStopProtocolId)}, token});
  cx_->wake();
}

void ServerBehaviour::on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo&, const std::string&,
                                         std::shared_ptr<Stream> s) {
  auto it = pending_stop_.find(token);
  // Each token is good for one callback; a stream with no pending stop message has no circuit to
  // join.
  if (it == pending_stop_.end()) return s->reset();
  auto [id, stop] = std::move(it->second);
  pending_stop_.erase(it);
  tasks_.spawn(cx_->executor(), run_stop(id, std::move(stop), std::move(s)));
}

void ServerBehaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId&, const swarm::Error& error) {
  auto it = pending_stop_.find(token);
  if (it == pending_stop_.end()) return;
  CircuitId id = it->second.first;
  pending_stop_.erase(it);
  log()->debug("stop stream for circuit {} failed: {}", id, error.message);
  // nullopt tells the core that no answer came, and it supplies the reply for the source.
  HopMessage reply = core_.on_stop_reply(id, std::nullopt, Clock::now());
  drain();
  auto c = circuits_.find(id);
  if (c == circuits_.end()) return;
  auto src = c->second->src;
  circuits_.erase(c);
  asio::co_spawn(cx_->executor(), reply_and_close(src, reply), asio::detached);
}

asio::awaitable<void> ServerBehaviour::run_stop(CircuitId id, StopMessage stop, std::shared_ptr<Stream> dst) {
  auto timer = reset_after(cx_->executor(), dst, s_.exchange_timeout);
  // Stays empty if the write fails, the read fails or the answer does not decode, so the core
  // handles these as one case.
  std::optional<StopMessage> answer;
  base::Bytes buf;
  if (auto w = co_await write_frame(*dst, encode(stop)); w) {
    auto frame = co_await read_frame(*dst, buf, kMaxMessageSize);
    if (frame)
      if (auto m = decode_stop(*frame)) answer = std::move(*m);
  }
  timer->cancel();
  HopMessage reply = core_.on_stop_reply(id, answer, Clock::now());
  drain();
  auto it = circuits_.find(id);
  if (it == circuits_.end()) {  // the source went away meanwhile
    dst->reset();
    co_return;
  }
  auto c = it->second;
  // An unset status also differs from kOk and takes this refusal path.
  if (reply.status != Status::kOk) {
    circuits_.erase(it);
    dst->reset();
    co_await reply_and_close(c->src, reply);
    co_return;
  }
  c->dst = dst;
  c->dst_rest = std::move(buf);
  // Sent before the pumps start, so the source sees the status ahead of any relayed bytes.
  auto w = co_await write_frame(*c->src, encode(reply));
  if (c->src_timer) c->src_timer->cancel();
  if (!w) {
    teardown(id);
    co_return;
  }
  tasks_.spawn(cx_->executor(), pump(c, true));
  tasks_.spawn(cx_->executor(), pump(c, false));
}

asio::awaitable<void> ServerBehaviour::pump(std::shared_ptr<Circuit> c, bool from_src) {
  auto from = from_src ? c->src : c->dst;
  auto to = from_src ? c->dst : c->src;
  // Bytes read behind the handshake go through the same loop, so they are counted against the
  // budget too.
  base::Bytes first = std::move(from_src ? c->src_rest : c->dst_rest);
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    base::BytesView chunk;
    if (!first.empty()) {
      chunk = first;
    } else {
      auto n = co_await from->read_some(buf);
      if (c->torn_down) co_return;
      if (!n) {
        teardown(c->id);
        co_return;
      }
      if (*n == 0) {
        // Passes on the end of this direction only; the other may keep flowing. The first pump to
        // finish lowers the count from 2 to 1, the second to 0, and only then is the core told.
        to->close_write();
        if (--c->open_directions == 0) {
          core_.on_circuit_closed(c->id);
          drain();
          circuits_.erase(c->id);
        }
        co_return;
      }
      chunk = base::BytesView(buf).first(*n);
    }
    // Counted before forwarding: a circuit never carries more than its budget.
    if (!core_.on_relayed(c->id, from_src, chunk.size())) {
      drain();
      teardown(c->id);
      co_return;
    }
    auto w = co_await to->write(chunk);
    if (c->torn_down) co_return;
    // Cleared only after the write, because chunk may be a view into first. From here on the loop
    // reads from the stream.
    first.clear();
    if (!w) {
      teardown(c->id);
      co_return;
    }
  }
}

void ServerBehaviour::teardown(CircuitId id) {
  auto it = circuits_.find(id);
  if (it == circuits_.end()) return;
  auto c = it->second;
  // Erased before drain() runs below, so a nested or repeated teardown of the same id stops at the
  // lookup. The flag is set before the resets so that a pump they wake sees it.
  circuits_.erase(it);
  c->torn_down = true;
  if (c->src) c->src->reset();
  if (c->dst) c->dst->reset();
  core_.on_circuit_closed(id);  // no-op when the core closed it already
  drain();
}

void ServerBehaviour::drain() {
  bool any = false;
  while (auto e = core_.take_event()) {
    if (auto* closed = std::get_if<server_event::CircuitClosed>(&*e)) {
      log()->info("circuit {} closed after {} bytes: {}", closed->id, closed->bytes, to_string(closed->reason));
      // The duration limit is found by the core's timer, not by a pump, so the streams must be
      // torn down from here.
      if (closed->reason == CircuitCloseReason::kDurationLimit) {
        // closed points into *e, which is moved away next, so the id is copied first. Queueing the
        // event before teardown() keeps the order, as teardown() calls drain() again.
        CircuitId id = closed->id;
        out_.push_back(swarm::to_swarm::GenerateEvent{ServerEvent(std::move(*e))});
        teardown(id);
        any = true;
        continue;
      }
    } else if (auto* exp = std::get_if<server_event::ReservationExpired>(&*e)) {
      const auto now = Clock::now();
      for (auto it = held_.begin(); it != held_.end();)
        it = it->second.peer == exp->peer && it->second.expires <= now ? held_.erase(it) : std::next(it);
    }
    out_.push_back(swarm::to_swarm::GenerateEvent{ServerEvent(std::move(*e))});
    any = true;
  }
  // Runs even when there were no events, since the core call before drain() may have moved the
  // next deadline.
  rearm();
  if (any && cx_) cx_->wake();
}

void ServerBehaviour::rearm() {
  if (!cx_) return;
  auto d = core_.next_deadline();
  if (!tick_) tick_ = std::make_unique<asio::steady_timer>(cx_->executor());
  // Drops the previous wait, whose handler then gets an error code and returns. With no deadline
  // the timer stays idle until a later drain().
  tick_->cancel();
  if (!d) return;
  tick_->expires_at(*d);
  tick_->async_wait(tasks_.bind(cx_->executor(), [this](boost::system::error_code ec) {
    if (ec) return;
    core_.on_tick(Clock::now());
    // Ends in rearm(), which sets up the wait for the following deadline.
    drain();
  }));
}

std::optional<swarm::ToSwarm> ServerBehaviour::poll() {
  return out_.take();
}

}  // namespace p2p::relay
