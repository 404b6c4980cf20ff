#pragma once
// Noise over a byte stream: the XX handshake as a coroutine and the secured
// channel that follows it. Runs on the stream's io_context thread.
#include <memory>
#include <optional>

#include "base/asio.hpp"
#include "p2p/multistream/core.hpp"
#include "p2p/noise/core.hpp"
#include "p2p/transport/channel.hpp"
#include "p2p/transport/error.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p::noise {

struct Secured {
  PeerId remote;
  std::unique_ptr<ByteChannel> channel;
  base::Bytes early_plain;  // application bytes that came with the last handshake message
};

// Runs the XX handshake on `s`. `first_in` are bytes already read that belong
// to the handshake; `prefix_out` goes out together with the first handshake
// message. With `lazy_select`, the peer's multistream reply (to a proposal
// sent in `prefix_out`) is read off ahead of its first Noise message.
// Errors: kSecurity ("noise: <reason>", "security negotiation: <reason>"),
// kPeerIdMismatch ("noise: peer id mismatch"), kIo ("noise: handshake cut
// short: <reason>").
boost::asio::awaitable<base::Result<Secured, TransportError>> handshake(
    std::shared_ptr<Stream> s, Role role, const Config& config, std::optional<PeerId> expected, base::Bytes first_in,
    base::Bytes prefix_out, multistream::Dialer* lazy_select = nullptr);

// Noise transport frames over a stream, decrypted where they were read.
// While frames arrive, the channel reads into a receive block of its own and
// read_views() hands out the plaintext in it; between frames it holds no
// block: the next read goes into a spare block shared by every channel on
// the thread, which the channel keeps only once bytes landed in it (see
// Stream::read_into), so an idle connection holds no receive buffer.
// Closing or dropping the channel resets the stream, which is the whole
// connection.
class StreamChannel : public ByteChannel, private ReadTarget {
 public:
  StreamChannel(std::shared_ptr<Stream> s, Transport t) : s_(std::move(s)), t_(std::move(t)) {}
  ~StreamChannel() override;
  boost::asio::awaitable<base::Status<base::Error>> read(base::Bytes& out) override;
  boost::asio::awaitable<base::Status<base::Error>> read_views(std::vector<base::BytesView>& out) override;
  boost::asio::awaitable<base::Status<base::Error>> write(base::BytesView plain) override;
  boost::asio::awaitable<base::Status<base::Error>> write_pieces(std::span<const base::BytesView> pieces) override;
  std::size_t max_record() const override { return kMaxPlaintext; }
  void close() override { s_->reset(); }
  // Feeds bytes read before this channel existed.
  base::Status<base::Error> feed(base::BytesView raw, base::Bytes& out);

 private:
  std::span<std::uint8_t> buffer(bool at_once) override;
  // Makes room for the rest of the frame at start_, keeping it whole.
  void make_room();

  std::shared_ptr<Stream> s_;
  Transport t_;
  base::Bytes wbuf_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t start_ = 0;  // the first frame of the block not yet decrypted
  std::size_t end_ = 0;    // bytes read into the block
};

}  // namespace p2p::noise
