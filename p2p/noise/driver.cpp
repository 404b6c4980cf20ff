#include "p2p/noise/driver.hpp"

#include <cstring>

namespace p2p::noise {
namespace asio = boost::asio;

namespace {
TransportError failure(Errc e) {
  return {e == Errc::kPeerIdMismatch ? TransportErrc::kPeerIdMismatch : TransportErrc::kSecurity,
          std::string("noise: ") + to_string(e)};
}

// Four whole full-size frames: a run of them that starts at the front of a
// block ends exactly at its end, so no frame has to be moved to the front.
constexpr std::size_t kBlockSize = 4 * (2 + kMaxFrame);

// The receive blocks of one thread: the spare that channels holding no block
// read into, and a few returned ones for reuse.
class BlockPool {
 public:
  using Block = std::unique_ptr<std::uint8_t[]>;
  std::uint8_t* spare() {
    if (!spare_) spare_ = take();
    return spare_.get();
  }
  Block claim_spare() { return std::move(spare_); }
  Block take() {
    if (free_.empty()) return Block(new std::uint8_t[kBlockSize]);
    Block b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(Block b) {
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 2;
  Block spare_;
  std::vector<Block> free_;
};

BlockPool& pool() {
  static thread_local BlockPool p;
  return p;
}
}  // namespace

asio::awaitable<base::Result<Secured, TransportError>> handshake(std::shared_ptr<Stream> s, Role role,
                                                                 const Config& config, std::optional<PeerId> expected,
                                                                 base::Bytes first_in, base::Bytes prefix_out,
                                                                 multistream::Dialer* lazy_select) {
  Handshake hs(role, config, std::move(expected));
  base::Bytes buf(65536);
  bool fed_first = false;
  for (;;) {
    base::Bytes out = std::move(prefix_out);
    prefix_out.clear();
    auto hs_out = hs.take_output();
    out.insert(out.end(), hs_out.begin(), hs_out.end());
    if (!out.empty())
      if (auto w = co_await s->write(out); !w)
        co_return transport_err(TransportErrc::kIo, "noise: " + s->describe(w.error()));
    if (hs.state() == State::kFailed) co_return base::err(failure(hs.error()));
    if (hs.state() == State::kDone) break;
    if (!fed_first && !first_in.empty()) {
      fed_first = true;
      hs.on_bytes(first_in);
      continue;
    }
    fed_first = true;
    auto n = co_await s->read_some(buf);
    if (!n) co_return transport_err(TransportErrc::kIo, "noise: handshake cut short: " + s->describe(n.error()));
    if (*n == 0) co_return transport_err(TransportErrc::kIo, "noise: handshake cut short: connection closed by peer");
    if (lazy_select && lazy_select->state() == multistream::State::kNegotiating) {
      lazy_select->on_bytes(base::BytesView(buf).first(*n));
      if (lazy_select->state() == multistream::State::kFailed)
        co_return transport_err(TransportErrc::kSecurity, std::string("security negotiation: ") +
                                                               multistream::to_string(lazy_select->error()));
      if (lazy_select->state() == multistream::State::kSelected) hs.on_bytes(lazy_select->take_remaining());
      continue;
    }
    hs.on_bytes(base::BytesView(buf).first(*n));
  }
  Secured out{*hs.remote_peer(), nullptr, {}};
  base::Bytes rest = hs.take_remaining();
  auto ch = std::make_unique<StreamChannel>(std::move(s), hs.into_transport());
  if (!rest.empty())
    if (auto r = ch->feed(rest, out.early_plain); !r) co_return transport_err(TransportErrc::kSecurity, r.error().message);
  out.channel = std::move(ch);
  co_return out;
}

StreamChannel::~StreamChannel() { s_->reset(); }

base::Status<base::Error> StreamChannel::feed(base::BytesView raw, base::Bytes& out) {
  auto r = t_.read(raw, out);
  if (!r) return base::err(base::Error{std::string("noise: ") + to_string(r.error())});
  return {};
}

std::span<std::uint8_t> StreamChannel::buffer(bool at_once) {
  if (block_) return {block_.get() + end_, kBlockSize - end_};
  // Nothing is kept before the bytes arrive: they go to the thread's spare,
  // which read_views() takes over once they did.
  if (at_once) return {pool().spare(), kBlockSize};
  // This stream may wait with the buffer: it has to be our own.
  block_ = pool().take();
  start_ = end_ = 0;
  return {block_.get(), kBlockSize};
}

void StreamChannel::make_room() {
  if (start_ == end_) {
    start_ = end_ = 0;
    return;
  }
  std::size_t need = Transport::frame_size(base::BytesView(block_.get() + start_, end_ - start_));
  if (need == 0) need = 2 + kMaxFrame;
  if (start_ + need <= kBlockSize) return;
  std::memmove(block_.get(), block_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

asio::awaitable<base::Status<base::Error>> StreamChannel::read_views(std::vector<base::BytesView>& out) {
  // The views handed out last time are given up: the block may be reused.
  if (block_ && start_ == end_) {
    pool().give(std::move(block_));
    start_ = end_ = 0;
  } else if (block_) {
    make_room();
  }
  // A frame begun in the bytes that came with the handshake.
  if (auto partial = t_.take_partial(); !partial.empty()) {
    if (!block_) {
      block_ = pool().take();
      start_ = end_ = 0;
    }
    std::memcpy(block_.get() + end_, partial.data(), partial.size());
    end_ += partial.size();
  }
  const std::size_t before = out.size();
  for (;;) {
    auto n = co_await s_->read_into(*this);
    if (!n) co_return base::err(base::Error{s_->describe(n.error())});
    if (*n == 0) co_return base::err(base::Error{"connection closed by peer"});
    // The bytes went to the spare when we held no block: it is ours now.
    // Nothing ran on this thread since they were put there.
    if (!block_) {
      block_ = pool().claim_spare();
      start_ = end_ = 0;
    }
    end_ += *n;
    auto used = t_.open_frames({block_.get() + start_, end_ - start_}, out);
    if (!used) co_return base::err(base::Error{std::string("noise: ") + to_string(used.error())});
    start_ += *used;
    // Whole frames without plaintext count too: the caller yields between calls.
    if (out.size() > before || *used > 0) co_return base::Status<base::Error>{};
    make_room();
  }
}

asio::awaitable<base::Status<base::Error>> StreamChannel::read(base::Bytes& out) {
  const std::size_t before = out.size();
  std::vector<base::BytesView> views;
  while (out.size() == before) {
    views.clear();
    auto r = co_await read_views(views);
    if (!r) co_return r;
    for (auto v : views) out.insert(out.end(), v.begin(), v.end());
  }
  co_return base::Status<base::Error>{};
}

asio::awaitable<base::Status<base::Error>> StreamChannel::write(base::BytesView plain) {
  co_return co_await write_pieces(std::span<const base::BytesView>(&plain, 1));
}

asio::awaitable<base::Status<base::Error>> StreamChannel::write_pieces(std::span<const base::BytesView> pieces) {
  std::size_t need = 0;
  for (auto p : pieces)
    if (!p.empty()) need += Transport::sealed_size(p.size());
  // The buffer only grows: no clearing and zero-filling per write.
  if (wbuf_.size() < need) wbuf_.resize(need);
  std::size_t at = 0;
  for (auto p : pieces) {
    if (p.empty()) continue;
    std::size_t n = Transport::sealed_size(p.size());
    auto r = t_.write_to(p, std::span(wbuf_).subspan(at, n));
    if (!r) co_return base::err(base::Error{std::string("noise: ") + to_string(r.error())});
    at += n;
  }
  if (need == 0) co_return base::Status<base::Error>{};
  auto w = co_await s_->write(base::BytesView(wbuf_.data(), need));
  if (!w) co_return base::err(base::Error{s_->describe(w.error())});
  co_return base::Status<base::Error>{};
}

}  // namespace p2p::noise
