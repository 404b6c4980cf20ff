#include "p2p/noise/driver.hpp"

namespace p2p::noise {
namespace asio = boost::asio;

namespace {
TransportError failure(Errc e) {
  return {e == Errc::kPeerIdMismatch ? TransportErrc::kPeerIdMismatch : TransportErrc::kSecurity,
          std::string("noise: ") + to_string(e)};
}

// One receive buffer per thread: a read fills it and decrypts it before the
// next suspension, so every channel on the thread can use the same one. Not
// zeroed: only the bytes a read wrote are used, and the pages no read
// reached stay out of memory instead of all of it being resident in every
// thread that ever secured a connection.
std::span<std::uint8_t> scratch() {
  constexpr std::size_t kSize = 256 * 1024;
  static thread_local const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kSize);
  return {buf.get(), kSize};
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

base::Status<base::Error> StreamChannel::feed(base::BytesView raw, base::Bytes& out) {
  auto r = t_.read(raw, out);
  if (!r) return base::err(base::Error{std::string("noise: ") + to_string(r.error())});
  return {};
}

asio::awaitable<base::Status<base::Error>> StreamChannel::read(base::Bytes& out) {
  // Let the readers of what the last call delivered run first: a fast peer
  // then cannot keep this loop from yielding.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  const std::size_t before = out.size();
  while (out.size() == before) {
    auto buf = scratch();
    auto n = co_await s_->read_some(buf);
    if (!n) co_return base::err(base::Error{s_->describe(n.error())});
    if (*n == 0) co_return base::err(base::Error{"connection closed by peer"});
    auto r = t_.read_in_place(buf.first(*n), out);
    if (!r) co_return base::err(base::Error{std::string("noise: ") + to_string(r.error())});
  }
  co_return base::Status<base::Error>{};
}

asio::awaitable<base::Status<base::Error>> StreamChannel::write(base::BytesView plain) {
  // The buffer only grows: no clearing and zero-filling per write.
  std::size_t need = Transport::sealed_size(plain.size());
  if (wbuf_.size() < need) wbuf_.resize(need);
  auto r = t_.write_to(plain, wbuf_);
  if (!r) co_return base::err(base::Error{std::string("noise: ") + to_string(r.error())});
  auto w = co_await s_->write(base::BytesView(wbuf_.data(), need));
  if (!w) co_return base::err(base::Error{s_->describe(w.error())});
  co_return base::Status<base::Error>{};
}

}  // namespace p2p::noise
