/*
 * Runs identify exchanges over the swarm: events and coroutines append commands to out_, and
 * poll() hands them out. An outgoing exchange starts in request(), which files a token saying
 * whether it is a push; on_outbound_stream() redeems the token and starts send() for a push or
 * receive() for a query. Inbound streams take the opposite roles, chosen by protocol id. Outcomes
 * leave through report(), and received addresses also enter a cache that answers
 * addresses_of_peer().
 */
#include "p2p/identify/behaviour.hpp"

#include "base/log.hpp"
#include "base/varint.hpp"

namespace p2p::identify {
namespace asio = boost::asio;

Behaviour::Behaviour(Ed25519PublicKey local_key, Settings s) : key_(local_key), s_(std::move(s)) {}
Behaviour::~Behaviour() = default;

std::vector<std::string> Behaviour::inbound_protocols() const {
  return {std::string(kProtocolId), std::string(kPushProtocolId)};
}

Info Behaviour::local_info(const Multiaddr& observed) const {
  Info i;
  i.public_key = key_;
  i.protocol_version = s_.protocol_version;
  i.agent_version = s_.agent_version;
  // Without a context the message still carries the key and versions, but no addresses or
  // protocols.
  if (cx_) {
    i.listen_addrs = cx_->advertised_addresses();
    i.protocols = cx_->supported_protocols();
  }
  // An empty address means nothing was observed, so the optional stays unset and encode() omits
  // the field.
  if (!observed.empty()) i.observed_addr = observed;
  return i;
}

void Behaviour::report(Event e) {
  out_.push_back(swarm::to_swarm::GenerateEvent{std::move(e)});
  // Coroutines report outside poll(), so the swarm must be told that out_ has something to take.
  if (cx_) cx_->wake();
}

void Behaviour::request(const PeerId& peer, swarm::ConnectionId conn, bool push) {
  // Tokens only count up, so two streams on one connection are never confused.
  std::uint64_t t = next_token_++;
  tokens_[t] = push;
  out_.push_back(swarm::to_swarm::OpenStream{
      peer, conn, {std::string(push ? kPushProtocolId : kProtocolId)}, t});
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* est = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
    conns_[est->conn.id] = est->conn;
    request(est->conn.peer, est->conn.id, false);
    // The first query is queued above; periodic() waits a full interval before its own first one.
    tasks_.spawn(cx_->executor(), periodic(est->conn));
  } else if (auto* cl = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
    // This also ends periodic() for the connection, which looks itself up here after each wait.
    conns_.erase(cl->conn.id);
  } else if (std::holds_alternative<swarm::from_swarm::NewListenAddr>(e) ||
             std::holds_alternative<swarm::from_swarm::ExpiredListenAddr>(e) ||
             std::holds_alternative<swarm::from_swarm::ExternalAddrConfirmed>(e) ||
             std::holds_alternative<swarm::from_swarm::ExternalAddrExpired>(e)) {
    // Only sets a flag; the addresses are read when send() builds the message, so a push carries
    // the state of that moment.
    if (s_.push_listen_addr_updates && !conns_.empty()) push_pending_ = true;
  }
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  if (push_pending_) {
    // One push per connection for any burst of address changes.
    push_pending_ = false;
    for (const auto& [id, c] : conns_) request(c.peer, id, true);
  }
  return out_.take();
}

asio::awaitable<void> Behaviour::periodic(swarm::ConnectionInfo c) {
  asio::steady_timer t(cx_->executor());
  for (;;) {
    t.expires_after(s_.interval);
    // Keeps the wait from throwing; whether to go on is decided by conns_ alone.
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!conns_.count(c.id)) co_return;
    request(c.peer, c.id, false);
    // request() queues without waking, and no swarm call is in progress here.
    cx_->wake();
  }
}

void Behaviour::on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) {
  // On the plain protocol the remote side wants our info; on push it sends its own.
  if (p == kProtocolId) tasks_.spawn(cx_->executor(), send(c, std::move(s), false));
  else tasks_.spawn(cx_->executor(), receive(c, std::move(s), true));
}

void Behaviour::on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo& c, const std::string&,
                                   std::shared_ptr<Stream> s) {
  auto it = tokens_.find(token);
  // No request waits for this stream, so nobody would read or write it.
  if (it == tokens_.end()) return s->reset();
  bool push = it->second;
  tokens_.erase(it);
  if (push) tasks_.spawn(cx_->executor(), send(c, std::move(s), true));
  else tasks_.spawn(cx_->executor(), receive(c, std::move(s), false));
}

void Behaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) {
  tokens_.erase(token);
  report(event::Error{peer, error.message});
}

asio::awaitable<void> Behaviour::send(swarm::ConnectionInfo c, std::shared_ptr<Stream> s, bool push) {
  // A push carries no observed address: we did not receive a request.
  base::Bytes msg = encode_prefixed(local_info(push ? Multiaddr{} : c.remote_addr));
  auto timer = reset_after(cx_->executor(), s, s_.timeout);
  auto w = co_await s->write(msg);
  timer->cancel();
  if (!w) {
    report(event::Error{c.peer, std::string("identify send: ") + to_string(w.error())});
    co_return;
  }
  s->close_write();
  report(event::Sent{c.peer, c.id});
}

asio::awaitable<void> Behaviour::receive(swarm::ConnectionInfo c, std::shared_ptr<Stream> s, bool pushed) {
  auto timer = reset_after(cx_->executor(), s, s_.timeout);
  // The extra bytes leave room for the length prefix: a body of exactly 8192 must still fit.
  // decode_prefixed() then applies the exact body limit.
  auto data = co_await read_to_end(*s, s_.max_message_size + base::kVarintMaxBytes);
  timer->cancel();
  if (!data) {
    report(event::Error{c.peer, std::string("identify receive: ") + to_string(data.error())});
    co_return;
  }
  s->close_write();
  auto info = decode_prefixed(*data, s_.max_message_size);
  // The key is optional, but one that is present must yield the id of the connection's peer;
  // otherwise the info is dropped before it is cached or announced.
  if (info && info->public_key && PeerId::from_public_key(*info->public_key) != c.peer)
    info = base::err(Errc::kKeyMismatch);
  if (!info) {
    base::logger("p2p.identify")->info("peer {}: {}", c.peer.to_string(), to_string(info.error()));
    report(event::Error{c.peer, to_string(info.error())});
    co_return;
  }
  remember(c.peer, info->listen_addrs);
  // Copies the fields, so it must come before the event below moves the info away. That report()
  // also wakes the swarm for this entry.
  out_.push_back(swarm::to_swarm::ReportPeerIdentified{{c.peer, c.id, info->listen_addrs, info->protocols,
                                                        info->observed_addr, info->protocol_version,
                                                        info->agent_version}});
  if (pushed) report(event::Pushed{c.peer, c.id, std::move(*info)});
  else report(event::Received{c.peer, c.id, std::move(*info)});
}

void Behaviour::remember(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  // Dropping the old entry first keeps one entry per peer and moves a returning peer to the front.
  for (auto it = cache_.begin(); it != cache_.end(); ++it)
    if (it->first == peer) {
      cache_.erase(it);
      break;
    }
  // With cache_size 2 and the list A, B, remembering B gives B, A; then C gives C, B and A falls
  // off the end.
  cache_.emplace_front(peer, addrs);
  while (cache_.size() > s_.cache_size) cache_.pop_back();
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& p) {
  for (const auto& [peer, addrs] : cache_)
    if (peer == p) return addrs;
  return {};
}

}  // namespace p2p::identify
