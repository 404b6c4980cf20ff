#pragma once
// Open streamed serves: the frames a generation has produced and the
// consumer has not acknowledged yet, under the serve's nonce. A poll names
// how many frames the consumer already holds; it gets the frames after them
// and releases the ones before.
//
// Threading: one mutex guards the table; the generating worker takes it once
// per engine read (the frames of one read go in as one batch), a poll once
// for a sweep and the poll. Never held across a generation, a sleep or a send.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/serve/formats.hpp"
#include "base/bytes.hpp"

namespace agent::provider {

inline constexpr std::uint64_t kStreamIdleMs = 120'000;
inline constexpr std::size_t kMaxStreamsPerOwner = 128;
inline constexpr std::size_t kMaxStreams = 512;
inline constexpr std::uint64_t kMaxStreamBytes = 64ull << 20;
// A stream nobody has polled for this long is abandoned. A live consumer can
// go far longer than one poll's 30 s time-out between two polls that arrive
// (lost replies are retried inside its 120 s stall window, a reconnect takes
// its time), so only a silence longer than that window means it is gone.
inline constexpr std::uint64_t kStreamAbandonMs = kStreamIdleMs;

struct StreamState {
  std::string owner;  // the serve's reply_to
  // The frames not yet acknowledged, in production order, as one buffered
  // body (each frame after its u32 LE length) from byte `start` on; a poll
  // then answers with one copy, and a frame costs no allocation of its own.
  base::Bytes body;
  std::size_t start = 0;
  std::vector<std::size_t> offsets;  // where each frame's prefix begins in body, from `first` on
  std::size_t first = 0;
  std::uint32_t base_index = 0;      // index of the first held frame
  std::uint64_t last_touch_ms = 0;
  // When it was opened or last polled; read without the lock by the
  // generating job, which stops an answer nobody collects.
  std::atomic<std::uint64_t> last_poll_ms{0};
  bool done = false;                 // a Done or Error frame was appended
  bool delivered = false;            // a poll has handed over the Done or Error frame
  bool failed = false;               // its generation ended in an error: its room may be taken
  bool live = true;                  // still in the table (false once evicted or replaced)

  std::size_t held_frames() const { return offsets.size() - first; }
  // The sum of the held frames' lengths (prefixes not counted).
  std::uint64_t held_bytes() const { return body.size() - start - 4 * held_frames(); }
};

// The generating job's hold on its stream: appends go straight to the state
// (no lookup per frame) for as long as the table keeps it.
using StreamHandle = std::shared_ptr<StreamState>;

// Frames gathered by the generating job without the lock, appended in one go.
class FrameBatch {
 public:
  void add(base::BytesView frame);
  bool empty() const { return offsets_.empty(); }
  void clear();

 private:
  friend class StreamTable;
  base::Bytes body_;                  // each frame after its u32 LE length
  std::vector<std::size_t> offsets_;  // where each frame's prefix begins
  bool done_ = false;                 // holds a Done or Error frame
};

class StreamTable {
 public:
  // Sweep, per-owner and total caps, then a fresh state (replacing any of
  // this nonce); the handle the generation appends through. The caps make
  // room only by forgetting delivered or failed streams: when the owner's or
  // the table's room is held by answers still being generated or collected,
  // the open is refused (null) rather than losing one of them, and the
  // consumer is told the provider is overloaded, which it may retry.
  StreamHandle open(const serve::Nonce& nonce, std::string owner, std::uint64_t now_ms);
  // Appends to an open stream; a frame for a stream that is gone (evicted,
  // expired or replaced) is dropped.
  void append(const StreamHandle& stream, base::BytesView frame, std::uint64_t now_ms);
  void append(const serve::Nonce& nonce, base::BytesView frame, std::uint64_t now_ms);
  // The batch's frames in order, under one lock; the batch is emptied.
  void append(const StreamHandle& stream, FrameBatch& batch, std::uint64_t now_ms);
  // Appends `frame` only when the stream is still open and not done; for a
  // job that failed after it acknowledged the open.
  void finish_if_open(const StreamHandle& stream, base::BytesView frame, std::uint64_t now_ms);
  // A stream whose generation failed: its Error frame stays pollable, but a
  // later open may take its room.
  void mark_failed(const StreamHandle& stream);
  // Forgets a stream nobody collects (abandoned): its room is free at once.
  void close(const StreamHandle& stream);
  // Sweep, then the poll: NotFound, Forbidden (another owner), or Chunks
  // with the frames from `index` (clamped to what is held) and the cursor.
  serve::StreamReply poll(const serve::Nonce& nonce, std::string_view sender, std::uint32_t index,
                          std::uint64_t now_ms);
  // The same poll, answered as the encoded stream reply: the frames are
  // copied once, straight into the reply.
  base::Bytes poll_encoded(const serve::Nonce& nonce, std::string_view sender, std::uint32_t index,
                           std::uint64_t now_ms);

  std::size_t size();
  bool contains(const serve::Nonce& nonce);

 private:
  struct Polled;
  Polled poll_locked(const serve::Nonce& nonce, std::string_view sender, std::uint32_t index, std::uint64_t now_ms);
  void sweep(std::uint64_t now_ms);
  void touch(StreamState& s, std::uint64_t now_ms);
  void append_locked(StreamState& s, base::BytesView frame, std::uint64_t now_ms);

  using Map = std::map<serve::Nonce, StreamHandle>;
  void erase(Map::iterator it);

  std::mutex mu_;  // guards map_ and every state it holds (handles included)
  Map map_;
  // No state was touched before this: a sweep that cannot find an idle
  // state skips the walk over the table (it runs on every poll).
  std::uint64_t earliest_touch_ms_ = UINT64_MAX;
};

}  // namespace agent::provider
