/*
 * Turns connection, stream and timer notifications into two queues: commands for the I/O side,
 * drained by take_output(), and results for the application, drained by take_event(). An exchange
 * lives in outbound_ or inbound_ from its start until a response, a finished write or a failure
 * erases it, and its id stays in deadlines_ for that whole time. An outbound request either holds
 * a slot counted in streams_ or waits in its peer's queue in waiting_. A report about an id that
 * has left the maps is ignored, so late stream callbacks change nothing.
 */
#include "p2p/reqresp/core.hpp"

#include <algorithm>

namespace p2p::reqresp {

// The failure event carries this text when no detail was given; the final return covers values
// outside the enumerators.
const char* to_string(OutboundFailure f) {
  switch (f) {
    case OutboundFailure::kDialFailure: return "dial failed";
    case OutboundFailure::kTimeout: return "request timed out";
    case OutboundFailure::kConnectionClosed: return "connection closed before the response";
    case OutboundFailure::kUnsupportedProtocols: return "protocol not supported by the peer";
    case OutboundFailure::kIo: return "outbound stream broke";
  }
  return "outbound failure";
}

const char* to_string(InboundFailure f) {
  switch (f) {
    case InboundFailure::kTimeout: return "exchange timed out";
    case InboundFailure::kConnectionClosed: return "connection closed before the response was sent";
    case InboundFailure::kStreamLimit: return "too many concurrent streams";
    case InboundFailure::kResponseOmission: return "no response given";
    case InboundFailure::kIo: return "inbound stream broke";
  }
  return "inbound failure";
}

Core::Core(Settings s) : s_(std::move(s)) {
  for (const auto& [p, d] : s_.protocols) {
    // kFull passes both tests and lands in both lists, each of which keeps the settings' order.
    if (d != ProtocolSupport::kOutbound) inbound_protocols_.push_back(p);
    if (d != ProtocolSupport::kInbound) outbound_protocols_.push_back(p);
  }
}

void Core::set_deadline(RequestId id, TimePoint& field, TimePoint t) {
  // The set is keyed by time and id, so the old pair must go while `field` still holds the old
  // time. With a 10 s timeout, a request issued at 0 s and started at 4 s moves from {10 s, id} to
  // {14 s, id}.
  deadlines_.erase({field, id});
  field = t;
  deadlines_.insert({t, id});
}

std::size_t Core::streams_on(ConnectionId conn) const {
  auto it = streams_.find(conn);
  return it == streams_.end() ? 0 : it->second;
}

void Core::on_connection_established(const PeerId& peer, ConnectionId conn, TimePoint now) {
  conns_[peer].push_back(conn);
  streams_.emplace(conn, 0);
  // Runs after the connection is recorded, because try_start() looks the peer up in conns_.
  start_waiting(peer, now);
}

void Core::on_connection_closed(const PeerId& peer, ConnectionId conn, TimePoint) {
  auto& list = conns_[peer];
  list.erase(std::remove(list.begin(), list.end(), conn), list.end());
  const bool last = list.empty();
  if (last) conns_.erase(peer);
  // With the counter gone, the release() calls made by the failures below find nothing and do
  // nothing.
  streams_.erase(conn);
  // Ids are collected first because the fail functions erase from the maps being walked.
  std::vector<RequestId> out_gone, in_gone;
  for (auto& [id, o] : outbound_)
    if (o.conn == conn) out_gone.push_back(id);
  for (auto& [id, i] : inbound_)
    if (i.conn == conn) in_gone.push_back(id);
  for (auto id : out_gone) fail_outbound(id, OutboundFailure::kConnectionClosed);
  for (auto id : in_gone) fail_inbound(id, InboundFailure::kConnectionClosed);
  // Requests waiting for a slot on the peer's connections have none left to wait on.
  if (auto w = waiting_.find(peer); last && w != waiting_.end()) {
    // A copy, since fail_outbound() takes each id out of this same queue and erases the queue once
    // it is empty.
    const std::deque<RequestId> gone = w->second;
    for (auto id : gone) fail_outbound(id, OutboundFailure::kConnectionClosed);
  }
}

void Core::on_dial_failure(const PeerId& peer, TimePoint, std::string why) {
  if (conns_.count(peer)) return;  // another connection still serves it
  auto w = waiting_.find(peer);
  if (w == waiting_.end()) return;
  const std::deque<RequestId> gone = w->second;
  for (auto id : gone) fail_outbound(id, OutboundFailure::kDialFailure, why);
}

bool Core::try_start(RequestId id, Outbound& o, TimePoint now) {
  auto it = conns_.find(o.peer);
  if (it == conns_.end()) {
    // The flag limits a request to one Dial, however often it is tried without a connection.
    if (!o.dialing) {
      o.dialing = true;
      outputs_.push_back(out::Dial{o.peer});
    }
    return false;
  }
  for (auto c : it->second) {
    // Connections are tried in the order they were established. With a limit of 2 and counts of 2
    // and 1, the second is taken and its count becomes 2.
    if (streams_[c] >= s_.max_concurrent_streams) continue;
    ++streams_[c];
    o.conn = c;
    set_deadline(id, o.deadline, now + s_.request_timeout);  // the exchange on its stream gets the full time
    outputs_.push_back(out::OpenStream{id, o.peer, c, outbound_protocols_, o.request});
    return true;
  }
  // Every connection is at its limit: wait for a slot.
  return false;
}

void Core::start_waiting(const PeerId& peer, TimePoint now, std::size_t at_most) {
  auto w = waiting_.find(peer);
  if (w == waiting_.end()) return;
  auto& q = w->second;
  for (std::size_t started = 0; !q.empty() && started < at_most; ++started) {
    auto it = outbound_.find(q.front());
    // All in this queue want the same peer, so once the oldest finds no slot the younger ones
    // would not either; stopping here also keeps the order.
    if (it == outbound_.end() || !try_start(it->first, it->second, now)) break;
    q.pop_front();
  }
  if (q.empty()) waiting_.erase(w);
}

RequestId Core::send_request(const PeerId& peer, base::Bytes request, TimePoint now) {
  RequestId id = next_id_++;
  // The caller still gets an id, and the failure arrives as an event under it; nothing is stored,
  // so no deadline runs.
  if (outbound_protocols_.empty()) {
    events_.push_back(event::OutboundFailed{peer, id, OutboundFailure::kUnsupportedProtocols,
                                            to_string(OutboundFailure::kUnsupportedProtocols)});
    return id;
  }
  const TimePoint deadline = now + s_.request_timeout;
  auto [it, ok] = outbound_.emplace(id, Outbound{peer, std::move(request), std::nullopt, deadline});
  deadlines_.insert({deadline, id});
  if (!try_start(id, it->second, now)) waiting_[peer].push_back(id);
  return id;
}

void Core::release(ConnectionId conn) {
  auto it = streams_.find(conn);
  // The zero check keeps the unsigned count from wrapping.
  if (it == streams_.end() || it->second == 0) return;
  --it->second;
}

void Core::fail_outbound(RequestId id, OutboundFailure why, std::string detail) {
  auto it = outbound_.find(id);
  if (it == outbound_.end()) return;
  deadlines_.erase({it->second.deadline, id});
  // A request with a connection gives back its slot; one without can only be in the waiting queue
  // and must leave it, or a dead id would block the queue's front.
  if (it->second.conn) {
    release(*it->second.conn);
  } else if (auto w = waiting_.find(it->second.peer); w != waiting_.end()) {
    std::erase(w->second, id);
    if (w->second.empty()) waiting_.erase(w);
  }
  if (detail.empty()) detail = to_string(why);
  events_.push_back(event::OutboundFailed{it->second.peer, id, why, std::move(detail)});
  outbound_.erase(it);
}

void Core::fail_inbound(RequestId id, InboundFailure why, std::string detail) {
  auto it = inbound_.find(id);
  if (it == inbound_.end()) return;
  deadlines_.erase({it->second.deadline, id});
  release(it->second.conn);
  if (detail.empty()) detail = to_string(why);
  events_.push_back(event::InboundFailed{it->second.peer, id, why, std::move(detail)});
  inbound_.erase(it);
}

void Core::on_outbound_stream_failed(RequestId id, OutboundFailure why, TimePoint now, std::string detail) {
  auto it = outbound_.find(id);
  if (it == outbound_.end()) return;
  // Copied out because fail_outbound() erases the entry.
  const PeerId peer = it->second.peer;
  const std::optional<ConnectionId> conn = it->second.conn;
  fail_outbound(id, why, std::move(detail));
  // A slot came free on a connection the peer still has: a waiting request takes it.
  if (auto c = conns_.find(peer); conn && c != conns_.end() && std::find(c->second.begin(), c->second.end(), *conn) != c->second.end()) {
    start_waiting(peer, now, 1);
  }
}

void Core::on_response(RequestId id, base::Bytes response, TimePoint now) {
  auto it = outbound_.find(id);
  if (it == outbound_.end()) return;  // timed out already
  PeerId peer = it->second.peer;
  if (it->second.conn) release(*it->second.conn);
  deadlines_.erase({it->second.deadline, id});
  outbound_.erase(it);
  events_.push_back(event::Response{peer, id, std::move(response)});
  // One slot came free, so at most one waiting request starts.
  start_waiting(peer, now, 1);
}

std::optional<RequestId> Core::on_inbound_stream(const PeerId& peer, ConnectionId conn, const std::string& protocol,
                                                 TimePoint now) {
  const auto& in = inbound_protocols_;
  if (std::find(in.begin(), in.end(), protocol) == in.end()) return std::nullopt;
  auto& n = streams_[conn];
  if (n >= s_.max_concurrent_streams) {
    // A refused stream uses up an id too, so its failure event has one of its own.
    RequestId id = next_id_++;
    events_.push_back(event::InboundFailed{peer, id, InboundFailure::kStreamLimit, to_string(InboundFailure::kStreamLimit)});
    return std::nullopt;
  }
  ++n;
  // Both directions draw from one counter, which lets deadlines_ hold bare ids and on_timer() tell
  // them apart by looking in outbound_.
  RequestId id = next_id_++;
  inbound_.emplace(id, Inbound{peer, conn, protocol, now + s_.request_timeout});
  deadlines_.insert({now + s_.request_timeout, id});
  return id;
}

void Core::on_request(RequestId id, base::Bytes request, TimePoint) {
  auto it = inbound_.find(id);
  if (it == inbound_.end() || it->second.got_request) return;
  it->second.got_request = true;
  events_.push_back(event::Request{it->second.peer, it->second.conn, id, it->second.protocol, std::move(request)});
}

void Core::on_inbound_failed(RequestId id, InboundFailure why, TimePoint, std::string detail) {
  fail_inbound(id, why, std::move(detail));
}

bool Core::send_response(RequestId id, base::Bytes response, TimePoint now) {
  auto it = inbound_.find(id);
  // A response needs a delivered request and is refused at the exact deadline, matching the
  // inclusive test in on_timer().
  if (it == inbound_.end() || it->second.answered || !it->second.got_request || it->second.deadline <= now)
    return false;
  // The entry stays until on_response_written(), so the write still holds its slot and can still
  // time out.
  it->second.answered = true;
  outputs_.push_back(out::WriteResponse{id, std::move(response)});
  return true;
}

void Core::on_response_written(RequestId id, TimePoint) {
  auto it = inbound_.find(id);
  if (it == inbound_.end()) return;
  release(it->second.conn);
  deadlines_.erase({it->second.deadline, id});
  events_.push_back(event::ResponseSent{it->second.peer, id});
  inbound_.erase(it);
}

void Core::on_timer(TimePoint now) {
  // Late ids are gathered before any is failed, since failing one erases its pair from the set
  // under iteration.
  std::vector<RequestId> out_late, in_late;
  for (auto d = deadlines_.begin(); d != deadlines_.end() && d->first <= now; ++d) {
    (outbound_.count(d->second) ? out_late : in_late).push_back(d->second);
  }
  // Reported by id, outbound first, whatever their deadlines' order.
  std::sort(out_late.begin(), out_late.end());
  std::sort(in_late.begin(), in_late.end());
  for (auto id : out_late) {
    // A request still waiting for a slot has no stream to reset.
    if (outbound_[id].conn) outputs_.push_back(out::ResetStream{id});
    fail_outbound(id, OutboundFailure::kTimeout);
  }
  for (auto id : in_late) {
    outputs_.push_back(out::ResetStream{id});
    fail_inbound(id, InboundFailure::kTimeout);
  }
  // Freed slots go to waiting requests.
  std::vector<PeerId> peers;
  for (const auto& [peer, q] : waiting_)
    if (conns_.count(peer)) peers.push_back(peer);
  // Walks a copied list because start_waiting() may erase the peer's entry from waiting_.
  for (const auto& peer : peers) start_waiting(peer, now);
}

std::optional<TimePoint> Core::next_deadline() const {
  if (deadlines_.empty()) return std::nullopt;
  // The set is sorted by time, so its first pair is the earliest deadline.
  return deadlines_.begin()->first;
}

std::optional<Output> Core::take_output() { return outputs_.take(); }

std::optional<Event> Core::take_event() { return events_.take(); }

}  // namespace p2p::reqresp
