#pragma once
// The request-response machine without I/O, over opaque request and
// response bytes (the codec lives in the behaviour). One stream carries one
// exchange: the requester writes the request and closes its side, the
// responder writes the response and closes.
//
// Per protocol the direction is chosen: an outbound-only protocol is never
// offered inbound, so a peer's attempt to open one fails negotiation.
// At most `max_concurrent_streams` exchanges (both directions) run per
// connection; further outbound requests wait for a slot (failing with the
// peer's last connection), further inbound streams are refused. `request_timeout` bounds each exchange, from the
// request being issued (or the stream being accepted) to the response.
// Single-threaded; the clock is passed in.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "p2p/core/event_queue.hpp"
#include "base/bytes.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::reqresp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using RequestId = std::uint64_t;
using ConnectionId = std::uint64_t;

enum class ProtocolSupport { kInbound, kOutbound, kFull };

struct Settings {
  std::vector<std::pair<std::string, ProtocolSupport>> protocols;
  std::chrono::milliseconds request_timeout{10'000};
  std::size_t max_concurrent_streams = 100;
};

enum class OutboundFailure { kDialFailure, kTimeout, kConnectionClosed, kUnsupportedProtocols, kIo };
enum class InboundFailure { kTimeout, kConnectionClosed, kStreamLimit, kResponseOmission, kIo };
const char* to_string(OutboundFailure f);
const char* to_string(InboundFailure f);

namespace out {
struct Dial { PeerId peer; };
// Open a stream on `conn` negotiating `protocols`, then write `request`,
// close, read the response; report through on_outbound_* calls.
struct OpenStream { RequestId id; PeerId peer; ConnectionId conn; std::vector<std::string> protocols; base::Bytes request; };
struct WriteResponse { RequestId id; base::Bytes response; };
struct ResetStream { RequestId id; };
}  // namespace out
using Output = std::variant<out::Dial, out::OpenStream, out::WriteResponse, out::ResetStream>;

namespace event {
struct Request { PeerId peer; ConnectionId conn; RequestId id; std::string protocol; base::Bytes request; };
struct Response { PeerId peer; RequestId id; base::Bytes response; };
// `message`: what went wrong underneath (the dial's, stream's or codec's
// text), else the kind's text.
struct OutboundFailed { PeerId peer; RequestId id; OutboundFailure error; std::string message; };
struct InboundFailed { PeerId peer; RequestId id; InboundFailure error; std::string message; };
struct ResponseSent { PeerId peer; RequestId id; };
}  // namespace event
using Event = std::variant<event::Request, event::Response, event::OutboundFailed, event::InboundFailed,
                           event::ResponseSent>;

class Core {
 public:
  explicit Core(Settings s);
  const Settings& settings() const { return s_; }
  const std::vector<std::string>& inbound_protocols() const { return inbound_protocols_; }
  const std::vector<std::string>& outbound_protocols() const { return outbound_protocols_; }

  void on_connection_established(const PeerId& peer, ConnectionId conn, TimePoint now);
  void on_connection_closed(const PeerId& peer, ConnectionId conn, TimePoint now);
  void on_dial_failure(const PeerId& peer, TimePoint now, std::string why = {});

  RequestId send_request(const PeerId& peer, base::Bytes request, TimePoint now);
  // `detail`: the underlying text the failure event carries.
  void on_outbound_stream_failed(RequestId id, OutboundFailure why, TimePoint now, std::string detail = {});
  void on_response(RequestId id, base::Bytes response, TimePoint now);

  // An inbound stream negotiated on `protocol`; nullopt when refused (the
  // caller resets the stream).
  std::optional<RequestId> on_inbound_stream(const PeerId& peer, ConnectionId conn, const std::string& protocol,
                                             TimePoint now);
  void on_request(RequestId id, base::Bytes request, TimePoint now);
  void on_inbound_failed(RequestId id, InboundFailure why, TimePoint now, std::string detail = {});
  // False when the exchange is gone (timed out, failed, already answered).
  bool send_response(RequestId id, base::Bytes response, TimePoint now);
  void on_response_written(RequestId id, TimePoint now);

  void on_timer(TimePoint now);
  std::optional<TimePoint> next_deadline() const;
  std::optional<Output> take_output();
  std::optional<Event> take_event();
  std::size_t streams_on(ConnectionId conn) const;

 private:
  struct Outbound {
    PeerId peer;
    base::Bytes request;
    std::optional<ConnectionId> conn;  // set once a stream slot is taken
    TimePoint deadline;
    bool dialing = false;
  };
  struct Inbound {
    PeerId peer;
    ConnectionId conn;
    std::string protocol;
    TimePoint deadline;
    bool answered = false;
    bool got_request = false;
  };
  // True when the request got a stream slot.
  bool try_start(RequestId id, Outbound& o, TimePoint now);
  // Starts the peer's waiting requests, oldest first, while slots are free.
  void start_waiting(const PeerId& peer, TimePoint now, std::size_t at_most = SIZE_MAX);
  void set_deadline(RequestId id, TimePoint& field, TimePoint t);
  void release(ConnectionId conn);
  void fail_outbound(RequestId id, OutboundFailure why, std::string detail = {});
  void fail_inbound(RequestId id, InboundFailure why, std::string detail = {});

  Settings s_;
  std::vector<std::string> inbound_protocols_, outbound_protocols_;
  RequestId next_id_ = 1;
  std::map<PeerId, std::vector<ConnectionId>> conns_;
  std::map<ConnectionId, std::size_t> streams_;
  std::map<RequestId, Outbound> outbound_;
  std::map<RequestId, Inbound> inbound_;
  // Every exchange's deadline, earliest first, and the outbound requests
  // that wait for a stream slot, per peer oldest first: no operation scans
  // all exchanges, so thousands in flight cost no more per event than ten.
  std::set<std::pair<TimePoint, RequestId>> deadlines_;
  std::map<PeerId, std::deque<RequestId>> waiting_;
  EventQueue<Output> outputs_;
  EventQueue<Event> events_;
};

}  // namespace p2p::reqresp
