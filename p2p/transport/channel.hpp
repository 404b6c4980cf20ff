#pragma once
// A secured, ordered byte channel (e.g. Noise over a TCP socket) that a
// multiplexer runs on. Single reader and single writer at a time; runs on the
// io_context thread.
#include <span>
#include <vector>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace p2p {

class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // Appends at least one plaintext byte to `out`, or fails (peer gone, decrypt error).
  virtual boost::asio::awaitable<base::Status<base::Error>> read(base::Bytes& out) = 0;
  // The same without a copy: appends views of the plaintext where the
  // channel decrypted it, after reading at least one whole record (which
  // may carry no plaintext). They stay valid until the next read() or
  // read_views() call; keep what is still needed by then.
  virtual boost::asio::awaitable<base::Status<base::Error>> read_views(std::vector<base::BytesView>& out) = 0;
  virtual boost::asio::awaitable<base::Status<base::Error>> write(base::BytesView plain) = 0;
  // Writes the pieces in order, each sealed as it lies in the caller's
  // memory (a piece of at most max_record() bytes is one record), in one
  // write to the stream below.
  virtual boost::asio::awaitable<base::Status<base::Error>> write_pieces(std::span<const base::BytesView> pieces) = 0;
  // The most plaintext one record carries.
  virtual std::size_t max_record() const = 0;
  virtual void close() = 0;
};

}  // namespace p2p
