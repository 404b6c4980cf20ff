/*
 * Drives AutoNAT v2 probes over swarm streams, turning swarm events into the core's lists of
 * usable servers and candidate addresses. poll() hands out queued results first, then asks the
 * core for a due probe and parks it in waiting_ under a token until the swarm reports its stream
 * opened or failed. run_probe then talks to the server, while answer_dial_back, on a separate
 * inbound stream, has the core mark the probe's nonce as seen. The ticker wakes the swarm when the
 * next probe falls due.
 */
#include "p2p/autonat/behaviour.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/log.hpp"
#include "p2p/relay/framing.hpp"

namespace p2p::autonat {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

bool is_public_ip(const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 0 || b[0] == 10 || b[0] >= 240) return false;
    // The mask keeps the top four bits, so 172.16 to 172.31 match: 20 & 0xf0 is 16, while 32 &
    // 0xf0 is 32.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // shared (carrier-grade NAT)
    return true;
  }
  auto v6 = ip.to_v6();
  // A mapped IPv4 address is judged by the IPv4 rules; the IPv6 checks below would let a mapped
  // private one through.
  if (v6.is_v4_mapped()) return is_public_ip(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_link_local() || v6.is_site_local()) return false;
  return (v6.to_bytes()[0] & 0xfe) != 0xfc;  // unique local
}

}  // namespace

bool is_public_address(const Multiaddr& a) {
  auto text = ip_of(a);
  if (!text) return false;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(*text, ec);
  return !ec && is_public_ip(ip);
}

namespace {

// kClosed is an end of stream between messages; an end inside one is kMalformed, as is a bad
// frame. kStream is a failed read.
enum class ReadErrc { kStream, kClosed, kMalformed };

// One uvarint-length-prefixed message; `buf` keeps bytes read past it.
asio::awaitable<base::Result<base::Bytes, ReadErrc>> read_message(Stream& s, base::Bytes& buf) {
  for (;;) {
    auto f = relay::unframe(buf, kMaxMessageSize);
    if (f.status == relay::FrameStatus::kComplete) {
      base::Bytes out(f.message.begin(), f.message.end());
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(f.consumed));
      co_return out;
    }
    if (f.status != relay::FrameStatus::kIncomplete) co_return base::err(ReadErrc::kMalformed);
    std::uint8_t chunk[4096];
    auto n = co_await s.read_some(chunk);
    if (!n) co_return base::err(ReadErrc::kStream);
    if (*n == 0) co_return base::err(buf.empty() ? ReadErrc::kClosed : ReadErrc::kMalformed);
    buf.insert(buf.end(), chunk, chunk + *n);
  }
}

// A dial-back is matched to its probe by this value alone, so it comes from libsodium's
// cryptographic generator rather than a counter.
std::uint64_t random_nonce() {
  std::uint64_t n = 0;
  while (n == 0) randombytes_buf(&n, sizeof n);  // zero would be left off the wire
  return n;
}

}  // namespace

Behaviour::Behaviour(Settings s) : s_(s), core_(s.client) {}

Behaviour::~Behaviour() {
  if (timer_) timer_->cancel();
}

void Behaviour::attach(swarm::Context& cx) {
  swarm::Behaviour::attach(cx);
  // The timer must exist before the ticker is spawned, as the coroutine takes its own copy of the
  // pointer when it starts.
  timer_ = std::make_shared<asio::steady_timer>(cx.executor());
  tasks_.spawn(cx.executor(), ticker());
}

std::vector<std::string> Behaviour::inbound_protocols() const { return {std::string(kDialBackProtocolId)}; }

void Behaviour::wake() {
  if (cx_) cx_->wake();
}

bool Behaviour::is_server(const PeerId& p) const { return std::find(servers_.begin(), servers_.end(), p) != servers_.end(); }

// servers_ remembers the name whether or not the peer is connected; the core is told only of peers
// with an open connection.
void Behaviour::add_server(const PeerId& p) {
  if (is_server(p)) return;
  servers_.push_back(p);
  for (auto& [peer, n] : open_)
    if (peer == p) core_.add_server(p);
  wake();
}

void Behaviour::remove_server(const PeerId& p) {
  std::erase(servers_, p);
  // The core fails this server's probes in flight, which queues events, so the swarm is woken to
  // collect them.
  core_.remove_server(p);
  wake();
}

bool Behaviour::add_candidate(const Multiaddr& a, const std::optional<PeerId>& observer) {
  // Stripping the peer id makes the same address compare equal with or without it;
  // remove_candidate strips it too.
  Multiaddr plain = a.without_peer_id();
  if (!s_.allow_private_candidates && !is_public_address(plain)) return false;
  // A peer already gone would never be heard of again: its word would hold a slot for good.
  if (observer && std::none_of(open_.begin(), open_.end(), [&](auto& o) { return o.first == *observer; })) return false;
  bool added = core_.add_candidate(plain, observer);
  if (added) wake();
  return added;
}

void Behaviour::remove_candidate(const Multiaddr& a) { core_.remove_candidate(a.without_peer_id()); }

void Behaviour::on_swarm_event(const swarm::FromSwarm& e) {
  if (auto* c = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
    // open_ counts connections for all peers, servers or not, so add_server can tell later whether
    // one is already connected. With two connections, the first close leaves the count at 1 and
    // changes nothing else; the second brings it to 0 and drops the peer.
    auto it = std::find_if(open_.begin(), open_.end(), [&](auto& o) { return o.first == c->conn.peer; });
    if (it != open_.end()) {
      ++it->second;
    } else {
      open_.emplace_back(c->conn.peer, 1);
      if (is_server(c->conn.peer)) {
        core_.add_server(c->conn.peer);
        wake();
      }
    }
  } else if (auto* cl = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
    auto it = std::find_if(open_.begin(), open_.end(), [&](auto& o) { return o.first == cl->conn.peer; });
    if (it != open_.end() && --it->second == 0) {
      open_.erase(it);
      // Probes still waiting on this server fail; it comes back on reconnect.
      core_.remove_server(cl->conn.peer);
      core_.forget_observer(cl->conn.peer);
      wake();
    }
  } else if (auto* l = std::get_if<swarm::from_swarm::NewListenAddr>(&e)) {
    add_candidate(l->addr);
  } else if (auto* x = std::get_if<swarm::from_swarm::ExpiredListenAddr>(&e)) {
    std::vector<Multiaddr> listening;
    if (cx_) {
      for (const auto& l : cx_->listen_addresses()) listening.push_back(l.without_peer_id());
    }
    core_.on_listen_addr_expired(x->addr.without_peer_id(), listening);
  }
}

std::optional<swarm::ToSwarm> Behaviour::poll() {
  if (auto e = core_.take_event()) return swarm::to_swarm::GenerateEvent{Event(std::move(*e))};
  // The swarm polls on every wake-up: draw a nonce (a system call) only
  // when a probe can start.
  const auto now = Clock::now();
  if (!core_.probe_due(now)) return std::nullopt;
  auto p = core_.poll(now, random_nonce());
  // Empty when no candidate is free to test, as when each is already in flight.
  if (!p) return std::nullopt;
  // The next due time moved: the ticker sleeps until then.
  if (timer_) timer_->cancel();
  std::uint64_t token = next_token_++;
  PeerId server = p->server;
  waiting_.emplace(token, std::move(*p));
  return swarm::to_swarm::OpenStream{server, std::nullopt, {std::string(kDialRequestProtocolId)}, token};
}

// The cancel in poll() does not end this loop: the wait returns with an error, no wake is sent,
// and the deadline is read again. Only a timer that ran out wakes the swarm.
asio::awaitable<void> Behaviour::ticker() {
  auto timer = timer_;
  for (;;) {
    auto now = Clock::now();
    // This stays in the past when a poll found no server or no free candidate. Sleeping a full
    // interval then, say 5 s, keeps the loop from spinning.
    auto at = core_.next_probe_at();
    // Past due means nothing could start: a new server or candidate wakes us.
    timer->expires_at(at > now ? at : now + s_.client.probe_interval);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) wake();
  }
}

void Behaviour::on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo&, const std::string&,
                                   std::shared_ptr<Stream> s) {
  auto it = waiting_.find(token);
  if (it == waiting_.end()) {
    s->reset();
    return;
  }
  // The core may have ended this probe already, for example through remove_server; its calls for
  // an id it no longer holds change nothing.
  Probe p = std::move(it->second);
  waiting_.erase(it);
  tasks_.spawn(cx_->executor(), run_probe(std::move(p), std::move(s)));
}

void Behaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId&, const swarm::Error&) {
  auto it = waiting_.find(token);
  if (it == waiting_.end()) return;
  core_.on_stream_failed(it->second.id);
  waiting_.erase(it);
  wake();
}

// Each way out reports an outcome to the core, so the candidate is freed for another test; the
// closing wake lets poll() collect the event.
asio::awaitable<void> Behaviour::run_probe(Probe p, std::shared_ptr<Stream> s) {
  auto guard = reset_after(cx_->executor(), s, s_.exchange_timeout);
  base::Bytes buf;
  auto w = co_await s->write(relay::frame(encode(Message{p.request})));
  if (!w) {
    core_.on_stream_failed(p.id);
  } else {
    // The server may ask for dial data before it answers, so messages are read until a response or
    // a failure ends the exchange.
    for (;;) {
      auto m = co_await read_message(*s, buf);
      if (!m) {
        if (m.error() == ReadErrc::kMalformed) {
          core_.on_probe_error(p.id, ProbeErrc::kMalformed);
          s->reset();
        } else {
          core_.on_stream_failed(p.id);
        }
        break;
      }
      auto msg = decode_message(*m);
      if (!msg) {
        core_.on_probe_error(p.id, ProbeErrc::kMalformed);
        s->reset();
        break;
      }
      if (auto* dd = std::get_if<DialDataRequest>(&*msg)) {
        // Refusing the cost means resetting the stream.
        auto data = core_.on_dial_data_request(p.id, *dd);
        if (!data) {
          base::logger("p2p.autonat")->info("{}: dial data of {} bytes refused: {}", p.addr.to_string(), dd->num_bytes,
                                            to_string(data.error()));
          s->reset();
          break;
        }
        base::logger("p2p.autonat")->debug("{}: sending {} bytes of dial data", p.addr.to_string(), dd->num_bytes);
        bool ok = true;
        for (auto& d : *data) {
          auto wd = co_await s->write(relay::frame(encode(Message{std::move(d)})));
          if (!wd) {
            ok = false;
            break;
          }
        }
        if (!ok) {
          core_.on_stream_failed(p.id);
          break;
        }
        continue;
      }
      if (auto* r = std::get_if<DialResponse>(&*msg)) {
        core_.on_dial_response(p.id, *r);
        s->close_write();
        break;
      }
      // A client never receives a DialRequest or dial data.
      core_.on_probe_error(p.id, ProbeErrc::kMalformed);
      s->reset();
      break;
    }
  }
  guard->cancel();
  wake();
}

void Behaviour::on_inbound_stream(const swarm::ConnectionInfo&, const std::string&, std::shared_ptr<Stream> s) {
  tasks_.spawn(cx_->executor(), answer_dial_back(std::move(s)));
}

// The core marks the nonce as seen before the reply is written, so a kOk that follows on the
// dial-request stream finds it set. No wake is needed, as this queues no event.
asio::awaitable<void> Behaviour::answer_dial_back(std::shared_ptr<Stream> s) {
  auto guard = reset_after(cx_->executor(), s, s_.exchange_timeout);
  base::Bytes buf;
  auto m = co_await read_message(*s, buf);
  std::optional<DialBackResponse> answer;
  if (m) {
    if (auto d = decode_dial_back(*m)) answer = core_.on_dial_back(*d);
  }
  if (!answer) {
    // Malformed, or not a nonce of ours: closed unanswered.
    s->reset();
  } else {
    auto w = co_await s->write(relay::frame(encode(*answer)));
    if (w) s->close_write();
  }
  guard->cancel();
}

}  // namespace p2p::autonat
