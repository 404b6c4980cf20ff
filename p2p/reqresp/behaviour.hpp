/*
 * Connects three parties: the core, which decides by id, the codec coroutines, which move bytes,
 * and the swarm, which dials and opens streams. Message bodies stay out of the core; they wait in
 * maps keyed by RequestId until pump matches them with an output or event of the core. Code that
 * changes the core's state then calls kick, so that the swarm polls again and pump runs. attach
 * must come before streams arrive, because the coroutines are spawned on its context.
 */
#pragma once
// Request-response as a swarm behaviour over any Codec: reqresp::Core keeps
// the state (ids, directions, stream limits, time-outs); this class runs the
// codec on the streams. Events leave as Behaviour::Event; failures carry
// their kind and the text underneath. io_context thread only.
#include <map>
#include <memory>

#include "base/log.hpp"
#include "p2p/core/event_queue.hpp"
#include "p2p/core/task_scope.hpp"
#include "p2p/reqresp/codec.hpp"
#include "p2p/reqresp/core.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/core_timer.hpp"

namespace p2p::reqresp {

// Only the message types: behaviours with codecs of their own shape share it.
template <typename C>
struct Events {
  struct Request { PeerId peer; RequestId id; typename C::Request request; };
  struct Response { PeerId peer; RequestId id; typename C::Response response; };
  using OutboundFailed = event::OutboundFailed;
  using InboundFailed = event::InboundFailed;
  using ResponseSent = event::ResponseSent;
  using Event = std::variant<Request, Response, OutboundFailed, InboundFailed, ResponseSent>;
};

// Outbound, a request waits in requests_, its stream arrives under the same id, exchange writes
// and reads, and the response waits in responses_ until pump reports it. Inbound, read_request
// fills inbound_, the user answers through send_response, and the body waits in answers_ until the
// core orders write_response.
template <Codec C>
class Behaviour : public swarm::Behaviour {
 public:
  using Event = typename Events<C>::Event;
  using EventTypes = Events<C>;

  Behaviour(std::string name, C codec, Settings s) : name_(std::move(name)), codec_(std::move(codec)), core_(std::move(s)) {}
  std::string_view name() const override { return name_; }
  void attach(swarm::Context& cx) override {
    swarm::Behaviour::attach(cx);
    timer_ = std::make_unique<boost::asio::steady_timer>(cx.executor());
    tasks_.spawn(cx.executor(), swarm::run_core_timers(*timer_, core_, cx));
  }
  std::vector<std::string> inbound_protocols() const override { return core_.inbound_protocols(); }
  bool handles_inbound(std::string_view p) const override {
    const auto& ps = core_.inbound_protocols();
    return std::find(ps.begin(), ps.end(), p) != ps.end();
  }

  RequestId send_request(const PeerId& peer, typename C::Request r) {
    // The core gets an empty body and returns the id under which the real one is parked. Its
    // outputs are drained later, in pump, so the body is in place before a stream is asked for.
    auto id = core_.send_request(peer, {}, Clock::now());
    requests_.emplace(id, std::move(r));
    kick();
    return id;
  }
  // False when the exchange is gone (timed out, closed, answered).
  bool send_response(RequestId id, typename C::Response r) {
    bool ok = core_.send_response(id, {}, Clock::now());
    // Kept only if the core took the answer; otherwise no WriteResponse would come to collect it.
    if (ok) answers_.emplace(id, std::move(r));
    kick();
    return ok;
  }
  // Addresses to try when a request dials a peer we are not connected to.
  void add_address(const PeerId& p, const Multiaddr& a) { addrs_[p].push_back(a); }

  void on_swarm_event(const swarm::FromSwarm& e) override {
    auto now = Clock::now();
    if (auto* est = std::get_if<swarm::from_swarm::ConnectionEstablished>(&e)) {
      core_.on_connection_established(est->conn.peer, est->conn.id, now);
      // Remembered so that a later request can dial the peer again after this connection has
      // closed.
      addrs_[est->conn.peer].push_back(est->conn.remote_addr);
    } else if (auto* cl = std::get_if<swarm::from_swarm::ConnectionClosed>(&e)) {
      core_.on_connection_closed(cl->conn.peer, cl->conn.id, now);
    } else if (auto* df = std::get_if<swarm::from_swarm::DialFailure>(&e)) {
      // A failed dial without a peer id cannot be matched to waiting requests.
      if (df->peer) core_.on_dial_failure(*df->peer, now, df->error.message);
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
    // Registered so that pump can reset the stream if the core gives up on the exchange while the
    // coroutine is still reading.
    streams_[*id] = s;
    tasks_.spawn(cx_->executor(), read_request(*id, std::move(s)));
    kick();
  }
  void on_outbound_stream(std::uint64_t token, const swarm::ConnectionInfo&, const std::string&,
                          std::shared_ptr<Stream> s) override {
    // The token is the RequestId that pump put into OpenStream. If the request failed in the
    // meantime its body is gone, and the late stream is reset.
    auto it = requests_.find(token);
    if (it == requests_.end()) return s->reset();
    streams_[token] = s;
    auto request = std::move(it->second);
    requests_.erase(it);
    tasks_.spawn(cx_->executor(), exchange(token, std::move(s), std::move(request)));
  }
  void on_outbound_stream_failed(std::uint64_t token, const PeerId&, const swarm::Error& error) override {
    requests_.erase(token);
    // A refused protocol is told apart from the other errors, which are all reported as a closed
    // connection.
    bool unsupported = error.kind == swarm::Errc::kProtocolRefused;
    core_.on_outbound_stream_failed(token, unsupported ? OutboundFailure::kUnsupportedProtocols
                                                       : OutboundFailure::kConnectionClosed, Clock::now(), error.message);
    kick();
  }
  std::vector<Multiaddr> addresses_of_peer(const PeerId& p) override {
    auto it = addrs_.find(p);
    return it == addrs_.end() ? std::vector<Multiaddr>{} : it->second;
  }
  std::optional<swarm::ToSwarm> poll() override {
    // Drains the core into out_ first, then hands out one item per call; the rest wait for the
    // next polls.
    pump();
    return out_.take();
  }
  Core& core() { return core_; }

 private:
  // Cancelling ends a pending wait early, since the core's next deadline may have changed. Both
  // pointers are tested because requests can be sent before attach.
  void kick() {
    if (timer_) timer_->cancel();
    if (cx_) cx_->wake();
  }
  boost::asio::awaitable<void> exchange(RequestId id, std::shared_ptr<Stream> s, typename C::Request request) {
    auto w = co_await codec_.write_request(*s, std::move(request));
    // (No co_await inside ?: — g++ 12 miscompiles it.)
    base::Result<typename C::Response, CodecError> resp = base::err(w ? CodecError{} : w.error());
    // resp starts out as an error: the write's own if that failed, otherwise a placeholder which
    // the read replaces.
    if (w) {
      // Marks the end of the request. A peer whose codec reads to the end of the stream, as
      // BytesCodec does, would otherwise wait while we wait for its response.
      s->close_write();
      resp = co_await codec_.read_response(*s);
    }
    // Removed before the outcome reaches the core, so pump finds no stream left to reset for this
    // id.
    streams_.erase(id);
    if (!resp) {
      // Negotiation is lazy with one protocol: a refusal shows on the first read.
      const auto& e = resp.error();
      bool refused = e.stream == StreamErrc::kProtocolRefused;
      if (!refused) s->reset();
      core_.on_outbound_stream_failed(id, refused ? OutboundFailure::kUnsupportedProtocols : OutboundFailure::kIo,
                                      Clock::now(), e.message);
    } else {
      // Parked before the core is told, because pump drops a Response event that has no body.
      responses_.emplace(id, std::move(*resp));
      core_.on_response(id, {}, Clock::now());
    }
    kick();
  }
  boost::asio::awaitable<void> read_request(RequestId id, std::shared_ptr<Stream> s) {
    auto req = co_await codec_.read_request(*s);
    if (!req) {
      s->reset();
      streams_.erase(id);
      core_.on_inbound_failed(id, InboundFailure::kIo, Clock::now(), req.error().message);
    } else {
      // On success the stream stays in streams_, where pump picks it up for write_response.
      inbound_.emplace(id, std::move(*req));
      core_.on_request(id, {}, Clock::now());
    }
    kick();
  }
  // Takes stream and response by value, so the coroutine owns them; pump erases the answers_ entry
  // right after spawning it.
  boost::asio::awaitable<void> write_response(RequestId id, std::shared_ptr<Stream> s, typename C::Response response) {
    auto w = co_await codec_.write_response(*s, std::move(response));
    streams_.erase(id);
    if (w) {
      s->close_write();
      core_.on_response_written(id, Clock::now());
    } else {
      core_.on_inbound_failed(id, InboundFailure::kIo, Clock::now(), w.error().message);
    }
    kick();
  }
  // Runs until the core has neither outputs nor events left. Outputs become swarm commands,
  // coroutines or resets; events are joined with their parked bodies.
  void pump() {
    while (auto o = core_.take_output()) {
      std::visit(
          [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, out::Dial>) {
              out_.push_back(swarm::to_swarm::Dial{swarm::DialOpts{x.peer, addresses_of_peer(x.peer)}});
            } else if constexpr (std::is_same_v<T, out::OpenStream>) {
              out_.push_back(swarm::to_swarm::OpenStream{x.peer, x.conn, x.protocols, x.id});
            } else if constexpr (std::is_same_v<T, out::WriteResponse>) {
              auto it = streams_.find(x.id);
              auto answer = answers_.find(x.id);
              if (it != streams_.end() && answer != answers_.end())
                tasks_.spawn(cx_->executor(), write_response(x.id, it->second, std::move(answer->second)));
              // Erased even when the stream has gone and nothing is written, so no answer is left
              // behind.
              if (answer != answers_.end()) answers_.erase(answer);
            } else {
              // For the remaining outputs the stream is to go. The reset reaches a coroutine that
              // still holds it, and that coroutine's own erase then finds nothing.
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
              // Leaves just the visitor, so the loop carries on with the next event.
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
              // A failure ends the exchange, so bodies still parked for it are dropped. With the
              // requests_ entry gone, a stream that opens late is reset in on_outbound_stream.
              if constexpr (std::is_same_v<T, event::OutboundFailed>) {
                responses_.erase(x.id);
                requests_.erase(x.id);
              }
              // The same for the inbound side: a request not yet reported and an answer not yet
              // written.
              if constexpr (std::is_same_v<T, event::InboundFailed>) {
                inbound_.erase(x.id);
                answers_.erase(x.id);
              }
              out_.push_back(swarm::to_swarm::GenerateEvent{Event{x}});
            }
          },
          *e);
    }
  }

  std::string name_;
  C codec_;
  Core core_;
  std::map<RequestId, typename C::Request> requests_;  // waiting for their stream
  // Shared by both directions, so the core's ids must not collide between inbound and outbound
  // exchanges.
  std::map<RequestId, std::shared_ptr<Stream>> streams_;
  std::map<RequestId, typename C::Request> inbound_;     // read, not yet reported
  std::map<RequestId, typename C::Response> answers_;    // to write once the core says so
  std::map<RequestId, typename C::Response> responses_;  // read, not yet reported
  std::map<PeerId, std::vector<Multiaddr>> addrs_;
  // Null until attach.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  // Declared last and so destroyed first, while the maps, the codec and the core that the
  // coroutines use still exist.
  TaskScope tasks_;  // the member coroutines: none resumes after the destructor
};

}  // namespace p2p::reqresp
