#pragma once
// Kept buffered answers: every buffered serve's frames under the serve's
// nonce for 120 s, so a consumer that stopped waiting can fetch the answer
// again (kind 0x11). While the generation runs the entry is pending.
//
// Threading: one mutex guards the table; it is held for one sweep, one cap
// pass and one insert or lookup, never during a generation.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/serve/formats.hpp"
#include "base/bytes.hpp"

namespace agent::provider {

inline constexpr std::uint64_t kResultMaxAgeMs = 120'000;
inline constexpr std::size_t kMaxResults = 256;
inline constexpr std::uint64_t kMaxResultBytes = 64ull << 20;

struct BufferedResult {
  std::string owner;                              // the serve's reply_to
  std::optional<std::vector<base::Bytes>> frames; // absent while pending
  std::uint64_t total_bytes = 0;
  std::uint64_t time_ms = 0;  // marked pending, then stored
};

class ResultTable {
 public:
  // Sweep, caps, then nonce -> pending (replacing any entry).
  void mark_pending(const serve::Nonce& nonce, std::string owner, std::uint64_t now_ms);
  // Sweep, nonce -> the answer (replacing the pending entry), then caps.
  void store(const serve::Nonce& nonce, std::string owner, std::vector<base::Bytes> frames, std::uint64_t now_ms);
  // Sweep, then NotFound / Forbidden (owner differs) / Pending / Ready. Never
  // removes or refreshes the entry.
  serve::FetchReply fetch(const serve::Nonce& nonce, std::string_view sender, std::uint64_t now_ms);

  std::size_t size();
  bool contains(const serve::Nonce& nonce);

 private:
  void sweep(std::uint64_t now_ms);
  void enforce_caps();

  std::mutex mu_;  // guards map_
  std::map<serve::Nonce, BufferedResult> map_;
};

}  // namespace agent::provider
