#pragma once
// A connected TCP socket as a Stream, so the connection upgrade runs on it
// like on any other byte stream. Reads try the socket first and wait for
// readability only when it has nothing: a busy connection costs one system
// call per read; writes likewise go straight to the socket and wait only
// while its send buffer is full. Errors keep the system's text for describe().
// io_context thread only.
#include "base/asio.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p::tcp {

class SocketStream : public Stream {
 public:
  explicit SocketStream(boost::asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> read_some(std::span<std::uint8_t> buf) override;
  // Asks for the buffer only right before each read system call.
  boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> read_into(ReadTarget& target) override;
  boost::asio::awaitable<base::Status<StreamErrc>> write(base::BytesView data) override;
  void close_write() override;
  // Shuts the socket both ways and closes it.
  void reset() override;
  std::string describe(StreamErrc e) const override;

 private:
  StreamErrc failed(const boost::system::error_code& ec);
  void make_non_blocking();
  boost::asio::ip::tcp::socket sock_;
  boost::system::error_code last_;  // the system error behind the last failure
};

}  // namespace p2p::tcp
