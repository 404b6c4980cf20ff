/*
 * Turns received bytes into events and caller requests into encoded frames, doing no I/O itself.
 * Input passes from on_bytes() through header decoding to handle(), then through payload() for a
 * data body and end_of_frame() for a FIN. Frames of either origin are appended to out_ in the
 * order they are produced, and the events wait in a queue. Both directions share one map of
 * streams with their windows, so the caller must report what it reads through consume() or the
 * peer eventually runs out of credit. A fatal error queues GoAway and stops further work.
 */
#include "p2p/yamux/core.hpp"

#include <algorithm>
#include <utility>

namespace p2p::yamux {

Session::Session(Mode mode, Settings s) : mode_(mode), s_(s), next_id_(mode == Mode::kClient ? 1 : 2) {}

// g++ 12 at -O3 reports the moved-from vector inside the variant as maybe
// uninitialised (a known false positive with std::variant moves).
std::optional<Event> Session::take_event() { return events_.take(); }

void Session::frame(Type t, std::uint16_t f, std::uint32_t id, std::uint32_t len) {
  encode_header(Header{0, t, f, id, len}, out_);
}

// Only the first fatal error is reported: failed_ is set before GoAway is queued, so later calls
// add neither a frame nor an event.
void Session::fail(Errc e) {
  if (failed_) return;
  failed_ = true;
  frame(Type::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kProtocolError));
  events_.push_back(event::Failed{e});
}

// A stream leaves the map only when both directions are closed. Its iterators and references are
// dead after this call.
void Session::maybe_forget(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.local_closed && it->second.remote_closed) {
    // Subtracts the grown window, not the 256 KiB default, so granted_total_ stays the sum over
    // live streams.
    granted_total_ -= it->second.target_window;
    streams_.erase(it);
  }
}

base::Result<std::uint32_t, Errc> Session::open_stream() {
  if (failed_) return base::err(Errc::kConnectionClosed);
  if (remote_go_away_ || local_go_away_) return base::err(Errc::kGoAway);
  if (streams_.size() >= s_.max_streams) return base::err(Errc::kTooManyStreams);
  // Ids are never reused, and this check keeps the step of 2 from wrapping to low ids: 4294967293
  // is still handed out, but the following 4294967295 is refused.
  if (next_id_ > UINT32_MAX - 2) return base::err(Errc::kBadStreamId);
  std::uint32_t id = next_id_;
  next_id_ += 2;
  streams_.emplace(id, Stream{});
  granted_total_ += kDefaultWindow;
  frame(Type::kWindowUpdate, flags::kSyn, id, 0);
  return id;
}

base::Result<Session::Stream*, Errc> Session::sending_stream(std::uint32_t id) {
  if (failed_) return base::err(Errc::kConnectionClosed);
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.local_closed) return base::err(Errc::kStreamClosed);
  return &it->second;
}

// Copies the payload into out_ and may take less than offered, even 0 when the window is empty.
// With a full window and default settings, 40000 bytes become frames of 16384, 16384 and 7232.
base::Result<std::size_t, Errc> Session::send(std::uint32_t id, base::BytesView data) {
  Stream& st = *VEL_TRY(sending_stream(id));
  std::size_t n = std::min<std::size_t>(data.size(), st.send_window);
  std::size_t off = 0;
  while (off < n) {
    std::size_t chunk = std::min(n - off, s_.max_data_frame);
    frame(Type::kData, 0, id, static_cast<std::uint32_t>(chunk));
    out_.insert(out_.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                data.begin() + static_cast<std::ptrdiff_t>(off + chunk));
    off += chunk;
  }
  st.send_window -= static_cast<std::uint32_t>(n);
  return n;
}

// Makes at most one frame and leaves `header` untouched when it returns 0. The window is charged
// here, before the caller has sent the payload.
base::Result<std::size_t, Errc> Session::send_header(std::uint32_t id, std::size_t n, HeaderBytes& header) {
  Stream& st = *VEL_TRY(sending_stream(id));
  auto k = static_cast<std::uint32_t>(std::min<std::size_t>({n, st.send_window, s_.max_data_frame}));
  if (k == 0) return std::size_t{0};
  header = encode_header(Header{0, Type::kData, 0, id, k});
  st.send_window -= k;
  return std::size_t{k};
}

std::uint32_t Session::send_window(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send_window;
}

// Credit is returned in batches, once half the target window has been consumed, rather than with a
// frame per read. Growth is added to the same update. If the peer sent 131072 bytes of a 262144
// window and all were read, the target can double to 524288: delta is 131072 + 262144 = 393216,
// and recv_window goes from 131072 to 524288.
void Session::consume(std::uint32_t id, std::size_t n) {
  auto it = streams_.find(id);
  if (it == streams_.end() || failed_) return;
  Stream& st = it->second;
  st.pending_credit += static_cast<std::uint32_t>(n);
  if (st.remote_closed) return;  // the peer sends no more: no credit needed
  if (st.pending_credit < st.target_window / 2) return;
  // A stream that drains its window grows it (bounded per stream and by the
  // connection total), so one fast stream is not held to 256 KiB per round trip.
  std::uint32_t grow = 0;
  if (st.target_window < s_.max_stream_window) {
    std::uint64_t want = std::min<std::uint64_t>(st.target_window, s_.max_stream_window - st.target_window);
    // The comparison keeps the unsigned subtraction from wrapping. With no room left, consumed
    // credit is still returned but the window stops growing.
    std::uint64_t room = s_.max_connection_receive_window > granted_total_
                             ? s_.max_connection_receive_window - granted_total_ : 0;
    grow = static_cast<std::uint32_t>(std::min(want, room));
  }
  st.target_window += grow;
  granted_total_ += grow;
  std::uint32_t delta = st.pending_credit + grow;
  st.recv_window += delta;
  st.pending_credit = 0;
  frame(Type::kWindowUpdate, 0, id, delta);
}

// Closes the sending side only: data is still accepted and credit returned until the peer's FIN.
void Session::close_stream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.local_closed || failed_) return;
  it->second.local_closed = true;
  frame(Type::kWindowUpdate, flags::kFin, id, 0);
  maybe_forget(id);
}

// Forgets the stream at once, without an event. Frames already on their way from the peer then
// find no entry and are dropped in handle().
void Session::reset_stream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  granted_total_ -= it->second.target_window;
  streams_.erase(it);
  if (!failed_) frame(Type::kWindowUpdate, flags::kRst, id, 0);
}

void Session::ping(std::uint32_t opaque) {
  if (!failed_) frame(Type::kPing, flags::kSyn, 0, opaque);
}

// Refuses new streams in both directions, while existing ones carry on. Only the first code is
// sent.
void Session::go_away(GoAwayCode code) {
  if (failed_ || local_go_away_) return;
  local_go_away_ = true;
  frame(Type::kGoAway, 0, 0, static_cast<std::uint32_t>(code));
}

void Session::on_bytes(base::BytesView in) {
  while (!failed_ && !in.empty()) {
    if (body_left_ > 0) {
      auto piece = in.first(std::min<std::size_t>(in.size(), body_left_));
      in = in.subspan(piece.size());
      body_left_ -= static_cast<std::uint32_t>(piece.size());
      payload(piece);
      if (body_left_ == 0) end_of_frame();
      continue;
    }
    base::BytesView head;
    // A header that lies whole in the input is decoded in place, but only if no partial one is
    // waiting in head_.
    if (head_len_ == 0 && in.size() >= kHeaderSize) {
      head = in.first(kHeaderSize);
      in = in.subspan(kHeaderSize);
    } else {
      // Only a header cut by the end of an input is copied.
      std::size_t k = std::min(kHeaderSize - head_len_, in.size());
      std::copy_n(in.begin(), k, head_.begin() + static_cast<std::ptrdiff_t>(head_len_));
      head_len_ += k;
      in = in.subspan(k);
      // The partial header stays in head_ for the next call. After 5 bytes, for example, that call
      // copies at most 7 more.
      if (head_len_ < kHeaderSize) return;
      head_len_ = 0;
      head = head_;
    }
    auto h = decode_header(head);
    if (!h) return fail(h.error());
    handle(*h);
  }
}

void Session::handle(const Header& h) {
  // Cleared for every header, so an early return below leaves body_id_ at 0 and the payload is
  // discarded.
  body_left_ = 0;
  body_id_ = 0;
  body_fin_ = false;
  if (h.type == Type::kData) {
    // No window can ever admit more than this: refuse before reading it.
    if (h.length > s_.max_stream_window) return fail(Errc::kFrameTooLarge);
    // Set before the stream is looked up: the payload of a refused or unknown stream must still be
    // skipped, or its bytes would be read as the next header.
    body_left_ = h.length;
  }
  if (h.type == Type::kPing) {
    if (h.stream_id != 0) return fail(Errc::kBadStreamId);
    if (h.flags & flags::kSyn) frame(Type::kPing, flags::kAck, 0, h.length);
    else if (h.flags & flags::kAck) events_.push_back(event::PingAcked{h.length});
    return;
  }
  if (h.type == Type::kGoAway) {
    remote_go_away_ = true;
    events_.push_back(event::GoAwayReceived{static_cast<GoAwayCode>(h.length)});
    return;
  }
  if (h.stream_id == 0) return fail(Errc::kBadStreamId);
  std::uint32_t id = h.stream_id;
  auto it = streams_.find(id);
  if (h.flags & flags::kSyn) {
    if (it != streams_.end() || own_id(id)) return fail(Errc::kBadStreamId);
    // Refusal concerns this stream alone: the peer gets a reset and the session goes on.
    if (local_go_away_ || streams_.size() >= s_.max_streams) {
      frame(Type::kWindowUpdate, flags::kRst, id, 0);
      events_.push_back(event::StreamRefused{id});
      return;
    }
    it = streams_.emplace(id, Stream{}).first;
    granted_total_ += kDefaultWindow;
    frame(Type::kWindowUpdate, flags::kAck, id, 0);
    events_.push_back(event::StreamOpened{id});
  }
  if (it == streams_.end()) return;  // late frame for a stream already reset or finished
  Stream& st = it->second;
  if (h.flags & flags::kRst) {
    granted_total_ -= st.target_window;
    streams_.erase(it);
    events_.push_back(event::Reset{id});
    return;
  }
  if (h.type == Type::kData) {
    if (st.remote_closed && h.length > 0) return fail(Errc::kStreamClosed);
    if (h.length > st.recv_window) return fail(Errc::kWindowExceeded);
    // The whole frame is charged when its header arrives, however many pieces the payload comes
    // in.
    st.recv_window -= h.length;
    body_id_ = id;
  } else if (h.length > 0) {
    // Added in 64 bits and capped, so a large delta cannot wrap the window to a small value.
    std::uint64_t w = std::uint64_t{st.send_window} + h.length;
    st.send_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX));
    events_.push_back(event::Writable{id});
  }
  body_fin_ = (h.flags & flags::kFin) != 0;
  body_id_ = id;
  // A frame without payload ends here, since on_bytes() calls end_of_frame() only after reading a
  // body.
  if (body_left_ == 0) end_of_frame();
}

void Session::payload(base::BytesView piece) {
  // The stream may have been reset locally since the header came.
  if (body_id_ == 0 || !streams_.contains(body_id_)) return;
  events_.push_back(event::Data{body_id_, piece});
}

void Session::end_of_frame() {
  std::uint32_t id = std::exchange(body_id_, 0);
  if (!std::exchange(body_fin_, false) || id == 0) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // A repeated FIN gives no second event.
  if (!it->second.remote_closed) {
    it->second.remote_closed = true;
    events_.push_back(event::RemoteClosed{id});
  }
  maybe_forget(id);
}

}  // namespace p2p::yamux
