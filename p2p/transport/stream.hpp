#pragma once
// What every transport hands to the swarm: a multiplexed connection to one
// proven peer, and its streams. TCP gives Noise+Yamux; relay and QUIC plug in
// behind the same interfaces. All calls run on the node's io_context thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {

enum class StreamErrc {
  kReset,             // the peer (or we) reset the stream
  kClosed,            // write after close
  kConnectionClosed,  // the connection is gone
  kRefused,           // the peer refused the stream (limits)
  kTimeout,
  kProtocol,          // negotiation or framing failure
  kProtocolRefused,   // the peer answered "na" to every protocol offered
};
const char* to_string(StreamErrc e);

// Where Stream::read_into() puts what it reads, asked for at the last moment.
class ReadTarget {
 public:
  // The buffer for the next bytes. With `at_once`, it is filled (or left
  // alone) before anything else runs on the thread, so it may be one lent
  // to other readers too; without, the stream may wait with it first.
  virtual std::span<std::uint8_t> buffer(bool at_once) = 0;

 protected:
  ~ReadTarget() = default;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into `buf`; 0 means the peer closed its side.
  // `buf` is written only in the step that completes the read, never before
  // a suspension.
  virtual boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> read_some(std::span<std::uint8_t> buf) = 0;
  // read_some() into `target.buffer()`: a reader that keeps what it read in
  // its buffer needs a buffer of its own only once bytes came, not while it
  // waits. This default asks without `at_once` and waits in read_some().
  virtual boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> read_into(ReadTarget& target) {
    return read_some(target.buffer(false));
  }
  // Writes all of `data`, waiting for flow-control credit as needed.
  virtual boost::asio::awaitable<base::Status<StreamErrc>> write(base::BytesView data) = 0;
  // Ends our sending side; reading goes on.
  virtual void close_write() = 0;
  // Drops the stream both ways.
  virtual void reset() = 0;
  // The display text of an error this stream returned: the kind's text, or
  // what lies underneath (a socket names the system's error).
  virtual std::string describe(StreamErrc e) const { return to_string(e); }
};

class MuxedConnection {
 public:
  virtual ~MuxedConnection() = default;
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<Stream>, StreamErrc>> open_stream() = 0;
  // The next stream the peer opened; kConnectionClosed once the connection ended.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<Stream>, StreamErrc>> accept_stream() = 0;
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  virtual std::size_t stream_count() const = 0;
  // Why the connection ended, once it has.
  virtual std::string close_reason() const = 0;
};

// Helpers on any stream.
boost::asio::awaitable<base::Status<StreamErrc>> read_exact(Stream& s, std::span<std::uint8_t> buf);
// Resets `s` after `d` unless the returned timer is cancelled first: bounds
// how long a peer can keep one exchange waiting.
std::shared_ptr<boost::asio::steady_timer> reset_after(boost::asio::any_io_executor ex, std::shared_ptr<Stream> s,
                                                       std::chrono::steady_clock::duration d);
// Reads until the peer closes, refusing more than `limit` bytes.
boost::asio::awaitable<base::Result<base::Bytes, StreamErrc>> read_to_end(Stream& s, std::size_t limit);

}  // namespace p2p
