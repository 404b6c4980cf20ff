/*
 * Reduces a peer's connection counters to a one-word path label and renders summary rows as JSON.
 * The renderer copies the row's path as stored, so the label has to be computed beforehand, as
 * peer_path_rows does.
 */
#include "protocol/src/peer_path.hpp"

#include "protocol/src/wire.hpp"

namespace protocol {

std::string_view peer_path_label(std::uint32_t quic_direct_v4, std::uint32_t quic_direct_v6, std::uint32_t tcp_direct,
                                 std::uint32_t tcp_relay) {
  // Summed in 64 bits: three 32-bit counters could wrap to zero in 32.
  const std::uint64_t direct = std::uint64_t{quic_direct_v4} + quic_direct_v6 + tcp_direct;
  // Counters 0, 0, 0 with 2 relayed give "relay"; 1, 0, 0 with 2 relayed give "mixed".
  if (direct == 0) return tcp_relay == 0 ? "none" : "relay";
  return tcp_relay == 0 ? "direct" : "mixed";
}

std::string peer_path_row_json(const PeerPathRow& row) {
  std::string out;
  JsonObject o(out);
  o.str("peer_id", row.peer_id)
      .u64("quic_direct_v4", row.quic_direct_v4)
      .u64("quic_direct_v6", row.quic_direct_v6)
      .u64("tcp_direct", row.tcp_direct)
      .u64("tcp_relay", row.tcp_relay)
      .u64("failure_streak", row.failure_streak)
      .str("path", row.path);
  o.close();
  return out;
}

bool is_relayed_address(std::string_view text) { return text.find("/p2p-circuit") != std::string_view::npos; }

}  // namespace protocol
