#include "p2p/transport/tcp/socket_stream.hpp"

namespace p2p::tcp {
namespace asio = boost::asio;

StreamErrc SocketStream::failed(const boost::system::error_code& ec) {
  last_ = ec;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return StreamErrc::kClosed;
  if (ec == asio::error::connection_reset) return StreamErrc::kReset;
  return StreamErrc::kConnectionClosed;
}

void SocketStream::make_non_blocking() {
  if (!sock_.non_blocking()) {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
  }
}

asio::awaitable<base::Result<std::size_t, StreamErrc>> SocketStream::read_some(std::span<std::uint8_t> buf) {
  struct Fixed final : ReadTarget {
    std::span<std::uint8_t> buf;
    std::span<std::uint8_t> buffer(bool) override { return buf; }
  } target;
  target.buf = buf;
  co_return co_await read_into(target);
}

asio::awaitable<base::Result<std::size_t, StreamErrc>> SocketStream::read_into(ReadTarget& target) {
  make_non_blocking();
  for (;;) {
    // A fresh buffer each try: the one from before the wait may be lent to
    // another reader by now.
    boost::system::error_code ec;
    auto buf = target.buffer(true);
    std::size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return base::err(failed(ec));
    co_await sock_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::err(failed(ec));
  }
}

asio::awaitable<base::Status<StreamErrc>> SocketStream::write(base::BytesView data) {
  // Not async_write: it hands the kernel 64 KiB per call and passes through
  // the scheduler between calls. One send takes the whole buffer when the
  // socket has room for it.
  make_non_blocking();
  while (!data.empty()) {
    boost::system::error_code ec;
    std::size_t n = sock_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (!ec) {
      data = data.subspan(n);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return base::err(failed(ec));
    co_await sock_.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::err(failed(ec));
  }
  co_return base::Status<StreamErrc>{};
}

void SocketStream::close_write() {
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void SocketStream::reset() {
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

std::string SocketStream::describe(StreamErrc e) const {
  if (last_) return last_.message();
  return to_string(e);
}

}  // namespace p2p::tcp
