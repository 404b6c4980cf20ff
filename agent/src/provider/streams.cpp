#include "agent/src/provider/streams.hpp"

namespace agent::provider {
namespace {

std::uint64_t idle(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

using Map = std::map<serve::Nonce, StreamState>;

// The least recently touched state among those `pick` accepts.
template <typename Pick>
Map::iterator least_recent(Map& map, Pick pick) {
  auto best = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!pick(it->second)) continue;
    if (best == map.end() || it->second.last_touch_ms < best->second.last_touch_ms) best = it;
  }
  return best;
}

}  // namespace

void StreamTable::sweep(std::uint64_t now_ms) {
  for (auto it = map_.begin(); it != map_.end();) {
    it = idle(now_ms, it->second.last_touch_ms) > kStreamIdleMs ? map_.erase(it) : std::next(it);
  }
}

void StreamTable::open(const serve::Nonce& nonce, std::string owner, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  auto of_owner = [&](const StreamState& s) { return s.owner == owner; };
  for (;;) {
    std::size_t n = 0;
    for (const auto& [k, s] : map_) n += of_owner(s) ? 1 : 0;
    if (n < kMaxStreamsPerOwner) break;
    map_.erase(least_recent(map_, of_owner));
  }
  for (;;) {
    std::uint64_t held = 0;
    for (const auto& [k, s] : map_) held += s.held_bytes;
    if (map_.empty() || (map_.size() < kMaxStreams && held <= kMaxStreamBytes)) break;
    map_.erase(least_recent(map_, [](const StreamState&) { return true; }));
  }
  StreamState s;
  s.owner = std::move(owner);
  s.last_touch_ms = now_ms;
  map_.insert_or_assign(nonce, std::move(s));
}

void StreamTable::append_locked(StreamState& s, base::Bytes frame, std::uint64_t now_ms) {
  s.held_bytes += frame.size();
  if (!frame.empty() && (frame[0] == serve::kFrameDone || frame[0] == serve::kFrameError)) s.done = true;
  s.frames.push_back(std::move(frame));
  s.last_touch_ms = now_ms;
}

void StreamTable::append(const serve::Nonce& nonce, base::Bytes frame, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(nonce);
  if (it == map_.end()) return;
  append_locked(it->second, std::move(frame), now_ms);
}

void StreamTable::finish_if_open(const serve::Nonce& nonce, base::Bytes frame, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(nonce);
  if (it == map_.end() || it->second.done) return;
  append_locked(it->second, std::move(frame), now_ms);
}

serve::StreamReply StreamTable::poll(const serve::Nonce& nonce, std::string_view sender, std::uint32_t index,
                                     std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sweep(now_ms);
  auto it = map_.find(nonce);
  if (it == map_.end()) return serve::StreamNotFound{};
  StreamState& s = it->second;
  if (s.owner != sender) return serve::StreamForbidden{};
  const std::uint32_t base = s.base_index;
  const std::uint32_t end = base + static_cast<std::uint32_t>(s.frames.size());
  const std::uint32_t from = index < base ? base : (index > end ? end : index);
  // The consumer holds everything below `from`: release it.
  for (std::uint32_t i = base; i < from; ++i) {
    s.held_bytes -= s.frames.front().size();
    s.frames.pop_front();
  }
  s.base_index = from;
  if (s.frames.empty()) s.held_bytes = 0;
  serve::StreamChunks reply;
  reply.next_index = end;
  reply.done = s.done;
  std::size_t bytes = 0;
  for (const auto& f : s.frames) bytes += 4 + f.size();
  reply.body.reserve(bytes);
  for (const auto& f : s.frames) serve::append_body_frame(reply.body, f);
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
