#include "p2p/relay/io.hpp"

#include "p2p/multistream/driver.hpp"
#include "p2p/noise/codec.hpp"
#include "p2p/relay/framing.hpp"
#include "p2p/transport/channel.hpp"
#include "p2p/yamux/codec.hpp"
#include "p2p/yamux/driver.hpp"

namespace p2p::relay {
namespace asio = boost::asio;

std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

const char* to_string(ReadErrc e) {
  switch (e) {
    case ReadErrc::kTooLarge: return "message too large";
    case ReadErrc::kMalformed: return "malformed length prefix";
    case ReadErrc::kStream: return "stream ended before a whole message";
  }
  return "unknown error";
}

asio::awaitable<base::Result<base::Bytes, ReadErrc>> read_frame(Stream& s, base::Bytes& buf, std::size_t max_size) {
  std::uint8_t tmp[4096];
  for (;;) {
    auto f = unframe(buf, max_size);
    switch (f.status) {
      case FrameStatus::kComplete: {
        base::Bytes msg(f.message.begin(), f.message.end());
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(f.consumed));
        co_return msg;
      }
      case FrameStatus::kTooLarge: co_return base::err(ReadErrc::kTooLarge);
      case FrameStatus::kMalformed: co_return base::err(ReadErrc::kMalformed);
      case FrameStatus::kIncomplete: break;
    }
    auto n = co_await s.read_some(tmp);
    if (!n || *n == 0) co_return base::err(ReadErrc::kStream);
    buf.insert(buf.end(), tmp, tmp + *n);
  }
}

asio::awaitable<base::Status<base::Error>> write_frame(Stream& s, base::BytesView message) {
  auto w = co_await s.write(frame(message));
  if (!w) co_return base::err_text(to_string(w.error()));
  co_return base::Status<base::Error>{};
}

namespace {

class PrefixedStream : public Stream {
 public:
  PrefixedStream(std::shared_ptr<Stream> inner, base::Bytes prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  asio::awaitable<base::Result<std::size_t, StreamErrc>> read_some(std::span<std::uint8_t> buf) override {
    if (off_ < prefix_.size()) {
      std::size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::copy_n(prefix_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
      off_ += n;
      co_return n;
    }
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<base::Status<StreamErrc>> write(base::BytesView d) override { return inner_->write(d); }
  void close_write() override { inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::shared_ptr<Stream> inner_;
  base::Bytes prefix_;
  std::size_t off_ = 0;
};

// Noise transport frames over a relayed stream.
class StreamNoiseChannel : public ByteChannel {
 public:
  StreamNoiseChannel(std::shared_ptr<Stream> s, noise::Transport t) : s_(std::move(s)), t_(std::move(t)) {}
  ~StreamNoiseChannel() override { s_->reset(); }

  base::Status<base::Error> feed(base::BytesView raw, base::Bytes& out) {
    auto r = t_.read(raw, out);
    if (!r) return base::err(base::Error{std::string("noise: ") + noise::to_string(r.error())});
    return {};
  }
  asio::awaitable<base::Status<base::Error>> read(base::Bytes& out) override {
    const std::size_t before = out.size();
    while (out.size() == before) {
      auto n = co_await s_->read_some(rbuf_);
      if (!n) co_return base::err(base::Error{to_string(n.error())});
      if (*n == 0) co_return base::err(base::Error{"connection closed by peer"});
      auto r = feed(base::BytesView(rbuf_).first(*n), out);
      if (!r) co_return r;
    }
    co_return base::Status<base::Error>{};
  }
  asio::awaitable<base::Status<base::Error>> write(base::BytesView plain) override {
    wbuf_.clear();
    auto r = t_.write(plain, wbuf_);
    if (!r) co_return base::err(base::Error{std::string("noise: ") + noise::to_string(r.error())});
    auto w = co_await s_->write(wbuf_);
    if (!w) co_return base::err(base::Error{to_string(w.error())});
    co_return base::Status<base::Error>{};
  }
  // The relayed stream is the whole connection: dropping it ends it at both ends.
  void close() override { s_->reset(); }

 private:
  std::shared_ptr<Stream> s_;
  noise::Transport t_;
  base::Bytes rbuf_ = base::Bytes(65536 + 2);
  base::Bytes wbuf_;
};

struct SecuredStream {
  PeerId remote;
  std::unique_ptr<ByteChannel> channel;
  base::Bytes early_plain;
};

asio::awaitable<base::Result<SecuredStream, base::Error>> noise_handshake(std::shared_ptr<Stream> s, noise::Role role,
                                                                          const noise::Config& config,
                                                                          std::optional<PeerId> expected) {
  noise::Handshake hs(role, config, std::move(expected));
  base::Bytes buf(65536);
  for (;;) {
    auto out = hs.take_output();
    if (!out.empty())
      if (auto w = co_await s->write(out); !w) co_return base::err_text(std::string("noise: ") + to_string(w.error()));
    if (hs.state() == noise::State::kFailed)
      co_return base::err_text(std::string("noise: ") + noise::to_string(hs.error()));
    if (hs.state() == noise::State::kDone) break;
    auto n = co_await s->read_some(buf);
    if (!n) co_return base::err_text(std::string("noise: handshake cut short: ") + to_string(n.error()));
    if (*n == 0) co_return base::err_text("noise: handshake cut short: stream closed");
    hs.on_bytes(base::BytesView(buf).first(*n));
  }
  SecuredStream out{*hs.remote_peer(), nullptr, {}};
  base::Bytes rest = hs.take_remaining();
  auto ch = std::make_unique<StreamNoiseChannel>(s, hs.into_transport());
  if (!rest.empty())
    if (auto r = ch->feed(rest, out.early_plain); !r) co_return base::err(r.error());
  out.channel = std::move(ch);
  co_return out;
}

}  // namespace

std::shared_ptr<Stream> prefixed(std::shared_ptr<Stream> s, base::Bytes prefix) {
  if (prefix.empty()) return s;
  return std::make_shared<PrefixedStream>(std::move(s), std::move(prefix));
}

asio::awaitable<base::Result<std::pair<PeerId, std::shared_ptr<MuxedConnection>>, base::Error>> upgrade_stream(
    asio::any_io_executor ex, std::shared_ptr<Stream> raw, bool outbound, const noise::Config& noise,
    std::optional<PeerId> expected, const UpgradeSettings& st) {
  using Out = std::pair<PeerId, std::shared_ptr<MuxedConnection>>;
  auto timer = reset_after(ex, raw, st.timeout);
  std::shared_ptr<Stream> sec;
  if (outbound) {
    std::vector<std::string> protos{std::string(noise::kProtocolId)};
    auto n = co_await multistream::negotiate_outbound(raw, protos, st.multistream);
    if (!n) co_return base::err_text(std::string("security negotiation: ") + multistream::to_string(n.error()));
    sec = n->stream;
  } else {
    auto n = co_await multistream::negotiate_inbound(
        raw, [](const std::string& p) { return p == noise::kProtocolId; }, st.multistream);
    if (!n) co_return base::err_text(std::string("security negotiation: ") + multistream::to_string(n.error()));
    sec = n->stream;
  }
  auto secured = co_await noise_handshake(sec, outbound ? noise::Role::kInitiator : noise::Role::kResponder, noise,
                                          std::move(expected));
  if (!secured) co_return base::err(secured.error());
  ByteChannel* ch = secured->channel.get();
  if (outbound) {
    multistream::Dialer mux({std::string(yamux::kProtocolId)}, st.multistream);
    if (auto w = co_await ch->write(mux.start()); !w)
      co_return base::err_text("muxer negotiation: " + w.error().message);
    timer->cancel();
    auto conn = yamux::YamuxConnection::start(ex, std::move(secured->channel), yamux::Mode::kClient, st.yamux,
                                              std::move(mux), std::move(secured->early_plain));
    co_return Out{secured->remote, conn};
  }
  multistream::Listener mux([](const std::string& p) { return p == yamux::kProtocolId; }, st.multistream);
  base::Bytes plain = std::move(secured->early_plain);
  for (;;) {
    if (!plain.empty()) mux.on_bytes(plain);
    plain.clear();
    auto out = mux.take_output();
    if (!out.empty())
      if (auto w = co_await ch->write(out); !w) co_return base::err_text("muxer negotiation: " + w.error().message);
    if (mux.state() != multistream::State::kNegotiating) break;
    if (auto r = co_await ch->read(plain); !r) co_return base::err_text("muxer negotiation: " + r.error().message);
  }
  if (mux.state() == multistream::State::kFailed)
    co_return base::err_text(std::string("muxer negotiation: ") + multistream::to_string(mux.error()));
  timer->cancel();
  auto conn = yamux::YamuxConnection::start(ex, std::move(secured->channel), yamux::Mode::kServer, st.yamux,
                                            std::nullopt, mux.take_remaining());
  co_return Out{secured->remote, conn};
}

}  // namespace p2p::relay
