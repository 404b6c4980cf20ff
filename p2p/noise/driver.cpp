#include "p2p/noise/driver.hpp"

namespace p2p::noise {
namespace asio = boost::asio;

asio::awaitable<base::Result<Secured, base::Error>> handshake(asio::ip::tcp::socket& sock, Role role,
                                                              const Config& config, std::optional<PeerId> expected,
                                                              base::Bytes first_in, base::Bytes prefix_out,
                                                              multistream::Dialer* lazy_select) {
  Handshake hs(role, config, std::move(expected));
  base::Bytes buf(65536);
  boost::system::error_code ec;
  bool fed_first = false;
  for (;;) {
    base::Bytes out = std::move(prefix_out);
    prefix_out.clear();
    auto hs_out = hs.take_output();
    out.insert(out.end(), hs_out.begin(), hs_out.end());
    if (!out.empty()) {
      co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return base::err_text("noise: " + ec.message());
    }
    if (hs.state() == State::kFailed) co_return base::err_text(std::string("noise: ") + to_string(hs.error()));
    if (hs.state() == State::kDone) break;
    if (!fed_first && !first_in.empty()) {
      fed_first = true;
      hs.on_bytes(first_in);
      continue;
    }
    fed_first = true;
    std::size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::err_text("noise: handshake cut short: " + ec.message());
    if (lazy_select && lazy_select->state() == multistream::State::kNegotiating) {
      lazy_select->on_bytes(base::BytesView(buf).first(n));
      if (lazy_select->state() == multistream::State::kFailed)
        co_return base::err_text(std::string("security negotiation: ") + multistream::to_string(lazy_select->error()));
      if (lazy_select->state() == multistream::State::kSelected) hs.on_bytes(lazy_select->take_remaining());
      continue;
    }
    hs.on_bytes(base::BytesView(buf).first(n));
  }
  Secured s{*hs.remote_peer(), nullptr, {}};
  base::Bytes rest = hs.take_remaining();
  auto ch = std::make_unique<TcpNoiseChannel>(std::move(sock), hs.into_transport());
  if (!rest.empty()) {
    auto r = ch->feed(rest, s.early_plain);
    if (!r) co_return base::err(r.error());
  }
  s.channel = std::move(ch);
  co_return s;
}

base::Status<base::Error> TcpNoiseChannel::feed(base::BytesView raw, base::Bytes& out) {
  auto r = t_.read(raw, out);
  if (!r) return base::err(base::Error{std::string("noise: ") + to_string(r.error())});
  return {};
}

namespace {
// One receive buffer per thread, shared by every connection on it: a socket
// is read only once it is readable and the bytes are decrypted before the
// next suspension, so an idle connection holds no receive buffer.
std::span<std::uint8_t> scratch() {
  static thread_local std::vector<std::uint8_t> buf(256 * 1024);
  return buf;
}
}  // namespace

asio::awaitable<base::Status<base::Error>> TcpNoiseChannel::read(base::Bytes& out) {
  // Let the readers of what the last call delivered run first: a fast peer
  // then cannot keep this loop from yielding.
  co_await asio::post(sock_.get_executor(), asio::use_awaitable);
  std::size_t before = out.size();
  if (!sock_.non_blocking()) {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
  }
  while (out.size() == before) {
    boost::system::error_code ec;
    auto buf = scratch();
    std::size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await sock_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return base::err(base::Error{ec.message()});
      continue;
    }
    if (ec) co_return base::err(base::Error{ec == asio::error::eof ? "connection closed by peer" : ec.message()});
    auto r = t_.read_in_place(buf.first(n), out);
    if (!r) co_return base::err(base::Error{std::string("noise: ") + to_string(r.error())});
  }
  co_return base::Status<base::Error>{};
}

asio::awaitable<base::Status<base::Error>> TcpNoiseChannel::write(base::BytesView plain) {
  // The buffer only grows: no clearing and zero-filling per write.
  std::size_t need = Transport::sealed_size(plain.size());
  if (wbuf_.size() < need) wbuf_.resize(need);
  auto r = t_.write_to(plain, wbuf_);
  if (!r) co_return base::err(base::Error{std::string("noise: ") + to_string(r.error())});
  boost::system::error_code ec;
  co_await asio::async_write(sock_, asio::buffer(wbuf_.data(), need), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::err(base::Error{ec.message()});
  co_return base::Status<base::Error>{};
}

void TcpNoiseChannel::close() {
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace p2p::noise
