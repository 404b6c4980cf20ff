#include "p2p/yamux/driver.hpp"

#include <cstring>

#include "base/log.hpp"

namespace p2p::yamux {
namespace asio = boost::asio;

std::shared_ptr<YamuxConnection> YamuxConnection::start(asio::any_io_executor ex, std::unique_ptr<ByteChannel> ch,
                                                        Mode mode, Settings s,
                                                        std::optional<multistream::Dialer> preamble,
                                                        base::Bytes initial) {
  std::shared_ptr<YamuxConnection> c(new YamuxConnection(ex, std::move(ch), mode, s));
  c->preamble_ = std::move(preamble);
  // The loops own the connection from the moment they are created: the
  // caller may close and drop it before they first run.
  asio::co_spawn(ex, c->read_loop(c, std::move(initial)), asio::detached);
  asio::co_spawn(ex, c->write_loop(c), asio::detached);
  return c;
}

YamuxConnection::YamuxConnection(asio::any_io_executor ex, std::unique_ptr<ByteChannel> ch, Mode mode, Settings s)
    : ex_(ex), ch_(std::move(ch)), session_(mode, s), inbound_signal_(ex), write_signal_(ex), drained_(ex) {}

YamuxConnection::~YamuxConnection() {
  if (ch_) ch_->close();
}

std::shared_ptr<YamuxStream> YamuxConnection::make_stream(std::uint32_t id) {
  auto st = std::make_shared<YamuxStream>(shared_from_this(), id);
  streams_[id] = st;
  return st;
}

asio::awaitable<base::Result<std::shared_ptr<Stream>, StreamErrc>> YamuxConnection::open_stream() {
  if (closed_) co_return base::err(StreamErrc::kConnectionClosed);
  auto id = session_.open_stream();
  if (!id) co_return base::err(id.error() == Errc::kTooManyStreams ? StreamErrc::kRefused : StreamErrc::kConnectionClosed);
  auto st = make_stream(*id);
  flush();
  co_return std::shared_ptr<Stream>(st);
}

asio::awaitable<base::Result<std::shared_ptr<Stream>, StreamErrc>> YamuxConnection::accept_stream() {
  auto self = shared_from_this();
  while (inbound_.empty() && !closed_) co_await inbound_signal_.wait();
  if (!inbound_.empty()) {
    auto st = std::move(inbound_.front());
    inbound_.pop_front();
    co_return std::shared_ptr<Stream>(st);
  }
  co_return base::err(StreamErrc::kConnectionClosed);
}

void YamuxConnection::close() {
  if (closed_) return;
  session_.go_away(GoAwayCode::kNormal);
  shut("closed locally");
}

void YamuxConnection::shut(std::string reason) {
  if (closed_) return;
  closed_ = true;
  reason_ = std::move(reason);
  for (auto& [id, w] : streams_)
    if (auto st = w.lock()) st->signal_.notify();
  inbound_signal_.notify();
  drained_.notify();
  // The write loop sends what is queued (GoAway included), then closes the channel.
  flush();
  // Streams nobody accepted could not be read any more, and each holds the
  // connection: kept, they would keep it alive for good.
  if (!session_.settings().read_after_close) {
    std::deque<std::shared_ptr<YamuxStream>> unaccepted;
    unaccepted.swap(inbound_);
  }
}

void YamuxConnection::feed(base::BytesView plain) {
  if (preamble_) {
    preamble_->on_bytes(plain);
    if (preamble_->state() == multistream::State::kFailed) {
      shut(std::string("muxer negotiation: ") + multistream::to_string(preamble_->error()));
      return;
    }
    if (preamble_->state() != multistream::State::kSelected) return;
    preamble_rest_ = preamble_->take_remaining();
    preamble_.reset();
    session_.on_bytes(preamble_rest_);
  } else {
    session_.on_bytes(plain);
  }
  dispatch();
}

void YamuxConnection::dispatch() {
  while (auto e = session_.take_event()) {
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, event::StreamOpened>) {
            inbound_.push_back(make_stream(ev.id));
            inbound_signal_.notify();
          } else if constexpr (std::is_same_v<T, event::StreamRefused>) {
            base::logger("p2p.yamux")->info("refused inbound stream {}: {} streams open", ev.id,
                                            session_.stream_count());
          } else if constexpr (std::is_same_v<T, event::Failed>) {
            base::logger("p2p.yamux")->warn("closing connection: {}", to_string(ev.error));
            shut(to_string(ev.error));
          } else if constexpr (std::is_same_v<T, event::GoAwayReceived> || std::is_same_v<T, event::PingAcked>) {
            // GoAway stops new streams (the session refuses them); existing ones go on.
          } else {
            auto it = streams_.find(ev.id);
            std::shared_ptr<YamuxStream> st = it == streams_.end() ? nullptr : it->second.lock();
            if (!st) {
              // Nobody holds this stream any more: drop its data and tell the peer.
              if constexpr (std::is_same_v<T, event::Data>) session_.reset_stream(ev.id);
              return;
            }
            if constexpr (std::is_same_v<T, event::Data>) {
              st->chunks_.push_back({ev.bytes, {}});
              if (lent_.empty() || last_lent_ != ev.id) {
                lent_.push_back(st);
                last_lent_ = ev.id;
              }
            } else if constexpr (std::is_same_v<T, event::RemoteClosed>) {
              st->remote_closed_ = true;
            } else if constexpr (std::is_same_v<T, event::Reset>) {
              st->reset_ = true;
              streams_.erase(it);
            }
            st->signal_.notify();
          }
        },
        *e);
  }
  flush();
}

void YamuxConnection::keep_lent() {
  for (auto& w : lent_)
    if (auto st = w.lock()) st->keep_chunks();
  lent_.clear();
  // Nothing points into these any more.
  base::Bytes().swap(initial_);
  base::Bytes().swap(preamble_rest_);
}

asio::awaitable<void> YamuxConnection::read_loop(std::shared_ptr<YamuxConnection> /*keeps us alive*/, base::Bytes initial) {
  initial_ = std::move(initial);
  if (!initial_.empty()) feed(initial_);
  std::vector<base::BytesView> plain;
  while (!closed_) {
    // The readers of what the last read delivered go first, so most of it
    // is read before the channel reuses its buffer; a fast peer then cannot
    // keep this loop from yielding either.
    co_await asio::post(ex_, asio::use_awaitable);
    if (closed_) break;
    keep_lent();
    plain.clear();
    auto r = co_await ch_->read_views(plain);
    if (closed_) break;
    if (!r) {
      shut(r.error().message);
      break;
    }
    for (auto v : plain) {
      feed(v);
      if (closed_) break;
    }
  }
  // What the streams still hold stops depending on the channel's buffer.
  keep_lent();
}

asio::awaitable<void> YamuxConnection::write_loop(std::shared_ptr<YamuxConnection> /*keeps us alive*/) {
  base::Bytes out;  // swapped with the session's buffer: capacity is reused
  for (;;) {
    if (writing_) {
      co_await drained_.wait();
      continue;
    }
    session_.take_output(out);
    if (out.empty()) {
      if (closed_) break;
      co_await write_signal_.wait();
      continue;
    }
    writing_ = true;
    auto r = co_await ch_->write(out);
    writing_ = false;
    drained_.notify();
    if (!r) {
      shut(r.error().message);
      break;
    }
  }
  ch_->close();
}

asio::awaitable<base::Result<std::size_t, StreamErrc>> YamuxConnection::write_direct(std::uint32_t id,
                                                                                   base::BytesView data) {
  // Whatever the session framed before goes first, in the same write.
  session_.take_output(direct_out_);
  direct_pieces_.clear();
  direct_headers_.clear();
  if (!direct_out_.empty()) direct_pieces_.push_back(direct_out_);
  // One record per frame: no data frame spans two.
  const std::size_t frame = ch_->max_record();
  std::size_t sent = 0;
  while (sent < data.size()) {
    HeaderBytes h;
    auto n = session_.send_header(id, std::min(frame, data.size() - sent), h);
    if (!n && sent == 0 && direct_out_.empty()) co_return base::err(StreamErrc::kClosed);
    if (!n || *n == 0) break;
    direct_headers_.push_back({h, *n});
    sent += *n;
  }
  // The views go in once the headers no longer move.
  std::size_t off = 0;
  for (const auto& [h, n] : direct_headers_) {
    direct_pieces_.push_back(h);
    direct_pieces_.push_back(data.subspan(off, n));
    off += n;
  }
  if (direct_pieces_.empty()) co_return std::size_t{0};
  writing_ = true;
  auto r = co_await ch_->write_pieces(direct_pieces_);
  writing_ = false;
  drained_.notify();
  if (!r) {
    shut(r.error().message);
    co_return base::err(StreamErrc::kConnectionClosed);
  }
  co_return sent;
}

YamuxStream::YamuxStream(std::shared_ptr<YamuxConnection> c, std::uint32_t id)
    : c_(std::move(c)), id_(id), signal_(c_->ex_) {}

YamuxStream::~YamuxStream() {
  // Dropped after close_write(): let the peer read to our FIN; anything it
  // still sends is refused with a reset when it arrives.
  if (!reset_ && !local_closed_ && !c_->closed_) {
    c_->session_.reset_stream(id_);
    c_->flush();
  }
  c_->streams_.erase(id_);
}

asio::awaitable<base::Result<std::size_t, StreamErrc>> YamuxStream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    // Read-after-close off: a dead connection ends every read at once.
    if (c_->closed_ && !c_->session_.settings().read_after_close) co_return base::err(StreamErrc::kConnectionClosed);
    // What arrived before the peer's reset is still read (e.g. a multistream
    // "na" followed by the reset of the refused stream); our own reset drops it.
    if (!chunks_.empty()) {
      std::size_t n = 0;
      while (n < out.size() && !chunks_.empty()) {
        auto front = chunks_.front().bytes;
        std::size_t k = std::min(front.size() - off_, out.size() - n);
        std::memcpy(out.data() + n, front.data() + off_, k);
        n += k;
        off_ += k;
        if (off_ == front.size()) {
          chunks_.pop_front();
          off_ = 0;
        }
      }
      c_->session_.consume(id_, n);
      c_->flush();
      co_return n;
    }
    if (reset_) co_return base::err(StreamErrc::kReset);
    if (remote_closed_) co_return std::size_t{0};
    if (c_->closed_) co_return base::err(StreamErrc::kConnectionClosed);
    co_await signal_.wait();
  }
}

void YamuxStream::keep_chunks() {
  for (auto& c : chunks_) {
    if (!c.own.empty()) continue;
    c.own.assign(c.bytes.begin(), c.bytes.end());
    c.bytes = c.own;
  }
}

asio::awaitable<base::Status<StreamErrc>> YamuxStream::write(base::BytesView data) {
  while (!data.empty()) {
    if (c_->closed_) co_return base::err(StreamErrc::kConnectionClosed);
    if (reset_) co_return base::err(StreamErrc::kReset);
    if (local_closed_) co_return base::err(StreamErrc::kClosed);
    if (data.size() >= kMinDirectWrite) {
      if (c_->writing_) {
        co_await c_->drained_.wait();
        continue;
      }
      auto n = co_await c_->write_direct(id_, data.first(std::min(data.size(), kMaxDirectWrite)));
      if (!n) co_return base::err(c_->closed_ ? StreamErrc::kConnectionClosed : n.error());
      data = data.subspan(*n);
      if (*n == 0) co_await signal_.wait();  // the send window is used up
      continue;
    }
    // Queue a bounded amount ahead of the socket: buffers stay small and warm.
    if (c_->session_.output_size() >= kMaxQueuedOutput) {
      co_await c_->drained_.wait();
      continue;
    }
    auto piece = data.first(std::min(data.size(), kMaxQueuedOutput));
    auto n = c_->session_.send(id_, piece);
    if (!n) co_return base::err(StreamErrc::kClosed);
    data = data.subspan(*n);
    c_->flush();
    if (*n < piece.size()) co_await signal_.wait();  // the send window is used up
  }
  co_return base::Status<StreamErrc>{};
}

void YamuxStream::close_write() {
  if (local_closed_ || reset_) return;
  local_closed_ = true;
  c_->session_.close_stream(id_);
  c_->flush();
}

void YamuxStream::reset() {
  chunks_.clear();
  off_ = 0;
  if (reset_) return;
  reset_ = true;
  c_->session_.reset_stream(id_);
  c_->flush();
  signal_.notify();
}

}  // namespace p2p::yamux
