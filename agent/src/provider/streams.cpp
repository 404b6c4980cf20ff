#include "agent/src/provider/streams.hpp"

namespace agent::provider {
namespace {

std::uint64_t idle(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The least recently touched state among those `pick` accepts.
template <typename Map, typename Pick>
typename Map::iterator least_recent(Map& map, Pick pick) {
  auto best = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!pick(*it->second)) continue;
    if (best == map.end() || it->second->last_touch_ms < best->second->last_touch_ms) best = it;
  }
  return best;
}

}  // namespace

void StreamTable::erase(Map::iterator it) {
  it->second->live = false;  // its generation's later frames are dropped
  map_.erase(it);
}

void StreamTable::sweep(std::uint64_t now_ms) {
  for (auto it = map_.begin(); it != map_.end();) {
    auto next = std::next(it);
    if (idle(now_ms, it->second->last_touch_ms) > kStreamIdleMs) erase(it);
    it = next;
  }
}

StreamHandle StreamTable::open(const serve::Nonce& nonce, std::string owner, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  // A reopened nonce gives up its old state first, so it never counts against its own room.
  if (auto old = map_.find(nonce); old != map_.end()) erase(old);
  auto of_owner = [&](const StreamState& s) { return s.owner == owner; };
  for (;;) {
    std::size_t n = 0;
    for (const auto& [k, s] : map_) n += of_owner(*s) ? 1 : 0;
    if (n < kMaxStreamsPerOwner) break;
    auto it = least_recent(map_, [&](const StreamState& s) { return of_owner(s) && s.delivered; });
    if (it == map_.end()) return nullptr;
    erase(it);
  }
  for (;;) {
    std::uint64_t held = 0;
    for (const auto& [k, s] : map_) held += s->held_bytes();
    if (map_.size() < kMaxStreams && held <= kMaxStreamBytes) break;
    auto it = least_recent(map_, [](const StreamState& s) { return s.delivered; });
    if (it == map_.end()) return nullptr;
    erase(it);
  }
  auto s = std::make_shared<StreamState>();
  s->owner = std::move(owner);
  s->last_touch_ms = now_ms;
  map_.emplace(nonce, s);
  return s;
}

void StreamTable::append_locked(StreamState& s, base::BytesView frame, std::uint64_t now_ms) {
  if (!frame.empty() && (frame[0] == serve::kFrameDone || frame[0] == serve::kFrameError)) s.done = true;
  s.offsets.push_back(s.body.size());
  serve::append_body_frame(s.body, frame);
  s.last_touch_ms = now_ms;
}

void StreamTable::append(const StreamHandle& stream, base::BytesView frame, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stream && stream->live) append_locked(*stream, frame, now_ms);
}

void StreamTable::append(const serve::Nonce& nonce, base::BytesView frame, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(nonce);
  if (it != map_.end()) append_locked(*it->second, frame, now_ms);
}

void StreamTable::finish_if_open(const StreamHandle& stream, base::BytesView frame, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stream && stream->live && !stream->done) append_locked(*stream, frame, now_ms);
}

serve::StreamReply StreamTable::poll(const serve::Nonce& nonce, std::string_view sender, std::uint32_t index,
                                     std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  auto it = map_.find(nonce);
  if (it == map_.end()) return serve::StreamNotFound{};
  StreamState& s = *it->second;
  if (s.owner != sender) return serve::StreamForbidden{};
  const std::uint32_t base = s.base_index;
  const std::uint32_t end = base + static_cast<std::uint32_t>(s.held_frames());
  const std::uint32_t from = index < base ? base : (index > end ? end : index);
  // The consumer holds everything below `from`: release it.
  const std::size_t released = from - base;
  s.start = from == end ? s.body.size() : s.offsets[s.first + released];
  s.first += released;
  s.base_index = from;
  if (s.start == s.body.size()) {
    s.body.clear();
    s.offsets.clear();
    s.start = s.first = 0;
  } else if (s.start > s.body.size() / 2) {
    // Keep the released prefix from growing without bound.
    s.body.erase(s.body.begin(), s.body.begin() + static_cast<std::ptrdiff_t>(s.start));
    s.offsets.erase(s.offsets.begin(), s.offsets.begin() + static_cast<std::ptrdiff_t>(s.first));
    for (auto& o : s.offsets) o -= s.start;
    s.start = s.first = 0;
  }
  serve::StreamChunks reply;
  reply.next_index = end;
  reply.done = s.done;
  s.delivered = s.done;  // this reply carries every frame up to the end
  reply.body.assign(s.body.begin() + static_cast<std::ptrdiff_t>(s.start), s.body.end());
  s.last_touch_ms = now_ms;
  return reply;
}

std::size_t StreamTable::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

bool StreamTable::contains(const serve::Nonce& nonce) {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.count(nonce) > 0;
}

}  // namespace agent::provider
