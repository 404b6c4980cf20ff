/*
 * Moves bytes between a Stream and the negotiation state machines, and returns a stream together
 * with the chosen protocol's name. The loops read a chunk, feed it in, write any replies and stop
 * once the state is decided. Surplus bytes read past the last message become the returned stream's
 * prefix. A lone lazy proposal skips the loop, and LazyStream finishes the check when it is read.
 */
#include "p2p/multistream/driver.hpp"

#include "p2p/transport/prefixed_stream.hpp"

namespace p2p::multistream {
namespace asio = boost::asio;
namespace {

// A lazily negotiated stream: the confirmation is read on the first read,
// then the bytes that followed it are served.
class LazyStream : public PrefixedStream {
 public:
  LazyStream(std::shared_ptr<Stream> inner, Dialer pending)
      : PrefixedStream(std::move(inner), {}), pending_(std::move(pending)) {}

  asio::awaitable<base::Result<std::size_t, StreamErrc>> read_some(std::span<std::uint8_t> buf) override {
    // One chunk may hold only the header or part of a message, so keep reading until the dialer
    // has decided. A transport error returns with pending_ still set.
    while (pending_) {
      std::uint8_t tmp[512];
      auto n = co_await inner().read_some(tmp);
      if (!n) co_return base::err(n.error());
      if (*n == 0) pending_->on_eof();
      else pending_->on_bytes(base::BytesView(tmp, *n));
      if (pending_->state() == State::kFailed) {
        inner().reset();
        // A refusal is told apart from a broken negotiation or a reset.
        failure_ = pending_->error() == Errc::kProtocolRefused ? StreamErrc::kProtocolRefused : StreamErrc::kProtocol;
        pending_.reset();
        break;
      }
      if (pending_->state() == State::kSelected) {
        set_prefix(pending_->take_remaining());
        pending_.reset();
      }
    }
    // Sticky: once the negotiation has failed, later reads and writes report the same error
    // without touching the inner stream.
    if (failure_) co_return base::err(*failure_);
    co_return co_await PrefixedStream::read_some(buf);
  }
  asio::awaitable<base::Status<StreamErrc>> write(base::BytesView data) override {
    if (failure_) co_return base::err(*failure_);
    co_return co_await PrefixedStream::write(data);
  }

 private:
  std::optional<Dialer> pending_;
  std::optional<StreamErrc> failure_;
};

}  // namespace

asio::awaitable<base::Result<Negotiated, Errc>> negotiate_outbound(std::shared_ptr<Stream> s,
                                                                   std::vector<std::string> protocols,
                                                                   Settings settings) {
  Dialer d(protocols, settings);
  base::Bytes first = d.start();
  // An empty protocol list fails here, before anything is written.
  if (d.state() == State::kFailed) co_return base::err(d.error());
  if (auto w = co_await s->write(first); !w) co_return base::err(Errc::kClosed);
  if (d.may_send_early()) {
    // The Dialer holds its own copy of the list, so protocols[0] is still intact.
    std::string p = protocols[0];
    co_return Negotiated{p, std::make_shared<LazyStream>(s, std::move(d))};
  }
  std::uint8_t tmp[512];
  while (d.state() == State::kNegotiating) {
    auto n = co_await s->read_some(tmp);
    if (!n) co_return base::err(Errc::kClosed);
    if (*n == 0) d.on_eof();
    else d.on_bytes(base::BytesView(tmp, *n));
    // Only an "na" with another protocol left produces output here: the next proposal.
    auto out = d.take_output();
    if (!out.empty())
      if (auto w = co_await s->write(out); !w) co_return base::err(Errc::kClosed);
  }
  if (d.state() == State::kFailed) {
    s->reset();
    co_return base::err(d.error());
  }
  std::string p = d.selected();
  co_return Negotiated{p, prefixed(s, d.take_remaining())};
}

asio::awaitable<base::Result<Negotiated, Errc>> negotiate_inbound(std::shared_ptr<Stream> s,
                                                                  std::function<bool(const std::string&)> supported,
                                                                  Settings settings) {
  Listener l(std::move(supported), settings);
  std::uint8_t tmp[512];
  while (l.state() == State::kNegotiating) {
    auto n = co_await s->read_some(tmp);
    // A read error counts as an end of stream, so after an earlier "na" it is reported as
    // kProtocolRefused.
    if (!n || *n == 0) l.on_eof();
    else l.on_bytes(base::BytesView(tmp, *n));
    // Flush before looking at the state: the confirmation, or the final "na", is queued by the
    // same call that ends the loop.
    auto out = l.take_output();
    if (!out.empty())
      if (auto w = co_await s->write(out); !w) co_return base::err(Errc::kClosed);
  }
  if (l.state() == State::kFailed) {
    s->reset();
    co_return base::err(l.error());
  }
  std::string p = l.selected();
  co_return Negotiated{p, prefixed(s, l.take_remaining())};
}

}  // namespace p2p::multistream
