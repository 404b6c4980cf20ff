#pragma once
// A Yamux session running over a ByteChannel: the MuxedConnection the swarm
// sees for TCP (and relayed) connections. One read loop feeds the session,
// one write loop sends its output; streams wait on signals. Everything runs on
// the io_context thread that created it.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/multistream/core.hpp"
#include "p2p/transport/channel.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/stream.hpp"
#include "p2p/yamux/core.hpp"

namespace p2p::yamux {

// Stream writes wait while this much output is queued ahead of the socket.
inline constexpr std::size_t kMaxQueuedOutput = 256 * 1024;
// A stream write of at least this much is not queued: its data frames are
// sealed from the writer's memory by the writer itself, up to
// kMaxDirectWrite per channel write.
inline constexpr std::size_t kMinDirectWrite = 16 * 1024;
inline constexpr std::size_t kMaxDirectWrite = 256 * 1024;

class YamuxStream;

class YamuxConnection : public MuxedConnection, public std::enable_shared_from_this<YamuxConnection> {
 public:
  // `preamble`: a lazy multistream dialer whose confirmation arrives ahead of
  // the first Yamux frame. `initial` are plaintext bytes already received.
  static std::shared_ptr<YamuxConnection> start(boost::asio::any_io_executor ex, std::unique_ptr<ByteChannel> ch,
                                                Mode mode, Settings s, std::optional<multistream::Dialer> preamble,
                                                base::Bytes initial);
  ~YamuxConnection() override;

  boost::asio::awaitable<base::Result<std::shared_ptr<Stream>, StreamErrc>> open_stream() override;
  boost::asio::awaitable<base::Result<std::shared_ptr<Stream>, StreamErrc>> accept_stream() override;
  void close() override;
  bool is_closed() const override { return closed_; }
  std::size_t stream_count() const override { return session_.stream_count(); }
  std::string close_reason() const override { return reason_; }
  void ping(std::uint32_t opaque) { session_.ping(opaque); flush(); }

 private:
  friend class YamuxStream;
  YamuxConnection(boost::asio::any_io_executor ex, std::unique_ptr<ByteChannel> ch, Mode mode, Settings s);
  boost::asio::awaitable<void> read_loop(std::shared_ptr<YamuxConnection> self, base::Bytes initial);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<YamuxConnection> self);
  void feed(base::BytesView plain);
  void dispatch();
  // Streams copy out what they still hold of the channel's buffer.
  void keep_lent();
  void shut(std::string reason);
  void flush() { write_signal_.notify(); }
  // Sends data frames of stream `id` straight from `data`, behind the
  // queued output: the bytes the send window allowed (0: none).
  boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> write_direct(std::uint32_t id, base::BytesView data);
  std::shared_ptr<YamuxStream> make_stream(std::uint32_t id);

  boost::asio::any_io_executor ex_;
  std::unique_ptr<ByteChannel> ch_;
  Session session_;
  std::optional<multistream::Dialer> preamble_;
  // Input the connection owns that Data views may point into, until
  // keep_lent(): the bytes received before it started, and what followed the
  // preamble in its read.
  base::Bytes initial_, preamble_rest_;
  // Streams given data that lies in the channel's buffer since the last read,
  // held here and not looked up by id: a stream the peer reset has left
  // streams_ but may still have that data to read.
  std::vector<std::weak_ptr<YamuxStream>> lent_;
  std::uint32_t last_lent_ = 0;  // id of lent_.back()
  std::map<std::uint32_t, std::weak_ptr<YamuxStream>> streams_;
  std::deque<std::shared_ptr<YamuxStream>> inbound_;
  Signal inbound_signal_, write_signal_;
  Signal drained_;  // a channel write finished
  bool closed_ = false;
  bool write_done_ = false;
  bool writing_ = false;  // a channel write is under way (one at a time)
  std::vector<std::pair<HeaderBytes, std::size_t>> direct_headers_;  // with their payload sizes
  std::vector<base::BytesView> direct_pieces_;
  base::Bytes direct_out_;
  std::string reason_;
};

class YamuxStream : public Stream {
 public:
  YamuxStream(std::shared_ptr<YamuxConnection> c, std::uint32_t id);
  ~YamuxStream() override;
  boost::asio::awaitable<base::Result<std::size_t, StreamErrc>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::Status<StreamErrc>> write(base::BytesView data) override;
  void close_write() override;
  void reset() override;

 private:
  friend class YamuxConnection;
  std::shared_ptr<YamuxConnection> c_;
  std::uint32_t id_;
  // Received, not yet read: where the channel decrypted it, or `own` once
  // the channel needed its buffer back.
  struct Chunk {
    base::BytesView bytes;
    base::Bytes own;
  };
  void keep_chunks();
  std::deque<Chunk> chunks_;
  std::size_t off_ = 0;  // read offset in chunks_.front()
  bool remote_closed_ = false;
  bool local_closed_ = false;
  bool reset_ = false;
  Signal signal_;
};

}  // namespace p2p::yamux
