#pragma once
// ping ("/ipfs/ping/1.0.0"): the dialer sends 32 random bytes, the listener
// echoes them; the round trip is the time until the same 32 bytes return.
// One stream carries successive pings. Coroutines on any Stream.
#include <chrono>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "p2p/transport/stream.hpp"

namespace p2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPayloadSize = 32;

enum class Errc { kTimeout, kMismatch, kStream };
const char* to_string(Errc e);

// One ping on an open stream; the stream is reset on time-out.
boost::asio::awaitable<base::Result<std::chrono::microseconds, Errc>> ping_once(
    std::shared_ptr<Stream> s, std::chrono::milliseconds timeout);
// Echoes 32-byte payloads until the peer closes.
boost::asio::awaitable<void> serve(std::shared_ptr<Stream> s);

}  // namespace p2p::ping
