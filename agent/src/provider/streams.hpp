#pragma once
// Open streamed serves: the frames a generation has produced and the
// consumer has not acknowledged yet, under the serve's nonce. A poll names
// how many frames the consumer already holds; it gets the frames after them
// and releases the ones before.
//
// Threading: one mutex guards the table; the generating worker takes it once
// per frame, a poll once for a sweep and the poll. Never held across a
// generation, a sleep or a send.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/src/serve/formats.hpp"
#include "base/bytes.hpp"

namespace agent::provider {

inline constexpr std::uint64_t kStreamIdleMs = 120'000;
inline constexpr std::size_t kMaxStreamsPerOwner = 128;
inline constexpr std::size_t kMaxStreams = 512;
inline constexpr std::uint64_t kMaxStreamBytes = 64ull << 20;

struct StreamState {
  std::string owner;                // the serve's reply_to
  std::deque<base::Bytes> frames;   // not yet acknowledged, in production order
  std::uint32_t base_index = 0;     // index of frames.front()
  std::uint64_t held_bytes = 0;
  std::uint64_t last_touch_ms = 0;
  bool done = false;                // a Done or Error frame was appended
};

class StreamTable {
 public:
  // Sweep, per-owner and total caps, then a fresh state (replacing any of
  // this nonce).
  void open(const serve::Nonce& nonce, std::string owner, std::uint64_t now_ms);
  // Appends to an open stream; a frame for a stream that is gone is dropped.
  void append(const serve::Nonce& nonce, base::Bytes frame, std::uint64_t now_ms);
  // Appends `frame` only when the stream is still open and not done; for a
  // job that failed after it acknowledged the open.
  void finish_if_open(const serve::Nonce& nonce, base::Bytes frame, std::uint64_t now_ms);
  // Sweep, then the poll: NotFound, Forbidden (another owner), or Chunks
  // with the frames from `index` (clamped to what is held) and the cursor.
  serve::StreamReply poll(const serve::Nonce& nonce, std::string_view sender, std::uint32_t index,
                          std::uint64_t now_ms);

  std::size_t size();
  bool contains(const serve::Nonce& nonce);

 private:
  void sweep(std::uint64_t now_ms);
  void append_locked(StreamState& s, base::Bytes frame, std::uint64_t now_ms);

  std::mutex mu_;  // guards map_
  std::map<serve::Nonce, StreamState> map_;
};

}  // namespace agent::provider
