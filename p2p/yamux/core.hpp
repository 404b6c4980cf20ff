#pragma once
// Yamux session without I/O. Feed received bytes with on_bytes(); send what
// take_output() returns; act on take_event(). Streams are addressed by id.
// Receive credit is returned to the peer only as the application consumes
// data (consume()), so a slow reader holds the sender back instead of
// growing buffers. Received payload is never copied or buffered: Data events
// point into the bytes given to on_bytes(), and a frame whose payload spans
// several calls gives one Data event per piece. Single-threaded.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/yamux/codec.hpp"
#include "p2p/core/event_queue.hpp"

namespace p2p::yamux {

struct Settings {
  std::uint64_t max_connection_receive_window = 1ull << 30;  // sum of all streams' credit
  std::uint32_t max_stream_window = 16 * 1024 * 1024;        // one stream's credit, grown from 256 KiB
  std::size_t max_streams = 512;
  std::size_t max_data_frame = 16384;                        // payload bytes per data frame we send
  bool read_after_close = false;                             // buffered data readable after the session ends
};

enum class Mode { kClient, kServer };  // client opens odd ids, server even

namespace event {
struct StreamOpened { std::uint32_t id; };       // inbound SYN accepted
struct StreamRefused { std::uint32_t id; };      // inbound SYN over the limit, reset
// Part of the input of the on_bytes() call that produced it: take events
// before that input goes away.
struct Data { std::uint32_t id; base::BytesView bytes; };
struct Writable { std::uint32_t id; };           // send window grew
struct RemoteClosed { std::uint32_t id; };       // FIN: no more data from the peer
struct Reset { std::uint32_t id; };              // RST from the peer
struct PingAcked { std::uint32_t opaque; };
struct GoAwayReceived { GoAwayCode code; };
struct Failed { Errc error; };                   // fatal: GoAway sent, close the connection
}  // namespace event

using Event = std::variant<event::StreamOpened, event::StreamRefused, event::Data, event::Writable,
                           event::RemoteClosed, event::Reset, event::PingAcked, event::GoAwayReceived,
                           event::Failed>;

class Session {
 public:
  Session(Mode mode, Settings s = {});

  void on_bytes(base::BytesView in);
  base::Bytes take_output() { return std::move(out_); }
  // The same into `into` (cleared first), whose capacity the session reuses.
  void take_output(base::Bytes& into) {
    into.clear();
    into.swap(out_);
  }
  bool has_output() const { return !out_.empty(); }
  std::size_t output_size() const { return out_.size(); }
  std::optional<Event> take_event();

  base::Result<std::uint32_t, Errc> open_stream();
  // Frames as much of `data` as the send window allows; returns bytes taken.
  base::Result<std::size_t, Errc> send(std::uint32_t id, base::BytesView data);
  // For a caller that sends a payload from its own memory: the header of a
  // data frame of up to `n` bytes, as many as the send window and the frame
  // size allow (0: none), accounted as send() would. The caller sends the frame after all
  // output taken so far and before any taken later.
  base::Result<std::size_t, Errc> send_header(std::uint32_t id, std::size_t n, HeaderBytes& header);
  std::uint32_t send_window(std::uint32_t id) const;
  // The application took `n` bytes of this stream's data.
  void consume(std::uint32_t id, std::size_t n);
  void close_stream(std::uint32_t id);  // FIN
  void reset_stream(std::uint32_t id);  // RST, forget the stream
  void ping(std::uint32_t opaque);
  void go_away(GoAwayCode code);

  bool failed() const { return failed_; }
  bool remote_went_away() const { return remote_go_away_; }
  std::size_t stream_count() const { return streams_.size(); }
  const Settings& settings() const { return s_; }

 private:
  struct Stream {
    std::uint32_t send_window = kDefaultWindow;
    std::uint32_t recv_window = kDefaultWindow;  // credit the peer may still use
    std::uint32_t target_window = kDefaultWindow;
    std::uint32_t pending_credit = 0;           // consumed, not yet returned
    bool local_closed = false;
    bool remote_closed = false;
  };
  void fail(Errc e);
  void frame(Type t, std::uint16_t f, std::uint32_t id, std::uint32_t len);
  // The stream `id` if data may still be sent on it.
  base::Result<Stream*, Errc> sending_stream(std::uint32_t id);
  void maybe_forget(std::uint32_t id);
  bool own_id(std::uint32_t id) const { return (id % 2 == 1) == (mode_ == Mode::kClient); }
  // Acts on a frame's header; a data frame's payload follows in payload().
  void handle(const Header& h);
  // The next `piece` of the current data frame's payload.
  void payload(base::BytesView piece);
  void end_of_frame();

  Mode mode_;
  Settings s_;
  std::map<std::uint32_t, Stream> streams_;
  std::uint32_t next_id_;
  std::uint64_t granted_total_ = 0;  // sum of target windows
  base::Bytes out_;
  // A header cut by the end of an input, and the data frame being read.
  std::array<std::uint8_t, kHeaderSize> head_{};
  std::size_t head_len_ = 0;
  std::uint32_t body_left_ = 0;   // payload bytes still to come
  std::uint32_t body_id_ = 0;     // their stream; 0: dropped (stream unknown or reset)
  bool body_fin_ = false;         // the frame carries FIN, applied after its payload
  EventQueue<Event> events_;
  bool failed_ = false;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
};

}  // namespace p2p::yamux
