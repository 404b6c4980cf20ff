/*
 * Buffers the frames of each running answer until its consumer acknowledges them by polling with a
 * higher index. A generating job opens a stream, appends through the handle and may finish, fail
 * or close it, while polls find the same state by nonce, release the acknowledged prefix and
 * return the rest. The table and its states share one mutex, and the live flag tells a job's
 * handle that the table has dropped its state. Room is reclaimed by an idle sweep on open and
 * poll, and by evicting delivered or failed streams on open.
 */
#include "agent/src/provider/streams.hpp"

#include <algorithm>
#include <optional>

namespace agent::provider {
namespace {

// Stops at 0 when the clock went back: now 5 and then 8 gives 0, where a plain unsigned
// subtraction would wrap to a huge age and expire the stream.
std::uint64_t idle(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The least recently touched state among those `pick` accepts.
template <typename Map, typename Pick>
typename Map::iterator least_recent(Map& map, Pick pick) {
  // The strict comparison keeps the first of equally old states in map order; end() means that
  // `pick` accepted none.
  auto best = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!pick(*it->second)) continue;
    if (best == map.end() || it->second->last_touch_ms < best->second->last_touch_ms) best = it;
  }
  return best;
}

// A state whose room a new open may take: nobody waits for more of it.
bool spare(const StreamState& s) { return s.delivered || s.failed; }

}  // namespace

// Only the table's reference goes away here: a job still holding the handle keeps the state's
// memory, and the cleared flag is how it learns to stop appending. The flag must be set before the
// map entry, and with it the iterator, is gone.
void StreamTable::erase(Map::iterator it) {
  it->second->live = false;  // its generation's later frames are dropped
  map_.erase(it);
}

void StreamTable::sweep(std::uint64_t now_ms) {
  // earliest_touch_ms_ is a lower bound, because later touches do not raise it. With a bound of
  // 1,000 the walk is skipped up to now 121,000 and runs from 121,001; a stale bound costs a
  // needless walk but never hides an idle state.
  if (map_.empty() || idle(now_ms, earliest_touch_ms_) <= kStreamIdleMs) return;
  std::uint64_t earliest = UINT64_MAX;
  for (auto it = map_.begin(); it != map_.end();) {
    // Taken before the erase, which invalidates `it`.
    auto next = std::next(it);
    if (idle(now_ms, it->second->last_touch_ms) > kStreamIdleMs) {
      erase(it);
    } else {
      earliest = std::min(earliest, it->second->last_touch_ms);
    }
    it = next;
  }
  // The walk makes the bound exact again. If no state is left it becomes UINT64_MAX, and the next
  // touch lowers it.
  earliest_touch_ms_ = earliest;
}

void StreamTable::touch(StreamState& s, std::uint64_t now_ms) {
  s.last_touch_ms = now_ms;
  earliest_touch_ms_ = std::min(earliest_touch_ms_, now_ms);  // a clock that went back
}

void FrameBatch::add(base::BytesView frame) {
  // The first byte is the frame's tag; an empty frame has none and must not be indexed.
  if (!frame.empty() && (frame[0] == serve::kFrameDone || frame[0] == serve::kFrameError)) done_ = true;
  // Recorded before the append so that it points at the length prefix: a 3-byte frame followed by
  // a 5-byte one gives offsets 0 and 7.
  offsets_.push_back(body_.size());
  serve::append_body_frame(body_, frame);
}

void FrameBatch::clear() {
  body_.clear();
  offsets_.clear();
  done_ = false;
}

StreamHandle StreamTable::open(const serve::Nonce& nonce, std::string owner, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  // A reopened nonce gives up its old state first, so it never counts against its own room.
  if (auto old = map_.find(nonce); old != map_.end()) erase(old);
  auto of_owner = [&](const StreamState& s) { return s.owner == owner; };
  // Evicts one spare stream of this owner per round until fewer than 128 remain, so one owner's
  // count never pushes out another owner's stream here.
  for (;;) {
    std::size_t n = 0;
    for (const auto& [k, s] : map_) n += of_owner(*s) ? 1 : 0;
    if (n < kMaxStreamsPerOwner) break;
    auto it = least_recent(map_, [&](const StreamState& s) { return of_owner(s) && spare(s); });
    if (it == map_.end()) return nullptr;
    erase(it);
  }
  for (;;) {
    std::uint64_t held = 0;
    for (const auto& [k, s] : map_) held += s->held_bytes();
    // The count must be below the cap because one entry is about to be added, while the bytes may
    // equal it because a fresh state holds none. Unlike the loop above, this one may evict any
    // owner's spare stream, several if they are small.
    if (map_.size() < kMaxStreams && held <= kMaxStreamBytes) break;
    auto it = least_recent(map_, [](const StreamState& s) { return spare(s); });
    if (it == map_.end()) return nullptr;
    erase(it);
  }
  auto s = std::make_shared<StreamState>();
  // The move has to wait until here, since of_owner compares against `owner` by reference in the
  // loops above.
  s->owner = std::move(owner);
  // Opening counts as a poll, so the job measures the consumer's silence from now and not from 0.
  s->last_poll_ms.store(now_ms, std::memory_order_relaxed);
  touch(*s, now_ms);
  map_.emplace(nonce, s);
  return s;
}

// The caller holds mu_ and has made sure that the state is still in the table.
void StreamTable::append_locked(StreamState& s, base::BytesView frame, std::uint64_t now_ms) {
  if (!frame.empty() && (frame[0] == serve::kFrameDone || frame[0] == serve::kFrameError)) s.done = true;
  s.offsets.push_back(s.body.size());
  serve::append_body_frame(s.body, frame);
  touch(s, now_ms);
}

void StreamTable::append(const StreamHandle& stream, FrameBatch& batch, std::uint64_t now_ms) {
  if (batch.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stream && stream->live) {
      StreamState& s = *stream;
      const std::size_t at = s.body.size();
      // An empty body implies that start and first are 0, because a poll that releases everything
      // resets them. The swapped-in offsets, which count from 0, therefore fit as they are.
      if (at == 0 && s.offsets.empty()) {
        // Nothing held (the consumer keeps up): the batch becomes the body.
        s.body.swap(batch.body_);
        s.offsets.swap(batch.offsets_);
      } else {
        s.body.insert(s.body.end(), batch.body_.begin(), batch.body_.end());
        // Batch offsets count from the batch's own start: with 20 bytes already in the body, 0 and
        // 7 become 20 and 27.
        for (const std::size_t o : batch.offsets_) s.offsets.push_back(at + o);
      }
      s.done = s.done || batch.done_;
      touch(s, now_ms);
    }
  }
  // Runs for a dropped stream as well, so its frames are discarded, and after a swap it empties
  // the buffers that came from the stream.
  batch.clear();
}

void StreamTable::append(const StreamHandle& stream, base::BytesView frame, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stream && stream->live) append_locked(*stream, frame, now_ms);
}

// Reaches whichever state the nonce names now, even one reopened since, whereas the handle
// overloads stay tied to their own generation.
void StreamTable::append(const serve::Nonce& nonce, base::BytesView frame, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(nonce);
  if (it != map_.end()) append_locked(*it->second, frame, now_ms);
}

void StreamTable::finish_if_open(const StreamHandle& stream, base::BytesView frame, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // The done test and the append share one lock, so no other append can slip a final frame in
  // between.
  if (stream && stream->live && !stream->done) append_locked(*stream, frame, now_ms);
}

void StreamTable::mark_failed(const StreamHandle& stream) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stream) stream->failed = true;
}

void StreamTable::close(const StreamHandle& stream) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!stream || !stream->live) return;
  // Searches by handle because the state does not record its nonce.
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    if (it->second == stream) {
      erase(it);
      return;
    }
  }
}

// Releases what the consumer holds and says what to answer: the cursor, the
// done flag and the frames from the consumer's place on (a view into the
// state, valid while the lock is held); or the refusal.
struct StreamTable::Polled {
  std::optional<serve::StreamReply> refusal;
  std::uint32_t next_index = 0;
  bool done = false;
  base::BytesView frames;
};

StreamTable::Polled StreamTable::poll_locked(const serve::Nonce& nonce, std::string_view sender, std::uint32_t index,
                                             std::uint64_t now_ms) {
  sweep(now_ms);
  auto it = map_.find(nonce);
  if (it == map_.end()) return {serve::StreamNotFound{}, 0, false, {}};
  StreamState& s = *it->second;
  // Checked before anything is released or touched, so a foreign sender can neither discard frames
  // nor keep the stream from expiring.
  if (s.owner != sender) return {serve::StreamForbidden{}, 0, false, {}};
  const std::uint32_t base = s.base_index;
  const std::uint32_t end = base + static_cast<std::uint32_t>(s.held_frames());
  // With base 10 and 4 frames held, end is 14: index 12 releases two frames, 5 is raised to 10 and
  // 20 is lowered to 14.
  const std::uint32_t from = index < base ? base : (index > end ? end : index);
  // The consumer holds everything below `from`: release it.
  const std::size_t released = from - base;
  // Must come before `first` moves, as it indexes from the old value. When everything is released
  // there is no next offset to read, so the body's end is used.
  s.start = from == end ? s.body.size() : s.offsets[s.first + released];
  s.first += released;
  s.base_index = from;
  if (s.start == s.body.size()) {
    s.body.clear();
    s.offsets.clear();
    // Compacts only when more than half is released, so fewer bytes move than are freed: at start
    // 60 of 100, 40 bytes move and offset 60 becomes 0.
    s.start = s.first = 0;
  } else if (s.start > s.body.size() / 2) {
    // Keep the released prefix from growing without bound.
    s.body.erase(s.body.begin(), s.body.begin() + static_cast<std::ptrdiff_t>(s.start));
    s.offsets.erase(s.offsets.begin(), s.offsets.begin() + static_cast<std::ptrdiff_t>(s.first));
    for (auto& o : s.offsets) o -= s.start;
    s.start = s.first = 0;
  }
  touch(s, now_ms);
  s.last_poll_ms.store(now_ms, std::memory_order_relaxed);
  s.delivered = s.done;  // this reply carries every frame up to the end
  // The returned frames stay held until a later poll acknowledges them, so a consumer that lost
  // the reply can ask again with the same index.
  return {std::nullopt, end, s.done, base::BytesView(s.body).subspan(s.start)};
}

serve::StreamReply StreamTable::poll(const serve::Nonce& nonce, std::string_view sender, std::uint32_t index,
                                     std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  auto p = poll_locked(nonce, sender, index, now_ms);
  if (p.refusal) return *p.refusal;
  // Copies the view while the lock is still held; an append afterwards could reallocate the body
  // beneath it.
  return serve::StreamChunks{p.next_index, p.done, base::Bytes(p.frames.begin(), p.frames.end())};
}

base::Bytes StreamTable::poll_encoded(const serve::Nonce& nonce, std::string_view sender, std::uint32_t index,
                                      std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  auto p = poll_locked(nonce, sender, index, now_ms);
  if (p.refusal) return serve::encode_stream_frame(*p.refusal);
  return serve::encode_stream_chunks(p.next_index, p.done, p.frames);
}

// Does not sweep, so streams past the idle limit still count until the next open or poll.
std::size_t StreamTable::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

bool StreamTable::contains(const serve::Nonce& nonce) {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.count(nonce) > 0;
}

}  // namespace agent::provider
