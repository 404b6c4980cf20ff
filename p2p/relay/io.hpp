#pragma once
// Stream-level helpers of the relay (and DCUtR) drivers: one length-prefixed
// message read off a stream without losing the bytes behind it, and the
// upgrade of a relayed stream into a connection (multistream-select, Noise,
// multistream-select, Yamux), the same steps TCP runs on a socket.
// io_context thread only.
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/asio.hpp"
#include "p2p/multistream/core.hpp"
#include "p2p/noise/core.hpp"
#include "p2p/transport/stream.hpp"
#include "p2p/transport/transport.hpp"
#include "p2p/yamux/core.hpp"

namespace p2p::relay {

// Wall-clock seconds since 1970 (0 before it): reservation expiry times on
// the wire are in these.
std::uint64_t unix_seconds();

enum class ReadErrc {
  kTooLarge,   // the length prefix announces more than the limit
  kMalformed,  // the length prefix is not a valid uvarint
  kStream,     // the stream failed or ended before a whole message
};
const char* to_string(ReadErrc e);

// Reads one frame (relay/framing.hpp) of at most `max_size` bytes. Bytes read
// past it stay in `buf` for the next call or for prefixed().
boost::asio::awaitable<base::Result<base::Bytes, ReadErrc>> read_frame(Stream& s, base::Bytes& buf,
                                                                       std::size_t max_size);
boost::asio::awaitable<base::Status<base::Error>> write_frame(Stream& s, base::BytesView message);

// `s` with `prefix` served before anything read from it.
std::shared_ptr<Stream> prefixed(std::shared_ptr<Stream> s, base::Bytes prefix);

struct UpgradeSettings {
  std::chrono::milliseconds timeout{10000};  // security + muxer negotiation, whole
  multistream::Settings multistream;
  yamux::Settings yamux;
};

// The secured, multiplexed connection over a relayed stream. Outbound: we
// dialled (Noise initiator, Yamux client), `expected` must be proven.
// Errors read "<step>: <reason>".
boost::asio::awaitable<base::Result<std::pair<PeerId, std::shared_ptr<MuxedConnection>>, base::Error>>
upgrade_stream(boost::asio::any_io_executor ex, std::shared_ptr<Stream> raw, bool outbound,
               const noise::Config& noise, std::optional<PeerId> expected, const UpgradeSettings& s);

}  // namespace p2p::relay
