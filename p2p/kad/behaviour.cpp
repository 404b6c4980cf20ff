/*
 * Connects the Kademlia core to the swarm. Calls into core_ leave requests and events behind,
 * which pump() turns into swarm commands at the next poll(). A request waits in pending_ under its
 * id, which is also its stream token, until on_outbound_stream() hands it to exchange(); the
 * outcome then goes back to the core as a response, a completed send or a failure. kick() follows
 * so that the timer and the swarm notice the new state. Inbound streams are served by one
 * coroutine each.
 */
#include "p2p/kad/behaviour.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "p2p/swarm/core_timer.hpp"
#include "p2p/kad/log.hpp"

namespace p2p::kad {
namespace asio = boost::asio;

namespace {

asio::awaitable<base::Status<StreamErrc>> write_message(Stream& s, const Message& m) {
  // The encoded temporary lives until the co_await completes, so write() may work on a view of it.
  co_return co_await s.write(encode_prefixed(m));
}

// Reads one length-prefixed message; kProtocol on oversize or bad protobuf.
asio::awaitable<base::Result<Message, StreamErrc>> read_message(Stream& s, FrameReader& fr) {
  std::uint8_t buf[4096];
  for (;;) {
    // Look in the buffer before reading: one read can bring two messages, and the second would
    // otherwise wait for bytes that may never come.
    if (auto body = fr.next()) {
      auto m = decode(*body);
      if (!m) {
        log()->debug("kademlia message refused: {}", to_string(m.error()));
        co_return base::err(StreamErrc::kProtocol);
      }
      co_return std::move(*m);
    }
    auto n = co_await s.read_some(buf);
    if (!n) co_return base::err(n.error());
    // Zero bytes is the end of the stream, even if part of a message is buffered.
    if (*n == 0) co_return base::err(StreamErrc::kClosed);
    if (!fr.feed(base::BytesView(buf, *n))) co_return base::err(StreamErrc::kProtocol);
  }
}
}  // namespace

Behaviour::Behaviour(PeerId local, Settings s) : core_(std::move(local), std::move(s), Clock::now()) {}

Behaviour::~Behaviour() = default;

void Behaviour::attach(swarm::Context& cx) {
  swarm::Behaviour::attach(cx);
  // The timer must exist before the coroutine that uses it starts. tasks_ is declared after timer_
  // and core_, so it is destroyed before them.
  timer_ = std::make_unique<asio::steady_timer>(cx.executor());
  tasks_.spawn(cx.executor(), swarm::run_core_timers(*timer_, core_, cx));
}

std::vector<std::string> Behaviour::inbound_protocols() const {
  if (core_.mode() != Mode::kServer) return {};
  return {core_.settings().protocol};
}

void Behaviour::kick() {
  // The null checks allow add_address() before attach(); what the core queues then waits for a
  // later poll().
  if (timer_) timer_->cancel();  // the ticker re-reads the deadline
  if (cx_) cx_->wake();
}

void Behaviour::on_peer_identified(const PeerId& peer, const std::vector<std::string>& protocols,
                                   const std::vector<Multiaddr>& listen_addrs) {
  const auto& p = core_.settings().protocol;
  if (std::find(protocols.begin(), protocols.end(), p) == protocols.end()) return;
  bool connected = connected_.count(peer) > 0;
  auto r = core_.add_peer(peer, listen_addrs, connected, Clock::now());
  log()->debug("routing: {} -> {}", peer.to_string(), static_cast<int>(r));
  kick();
}

InsertResult Behaviour::add_address(const PeerId& peer, const Multiaddr& addr) {
  auto r = core_.add_peer(peer, {addr.without_peer_id()}, false, Clock::now());
  kick();
  return r;
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* est = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
    // Readers ask only whether the peer is in the map, not for the count; the entry goes when the
    // swarm reports no connection left.
    ++connected_[est->conn.peer];
    // Requests that waited for a dial get their streams now.
    for (auto& [id, r] : pending_)
      if (r.peer == est->conn.peer)
        out_.push_back(swarm::to_swarm::OpenStream{r.peer, std::nullopt, {core_.settings().protocol}, id});
  } else if (auto* cl = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
    if (cl->remaining_established == 0) {
      connected_.erase(cl->conn.peer);
      core_.on_disconnected(cl->conn.peer, Clock::now());
    }
  } else if (auto* df = std::get_if<swarm::from_swarm::DialFailure>(&e)) {
    if (!df->peer) return;
    // Ids are collected first, because erasing inside the loop would invalidate its iterator.
    std::vector<RequestId> gone;
    for (auto& [id, r] : pending_)
      if (r.peer == *df->peer) gone.push_back(id);
    for (auto id : gone) {
      pending_.erase(id);
      core_.on_request_failed(id, Clock::now());
    }
  } else if (std::holds_alternative<swarm::from_swarm::NewListenAddr>(e) ||
             std::holds_alternative<swarm::from_swarm::ExpiredListenAddr>(e) ||
             std::holds_alternative<swarm::from_swarm::ExternalAddrConfirmed>(e) ||
             std::holds_alternative<swarm::from_swarm::ExternalAddrExpired>(e)) {
    // What provider records and our own entries carry.
    core_.set_local_addrs(cx_->advertised_addresses());
  } else if (auto* id = std::get_if<swarm::from_swarm::PeerIdentified>(&e)) {
    on_peer_identified(id->peer, id->protocols, id->listen_addrs);
    return;  // kicked there
  }
  kick();
}

void Behaviour::on_inbound_stream(const swarm::ConnectionInfo& c, const std::string&, std::shared_ptr<Stream> s) {
  // set_mode() can leave server mode after the protocol was offered, so the mode is checked again.
  if (core_.mode() != Mode::kServer) return s->reset();
  tasks_.spawn(cx_->executor(), serve(c, std::move(s)));
}

asio::awaitable<void> Behaviour::serve(swarm::ConnectionInfo c, std::shared_ptr<Stream> s) {
  // Lives as long as the stream, since a read may already contain the start of the next request.
  FrameReader fr(core_.settings().max_message_size);
  for (;;) {
    // A new timer each round limits the wait for one request, not the life of the stream.
    auto timer = reset_after(co_await asio::this_coro::executor, s, core_.settings().request_timeout);
    auto m = co_await read_message(*s, fr);
    timer->cancel();
    if (!m) {
      if (m.error() == StreamErrc::kProtocol) {
        log()->info("refusing kademlia stream from {}: malformed or oversized message", c.peer.to_string());
        s->reset();
      }
      co_return;
    }
    auto resp = core_.on_request(c.peer, *m, Clock::now());
    kick();
    // A request that yields no answer leads straight to the next read.
    if (resp && !co_await write_message(*s, *resp)) co_return;
  }
}

void Behaviour::on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo&, const std::string&,
                                   std::shared_ptr<Stream> s) {
  auto it = pending_.find(token);
  // The request may have failed or gone out on another stream in the meantime.
  if (it == pending_.end()) return s->reset();
  // From here exchange() owns the request. With the pending_ entry gone, a later dial or stream
  // failure cannot report a second outcome for it.
  auto r = std::move(it->second);
  pending_.erase(it);
  tasks_.spawn(cx_->executor(), exchange(std::move(r), std::move(s)));
}

asio::awaitable<void> Behaviour::exchange(out::SendRequest r, std::shared_ptr<Stream> s) {
  // One time limit covers both the write and the wait for the response.
  auto timer = reset_after(co_await asio::this_coro::executor, s, core_.settings().request_timeout);
  auto w = co_await write_message(*s, r.message);
  if (!w) {
    core_.on_request_failed(r.id, Clock::now());
    kick();
    co_return;
  }
  // For one-way messages the finished write is the success; waiting for a reply would only run
  // into the timeout.
  if (!r.expect_response) {
    s->close_write();
    core_.on_sent(r.id, Clock::now());
    kick();
    co_return;
  }
  FrameReader fr(core_.settings().max_message_size);
  auto m = co_await read_message(*s, fr);
  timer->cancel();
  s->close_write();
  if (m) {
    core_.on_response(r.id, *m, Clock::now());
  } else {
    log()->debug("kademlia response from {}: {}", r.peer.to_string(), to_string(m.error()));
    core_.on_request_failed(r.id, Clock::now());
  }
  kick();
}

void Behaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId&, const swarm::Error& error) {
  // Only a request still pending is reported, so the core hears of each failure once.
  if (pending_.erase(token)) {
    log()->debug("kademlia request {} failed: {}", token, error.message);
    core_.on_request_failed(token, Clock::now());
    kick();
  }
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& p) { return core_.addresses_of(p); }

void Behaviour::pump() {
  while (auto o = core_.take_output()) {
    // std::get throws on any other alternative, so a new kind of core output needs its own branch
    // here.
    auto& r = std::get<out::SendRequest>(*o);
    // Id, peer and addresses are copied out because the request is moved into pending_ next.
    RequestId id = r.id;
    PeerId peer = r.peer;
    auto addrs = r.addrs;
    pending_.emplace(id, std::move(r));
    if (connected_.count(peer)) {
      out_.push_back(swarm::to_swarm::OpenStream{peer, std::nullopt, {core_.settings().protocol}, id});
    } else {
      // One dial per peer at a time; queued requests go out on its connection.
      bool dialing = std::any_of(pending_.begin(), pending_.end(),
                                 [&](const auto& kv) { return kv.first != id && kv.second.peer == peer; });
      // Requests 7 and 8 for the same unconnected peer: 7 finds no other entry and dials, 8 finds
      // 7 and just waits. The entry's own id is excluded because it was inserted above.
      if (!dialing) out_.push_back(swarm::to_swarm::Dial{swarm::DialOpts{peer, addrs}});
    }
  }
  while (auto e = core_.take_event()) out_.push_back(swarm::to_swarm::GenerateEvent{std::move(*e)});
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  // Pumping first lets output the core has just produced leave in this same call if the queue was
  // empty.
  pump();
  return out_.take();
}

}  // namespace p2p::kad
