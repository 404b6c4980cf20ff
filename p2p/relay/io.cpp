/*
 * Reads and writes whole frames on a stream. read_frame() tries to cut a frame from the caller's
 * buffer first and goes to the stream only while the frame is incomplete, so one buffer must be
 * kept across calls on the same stream.
 */
#include "p2p/relay/io.hpp"

#include "p2p/relay/framing.hpp"

namespace p2p::relay {
namespace asio = boost::asio;

std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

const char* to_string(ReadErrc e) {
  switch (e) {
    case ReadErrc::kTooLarge: return "message too large";
    case ReadErrc::kMalformed: return "malformed length prefix";
    case ReadErrc::kStream: return "stream ended before a whole message";
  }
  return "unknown error";
}

asio::awaitable<base::Result<base::Bytes, ReadErrc>> read_frame(Stream& s, base::Bytes& buf, std::size_t max_size) {
  std::uint8_t tmp[4096];
  for (;;) {
    auto f = unframe(buf, max_size);
    switch (f.status) {
      case FrameStatus::kComplete: {
        // The body is copied out first because f.message is a view into buf, and the erase below
        // moves the bytes under it. With 9 bytes buffered and a 1-byte prefix announcing 5,
        // consumed is 6 and 3 bytes stay.
        base::Bytes msg(f.message.begin(), f.message.end());
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(f.consumed));
        co_return msg;
      }
      case FrameStatus::kTooLarge: co_return base::err(ReadErrc::kTooLarge);
      case FrameStatus::kMalformed: co_return base::err(ReadErrc::kMalformed);
      case FrameStatus::kIncomplete: break;
    }
    auto n = co_await s.read_some(tmp);
    // A read of 0 bytes is the end of the stream.
    if (!n || *n == 0) co_return base::err(ReadErrc::kStream);
    buf.insert(buf.end(), tmp, tmp + *n);
  }
}

asio::awaitable<base::Status<base::Error>> write_frame(Stream& s, base::BytesView message) {
  auto w = co_await s.write(frame(message));
  if (!w) co_return base::err_text(to_string(w.error()));
  co_return base::Status<base::Error>{};
}

}  // namespace p2p::relay
