#pragma once
// Request-response over length-prefixed frames, as a swarm behaviour: one
// stream per exchange, the requester writes one frame and closes its side,
// the responder answers with one frame and closes. p2p::reqresp::Core keeps
// the state (ids, directions, the per-connection stream limit, time-outs);
// this class moves the frames.
//
// Every length prefix is checked against the codec's limit before any body
// byte is read or reserved; a request over it resets the stream. With an
// Admission, each inbound request's bytes are also leased from per-peer and
// total budgets from its prefix until its exchange ends; a request that does
// not fit is answered at once with the admission's overload reply (the rest
// of its body is read and dropped), and every other request goes on.
//
// Payloads are held here, not in the core, so a request or response is
// encoded once and never copied on its way. Events are p2p::reqresp's
// (Request, Response, OutboundFailed, InboundFailed, ResponseSent).
// io_context thread only.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/log.hpp"
#include "network/src/proxy/budget.hpp"
#include "network/src/proxy/frame.hpp"
#include "p2p/core/task_scope.hpp"
#include "p2p/reqresp/behaviour.hpp"
#include "p2p/reqresp/core.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/core_timer.hpp"

namespace network {

// A codec of whole frames: the size limits each way, the largest piece read
// at once and the texts of refused lengths; encode/decode by value so bodies
// move.
template <typename C>
concept FramedCodec = requires(const C c, typename C::Request rq, typename C::Response rs, base::Bytes b) {
  { c.max_request_size() } -> std::convertible_to<std::size_t>;
  { c.max_response_size() } -> std::convertible_to<std::size_t>;
  { c.read_chunk() } -> std::convertible_to<std::size_t>;
  { c.too_large_text() } -> std::convertible_to<const char*>;
  { c.encode_request(std::move(rq)) } -> std::same_as<base::Bytes>;
  { c.encode_response(std::move(rs)) } -> std::same_as<base::Bytes>;
  { c.decode_request(std::move(b)) } -> std::same_as<base::Result<typename C::Request, base::Error>>;
  { c.decode_response(std::move(b)) } -> std::same_as<base::Result<typename C::Response, base::Error>>;
};

// Budgets of inbound request bytes, and the reply to a request that does not
// fit (given the request's first byte, when it has one).
struct Admission {
  proxy::InboundBudgetSettings budget;
  std::function<base::Bytes(std::optional<std::uint8_t>)> overload_reply;
};

template <FramedCodec C>
class RequestResponse : public p2p::swarm::Behaviour {
 public:
  using EventTypes = p2p::reqresp::Events<C>;
  using Event = typename EventTypes::Event;
  using RequestId = p2p::reqresp::RequestId;

  RequestResponse(std::string name, C codec, p2p::reqresp::Settings s, std::optional<Admission> admission = {})
      : name_(std::move(name)), codec_(std::move(codec)), core_(std::move(s)), inbound_protocols_(core_.inbound_protocols()) {
    if (admission) {
      budget_.emplace(admission->budget);
      overload_reply_ = std::move(admission->overload_reply);
    }
  }
  std::string_view name() const override { return name_; }
  void attach(p2p::swarm::Context& cx) override {
    p2p::swarm::Behaviour::attach(cx);
    timer_ = std::make_unique<boost::asio::steady_timer>(cx.executor());
    tasks_.spawn(cx.executor(), p2p::swarm::run_core_timers(*timer_, core_, cx));
  }
  std::vector<std::string> inbound_protocols() const override { return inbound_protocols_; }
  bool handles_inbound(std::string_view p) const override {
    return std::find(inbound_protocols_.begin(), inbound_protocols_.end(), p) != inbound_protocols_.end();
  }

  RequestId send_request(const p2p::PeerId& peer, typename C::Request r) {
    auto bytes = codec_.encode_request(std::move(r));
    const auto id = core_.send_request(peer, {}, p2p::reqresp::Clock::now());
    requests_.emplace(id, std::move(bytes));
    kick();
    return id;
  }
  // False when the exchange is gone (timed out, failed, answered); `r` is
  // then left as it was.
  bool send_response(RequestId id, typename C::Response&& r) {
    if (!core_.send_response(id, {}, p2p::reqresp::Clock::now())) return false;
    responses_out_.insert_or_assign(id, codec_.encode_response(std::move(r)));
    kick();
    return true;
  }
  // An address to try when a request dials a peer without a connection.
  void add_address(const p2p::PeerId& p, const p2p::Multiaddr& a) { remember(p, a); }

  // Inbound request bytes leased now (null without an admission).
  const proxy::InboundBudget* budget() const { return budget_ ? &*budget_ : nullptr; }
  p2p::reqresp::Core& core() { return core_; }

  void on_swarm_event(const p2p::swarm::FromSwarm& e) override {
    const auto now = p2p::reqresp::Clock::now();
    if (auto* est = std::get_if<p2p::swarm::from_swarm::ConnectionEstablished>(&e)) {
      core_.on_connection_established(est->conn.peer, est->conn.id, now);
      remember(est->conn.peer, est->conn.remote_addr);
    } else if (auto* cl = std::get_if<p2p::swarm::from_swarm::ConnectionClosed>(&e)) {
      core_.on_connection_closed(cl->conn.peer, cl->conn.id, now);
    } else if (auto* df = std::get_if<p2p::swarm::from_swarm::DialFailure>(&e)) {
      if (df->peer) core_.on_dial_failure(*df->peer, now);
    }
    kick();
  }
  void on_inbound_stream(const p2p::swarm::ConnectionInfo& c, const std::string& p,
                         std::shared_ptr<p2p::Stream> s) override {
    auto id = core_.on_inbound_stream(c.peer, c.id, p, p2p::reqresp::Clock::now());
    if (!id) {
      log()->info("{}: refusing inbound stream from {}", name_, c.peer.to_string());
      s->reset();
      kick();
      return;
    }
    streams_[*id] = s;
    tasks_.spawn(cx_->executor(), serve_inbound(*id, c.peer, std::move(s)));
    kick();
  }
  void on_outbound_stream(std::uint64_t token, const p2p::swarm::ConnectionInfo&, const std::string&,
                          std::shared_ptr<p2p::Stream> s) override {
    auto it = requests_.find(token);
    if (it == requests_.end()) return s->reset();
    streams_[token] = s;
    auto bytes = std::move(it->second);
    requests_.erase(it);
    tasks_.spawn(cx_->executor(), exchange(token, std::move(s), std::move(bytes)));
  }
  void on_outbound_stream_failed(std::uint64_t token, const p2p::PeerId&, const p2p::swarm::Error& error) override {
    requests_.erase(token);
    const bool unsupported = error.kind == p2p::swarm::Errc::kProtocolRefused;
    core_.on_outbound_stream_failed(token,
                                    unsupported ? p2p::reqresp::OutboundFailure::kUnsupportedProtocols
                                                : p2p::reqresp::OutboundFailure::kConnectionClosed,
                                    p2p::reqresp::Clock::now());
    kick();
  }
  std::vector<p2p::Multiaddr> addresses_of_peer(const p2p::PeerId& p) override {
    auto it = addrs_.find(p);
    return it == addrs_.end() ? std::vector<p2p::Multiaddr>{} : it->second;
  }
  std::optional<p2p::swarm::ToSwarm> poll() override {
    pump();
    return out_.take();
  }

 private:
  static constexpr std::size_t kAddrsPerPeer = 8;
  static constexpr std::size_t kPeersRemembered = 1024;
  using Failure = p2p::reqresp::OutboundFailure;

  static auto log() { return base::logger("velthorne_network::reqresp"); }
  // After any change to the core: the swarm polls us, and the timer is
  // re-armed only when the core's next deadline came before it (every new
  // exchange's deadline lies after the earlier ones', so most changes need
  // no re-arming).
  void kick() {
    if (timer_) {
      const auto d = core_.next_deadline();
      if (d && *d < timer_->expiry()) timer_->cancel();
    }
    if (cx_) cx_->wake();
  }
  // Addresses of connected and recently used peers, newest last, bounded.
  void remember(const p2p::PeerId& p, const p2p::Multiaddr& a) {
    auto [it, fresh] = addrs_.try_emplace(p);
    if (fresh) {
      addr_order_.push_back(p);
      if (addr_order_.size() > kPeersRemembered) {
        addrs_.erase(addr_order_.front());
        addr_order_.pop_front();
      }
    }
    auto& v = it->second;
    std::erase(v, a);
    v.push_back(a);
    if (v.size() > kAddrsPerPeer) v.erase(v.begin());
  }
  // Whether exchange `id` still runs (a time-out resets and forgets it).
  bool live(RequestId id) const { return streams_.count(id) != 0; }

  boost::asio::awaitable<void> exchange(RequestId id, std::shared_ptr<p2p::Stream> s, base::Bytes req) {
    auto w = co_await write_frame(*s, req);
    if (!live(id)) co_return;
    req = {};
    base::Result<base::Bytes, FrameError> resp = base::err(FrameError{});
    if (!w) {
      resp = base::err(std::move(w).error());
    } else {
      resp = co_await read_frame(*s, codec_.max_response_size(), codec_.read_chunk(), codec_.too_large_text());
      if (!live(id)) co_return;
    }
    streams_.erase(id);
    const auto now = p2p::reqresp::Clock::now();
    if (!resp) {
      // With lazy negotiation a refused protocol shows as the first read's (or write's) error.
      const bool refused = resp.error().stream == p2p::StreamErrc::kProtocolRefused;
      if (resp.error().kind == FrameErrc::kInvalidData) s->reset();
      core_.on_outbound_stream_failed(id, refused ? Failure::kUnsupportedProtocols : Failure::kIo, now);
    } else if (auto r = codec_.decode_response(std::move(*resp)); !r) {
      core_.on_outbound_stream_failed(id, Failure::kIo, now);
    } else {
      responses_in_.emplace(id, std::move(*r));
      core_.on_response(id, {}, now);
    }
    kick();
  }

  boost::asio::awaitable<void> serve_inbound(RequestId id, p2p::PeerId peer, std::shared_ptr<p2p::Stream> s) {
    auto len = co_await read_frame_prefix(*s);
    if (!live(id)) co_return;
    if (!len) {
      fail_inbound(id, *s);
      co_return;
    }
    if (*len > codec_.max_request_size()) {
      log()->warn("{}: refusing a {}-byte request from {}: {}", name_, *len, peer.to_string(), codec_.too_large_text());
      fail_inbound(id, *s);
      co_return;
    }
    std::optional<proxy::InboundBudget::Lease> lease;
    if (budget_) {
      lease = budget_->try_take(peer, *len);
      if (!lease) {
        co_await shed(id, peer, s, *len);
        co_return;
      }
    }
    auto body = co_await read_frame_body(*s, *len, codec_.read_chunk());
    if (!live(id)) co_return;
    if (!body) {
      fail_inbound(id, *s);
      co_return;
    }
    auto req = codec_.decode_request(std::move(*body));
    if (!req) {
      fail_inbound(id, *s);
      co_return;
    }
    inbound_.emplace(id, std::move(*req));
    if (lease) leases_.emplace(id, std::move(*lease));
    core_.on_request(id, {}, p2p::reqresp::Clock::now());
    kick();
  }
  void fail_inbound(RequestId id, p2p::Stream& s) {
    s.reset();
    streams_.erase(id);
    core_.on_inbound_failed(id, p2p::reqresp::InboundFailure::kIo, p2p::reqresp::Clock::now());
    kick();
  }
  // A request over the budget: the overload reply at once, then its body is
  // read and dropped so the requester, still writing, gets to read it.
  boost::asio::awaitable<void> shed(RequestId id, p2p::PeerId peer, std::shared_ptr<p2p::Stream> s, std::uint32_t len) {
    log()->warn("{}: inbound request over budget, answered overloaded peer={} bytes={} peer_in_flight={} in_flight={}",
                name_, peer.to_string(), len, budget_->in_flight(peer), budget_->in_flight());
    std::optional<std::uint8_t> kind;
    if (len > 0) {
      std::uint8_t b = 0;
      auto n = co_await s->read_some(std::span<std::uint8_t>(&b, 1));
      if (!live(id)) co_return;
      if (!n || *n == 0) {
        fail_inbound(id, *s);
        co_return;
      }
      kind = b;
    }
    const base::Bytes reply = overload_reply_(kind);
    auto w = co_await write_frame(*s, reply);
    if (!live(id)) co_return;
    if (!w) {
      fail_inbound(id, *s);
      co_return;
    }
    // The reply is out; a peer that resets instead of finishing its body has it already.
    (void)co_await discard_bytes(*s, len - (kind ? 1u : 0u));
    if (!live(id)) co_return;
    streams_.erase(id);
    core_.on_response_written(id, p2p::reqresp::Clock::now());
    kick();
  }
  boost::asio::awaitable<void> write_response(RequestId id, std::shared_ptr<p2p::Stream> s, base::Bytes bytes) {
    auto w = co_await write_frame(*s, bytes);
    if (!live(id)) co_return;
    streams_.erase(id);
    if (w) core_.on_response_written(id, p2p::reqresp::Clock::now());
    else core_.on_inbound_failed(id, p2p::reqresp::InboundFailure::kIo, p2p::reqresp::Clock::now());
    kick();
  }

  void pump() {
    namespace out = p2p::reqresp::out;
    namespace ev = p2p::reqresp::event;
    while (auto o = core_.take_output()) {
      std::visit(
          [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, out::Dial>) {
              out_.push_back(p2p::swarm::to_swarm::Dial{p2p::swarm::DialOpts{x.peer, addresses_of_peer(x.peer)}});
            } else if constexpr (std::is_same_v<T, out::OpenStream>) {
              out_.push_back(p2p::swarm::to_swarm::OpenStream{x.peer, x.conn, x.protocols, x.id});
            } else if constexpr (std::is_same_v<T, out::WriteResponse>) {
              auto r = responses_out_.find(x.id);
              auto st = streams_.find(x.id);
              if (r == responses_out_.end() || st == streams_.end()) return;
              auto bytes = std::move(r->second);
              responses_out_.erase(r);
              tasks_.spawn(cx_->executor(), write_response(x.id, st->second, std::move(bytes)));
            } else {
              if (auto it = streams_.find(x.id); it != streams_.end()) {
                it->second->reset();
                streams_.erase(it);
              }
            }
          },
          *o);
    }
    while (auto e = core_.take_event()) {
      std::visit(
          [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ev::Request>) {
              auto it = inbound_.find(x.id);
              if (it == inbound_.end()) return;
              out_.push_back(p2p::swarm::to_swarm::GenerateEvent{
                  Event{typename EventTypes::Request{x.peer, x.id, std::move(it->second)}}});
              inbound_.erase(it);
            } else if constexpr (std::is_same_v<T, ev::Response>) {
              auto it = responses_in_.find(x.id);
              if (it == responses_in_.end()) return;
              out_.push_back(p2p::swarm::to_swarm::GenerateEvent{
                  Event{typename EventTypes::Response{x.peer, x.id, std::move(it->second)}}});
              responses_in_.erase(it);
            } else {
              if constexpr (std::is_same_v<T, ev::OutboundFailed>) {
                requests_.erase(x.id);
                responses_in_.erase(x.id);
              }
              if constexpr (std::is_same_v<T, ev::InboundFailed>) {
                inbound_.erase(x.id);
                responses_out_.erase(x.id);
                leases_.erase(x.id);
              }
              if constexpr (std::is_same_v<T, ev::ResponseSent>) leases_.erase(x.id);
              out_.push_back(p2p::swarm::to_swarm::GenerateEvent{Event{x}});
            }
          },
          *e);
    }
  }

  std::string name_;
  C codec_;
  p2p::reqresp::Core core_;
  std::vector<std::string> inbound_protocols_;  // fixed by the settings
  std::optional<proxy::InboundBudget> budget_;
  std::function<base::Bytes(std::optional<std::uint8_t>)> overload_reply_;
  std::map<RequestId, base::Bytes> requests_;          // encoded, waiting for their stream
  std::map<RequestId, base::Bytes> responses_out_;     // encoded, waiting to be written
  std::map<RequestId, std::shared_ptr<p2p::Stream>> streams_;  // exchanges with a stream
  std::map<RequestId, typename C::Request> inbound_;
  std::map<RequestId, typename C::Response> responses_in_;
  std::map<RequestId, proxy::InboundBudget::Lease> leases_;
  std::map<p2p::PeerId, std::vector<p2p::Multiaddr>> addrs_;
  std::deque<p2p::PeerId> addr_order_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  p2p::TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace network
