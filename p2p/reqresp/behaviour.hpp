#pragma once
// Request-response as a swarm behaviour over any Codec: reqresp::Core keeps
// the state (ids, directions, stream limits, time-outs); this class moves
// the bytes. Events leave as reqresp::Event<Codec>. io_context thread only.
#include <map>
#include <memory>

#include "base/log.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/core/spawn.hpp"
#include "p2p/reqresp/codec.hpp"
#include "p2p/reqresp/core.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/core_timer.hpp"

namespace p2p::reqresp {

template <Codec C>
struct Events {
  struct Request { PeerId peer; RequestId id; typename C::Request request; };
  struct Response { PeerId peer; RequestId id; typename C::Response response; };
  using OutboundFailed = event::OutboundFailed;
  using InboundFailed = event::InboundFailed;
  using ResponseSent = event::ResponseSent;
  using Event = std::variant<Request, Response, OutboundFailed, InboundFailed, ResponseSent>;
};

template <Codec C>
class Behaviour : public swarm::Behaviour {
 public:
  using Event = typename Events<C>::Event;
  using EventTypes = Events<C>;

  Behaviour(std::string name, C codec, Settings s) : name_(std::move(name)), codec_(std::move(codec)), core_(std::move(s)) {}
  ~Behaviour() override { *alive_ = false; }
  std::string_view name() const override { return name_; }
  void attach(swarm::Context& cx) override {
    swarm::Behaviour::attach(cx);
    timer_ = std::make_unique<boost::asio::steady_timer>(cx.executor());
    boost::asio::co_spawn(cx.executor(), while_alive(alive_, swarm::run_core_timers(*timer_, core_, cx, alive_)), boost::asio::detached);
  }
  std::vector<std::string> inbound_protocols() const override { return core_.inbound_protocols(); }

  RequestId send_request(const PeerId& peer, const typename C::Request& r) {
    auto id = core_.send_request(peer, codec_.encode_request(r), Clock::now());
    kick();
    return id;
  }
  // False when the exchange is gone (timed out, closed, answered).
  bool send_response(RequestId id, const typename C::Response& r) {
    bool ok = core_.send_response(id, codec_.encode_response(r), Clock::now());
    kick();
    return ok;
  }
  // Addresses to try when a request dials a peer we are not connected to.
  void add_address(const PeerId& p, const Multiaddr& a) { addrs_[p].push_back(a); }

  void on_swarm_event(const swarm::FromSwarm& e) override {
    auto now = Clock::now();
    if (auto* est = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
      core_.on_connection_established(est->conn.peer, est->conn.id, now);
      addrs_[est->conn.peer].push_back(est->conn.remote_addr);
    } else if (auto* cl = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
      core_.on_connection_closed(cl->conn.peer, cl->conn.id, now);
    } else if (auto* df = std::get_if<swarm::from_swarm::DialFailure>(&e)) {
      if (df->peer) core_.on_dial_failure(*df->peer, now);
    }
    kick();
  }
  void on_inbound_stream(const swarm::ConnectionInfo& c, const std::string& p, std::shared_ptr<Stream> s) override {
    auto id = core_.on_inbound_stream(c.peer, c.id, p, Clock::now());
    if (!id) {
      base::logger("p2p.reqresp")->info("{}: refusing inbound stream from {}", name_, c.peer.to_string());
      s->reset();
      kick();
      return;
    }
    streams_[*id] = s;
    boost::asio::co_spawn(cx_->executor(), while_alive(alive_, read_request(*id, std::move(s), alive_)), boost::asio::detached);
    kick();
  }
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo&, const std::string&,
                          std::shared_ptr<Stream> s) override {
    auto it = requests_.find(token);
    if (it == requests_.end()) return s->reset();
    streams_[token] = s;
    auto bytes = std::move(it->second);
    requests_.erase(it);
    boost::asio::co_spawn(cx_->executor(), while_alive(alive_, exchange(token, std::move(s), std::move(bytes), alive_)),
                          boost::asio::detached);
  }
  void on_outbound_stream_failed(std::uint64_t token, const PeerId&, const swarm::Error& error) override {
    requests_.erase(token);
    bool unsupported = error.kind == swarm::Errc::kProtocolRefused;
    core_.on_outbound_stream_failed(token, unsupported ? OutboundFailure::kUnsupportedProtocols
                                                       : OutboundFailure::kConnectionClosed, Clock::now());
    kick();
  }
  std::vector<Multiaddr> addresses_of_peer(const PeerId& p) override {
    auto it = addrs_.find(p);
    return it == addrs_.end() ? std::vector<Multiaddr>{} : it->second;
  }
  std::optional<swarm::ToSwarm> poll() override {
    pump();
    return out_.take();
  }
  Core& core() { return core_; }

 private:
  void kick() {
    if (timer_) timer_->cancel();
    if (cx_) cx_->wake();
  }
  boost::asio::awaitable<void> exchange(RequestId id, std::shared_ptr<Stream> s, base::Bytes req,
                                        std::shared_ptr<bool> alive) {
    auto w = co_await s->write(req);
    if (!*alive) co_return;
    // (No co_await inside ?: — g++ 12 miscompiles it.)
    base::Result<base::Bytes, StreamErrc> resp = base::err(StreamErrc::kClosed);
    bool refused = false;
    if (w) {
      s->close_write();
      resp = co_await read_response(*s, refused);
      if (!*alive) co_return;
    }
    streams_.erase(id);
    if (!resp) {
      core_.on_outbound_stream_failed(id, refused ? OutboundFailure::kUnsupportedProtocols : OutboundFailure::kIo,
                                      Clock::now());
    } else if (auto r = codec_.decode_response(*resp); !r) {
      core_.on_outbound_stream_failed(id, OutboundFailure::kIo, Clock::now());
    } else {
      responses_.emplace(id, std::move(*r));
      core_.on_response(id, std::move(*resp), Clock::now());
    }
    kick();
  }
  // Reads the response to its end. Negotiation is lazy with one protocol, so
  // a refusal shows as a protocol error on the very first read: `refused`.
  boost::asio::awaitable<base::Result<base::Bytes, StreamErrc>> read_response(Stream& s, bool& refused) {
    base::Bytes out;
    std::uint8_t buf[4096];
    for (bool first = true;; first = false) {
      auto n = co_await s.read_some(buf);
      if (!n) {
        // The lazy negotiation's refusal ("na") shows on the first read; a
        // reset or a broken negotiation is an I/O failure.
        refused = first && n.error() == StreamErrc::kProtocolRefused;
        co_return base::err(n.error());
      }
      if (*n == 0) co_return out;
      if (out.size() + *n > codec_.max_response_size()) co_return base::err(StreamErrc::kProtocol);
      out.insert(out.end(), buf, buf + *n);
    }
  }
  boost::asio::awaitable<void> read_request(RequestId id, std::shared_ptr<Stream> s, std::shared_ptr<bool> alive) {
    auto req = co_await read_to_end(*s, codec_.max_request_size());
    if (!*alive) co_return;
    std::optional<typename C::Request> decoded;
    if (req)
      if (auto r = codec_.decode_request(*req)) decoded = std::move(*r);
    if (!decoded) {
      s->reset();
      streams_.erase(id);
      core_.on_inbound_failed(id, InboundFailure::kIo, Clock::now());
    } else {
      inbound_.emplace(id, std::move(*decoded));
      core_.on_request(id, std::move(*req), Clock::now());
    }
    kick();
  }
  boost::asio::awaitable<void> write_response(RequestId id, std::shared_ptr<Stream> s, base::Bytes bytes,
                                              std::shared_ptr<bool> alive) {
    auto w = co_await s->write(bytes);
    if (!*alive) co_return;
    streams_.erase(id);
    if (w) {
      s->close_write();
      core_.on_response_written(id, Clock::now());
    } else {
      core_.on_inbound_failed(id, InboundFailure::kIo, Clock::now());
    }
    kick();
  }
  void pump() {
    while (auto o = core_.take_output()) {
      std::visit(
          [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, out::Dial>) {
              out_.push_back(swarm::to_swarm::Dial{swarm::DialOpts{x.peer, addresses_of_peer(x.peer)}});
            } else if constexpr (std::is_same_v<T, out::OpenStream>) {
              requests_[x.id] = std::move(x.request);
              out_.push_back(swarm::to_swarm::OpenStream{x.peer, x.conn, x.protocols, x.id});
            } else if constexpr (std::is_same_v<T, out::WriteResponse>) {
              auto it = streams_.find(x.id);
              if (it != streams_.end())
                boost::asio::co_spawn(cx_->executor(), while_alive(alive_, write_response(x.id, it->second, std::move(x.response), alive_)),
                                      boost::asio::detached);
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
            if constexpr (std::is_same_v<T, event::Request>) {
              auto it = inbound_.find(x.id);
              if (it == inbound_.end()) return;
              out_.push_back(swarm::to_swarm::GenerateEvent{
                  Event{typename Events<C>::Request{x.peer, x.id, std::move(it->second)}}});
              inbound_.erase(it);
            } else if constexpr (std::is_same_v<T, event::Response>) {
              auto it = responses_.find(x.id);
              if (it == responses_.end()) return;
              out_.push_back(swarm::to_swarm::GenerateEvent{
                  Event{typename Events<C>::Response{x.peer, x.id, std::move(it->second)}}});
              responses_.erase(it);
            } else {
              if constexpr (std::is_same_v<T, event::OutboundFailed>) responses_.erase(x.id);
              if constexpr (std::is_same_v<T, event::InboundFailed>) inbound_.erase(x.id);
              out_.push_back(swarm::to_swarm::GenerateEvent{Event{x}});
            }
          },
          *e);
    }
  }

  std::string name_;
  C codec_;
  Core core_;
  std::map<RequestId, base::Bytes> requests_;  // waiting for their stream
  std::map<RequestId, std::shared_ptr<Stream>> streams_;
  std::map<RequestId, typename C::Request> inbound_;
  std::map<RequestId, typename C::Response> responses_;
  std::map<PeerId, std::vector<Multiaddr>> addrs_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace p2p::reqresp
