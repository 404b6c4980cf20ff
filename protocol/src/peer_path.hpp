#pragma once
// Per-peer connection path summary rows and the relayed-address test.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// The four connection counters the event loop keeps per peer.
struct PathStats {
  std::uint32_t quic_direct_v4 = 0;
  std::uint32_t quic_direct_v6 = 0;
  std::uint32_t tcp_direct = 0;
  std::uint32_t tcp_relay = 0;
};

struct PeerPathRow {
  std::string peer_id;
  std::string path;  // "none", "relay", "direct", "mixed"
  std::uint32_t quic_direct_v4 = 0;
  std::uint32_t quic_direct_v6 = 0;
  std::uint32_t tcp_direct = 0;
  std::uint32_t tcp_relay = 0;
  std::uint32_t failure_streak = 0;
  bool operator==(const PeerPathRow&) const = default;
};

std::string_view peer_path_label(std::uint32_t quic_direct_v4, std::uint32_t quic_direct_v6, std::uint32_t tcp_direct,
                                 std::uint32_t tcp_relay);

// One row per entry of `stats` (any range of (peer id, PathStats) pairs whose
// key converts to text with to_text), in its iteration order; the streak is
// looked up in `streaks` (a map keyed like `stats`), 0 when absent.
template <typename StatsMap, typename StreakMap, typename ToText>
std::vector<PeerPathRow> peer_path_rows(const StatsMap& stats, const StreakMap& streaks, ToText&& to_text) {
  std::vector<PeerPathRow> rows;
  rows.reserve(stats.size());
  for (const auto& [peer, s] : stats) {
    PeerPathRow row;
    row.peer_id = to_text(peer);
    row.quic_direct_v4 = s.quic_direct_v4;
    row.quic_direct_v6 = s.quic_direct_v6;
    row.tcp_direct = s.tcp_direct;
    row.tcp_relay = s.tcp_relay;
    const auto it = streaks.find(peer);
    row.failure_streak = it == streaks.end() ? 0 : it->second;
    row.path = std::string(peer_path_label(s.quic_direct_v4, s.quic_direct_v6, s.tcp_direct, s.tcp_relay));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The "peers" entry object: peer_id, quic_direct_v4, quic_direct_v6,
// tcp_direct, tcp_relay, failure_streak, path.
std::string peer_path_row_json(const PeerPathRow& row);

// True when the multiaddress text contains "/p2p-circuit".
bool is_relayed_address(std::string_view multiaddr_text);

}  // namespace protocol
