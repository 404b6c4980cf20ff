/*
 * Counts request bytes in flight per peer and in total, and builds the refusal reply. try_take
 * adds to both counters and returns a Lease, whose release subtracts the same amount; leases share
 * the counters by pointer, so they may outlive the InboundBudget.
 */
#include "network/src/proxy/budget.hpp"

#include <string_view>

namespace network::proxy {

void InboundBudget::Lease::release() {
  if (!st_) return;
  st_->total -= bytes_;
  if (auto it = st_->per_peer.find(peer_); it != st_->per_peer.end()) {
    it->second -= bytes_;
    if (it->second == 0) st_->per_peer.erase(it);
  }
  st_.reset();
  bytes_ = 0;
}

std::optional<InboundBudget::Lease> InboundBudget::try_take(const p2p::PeerId& peer, std::size_t bytes) {
  const std::size_t mine = in_flight(peer);
  // Compares with the room left, so no sum can overflow: with 60 of 64 MiB taken, 4 MiB fit and 5
  // do not.
  if (bytes > st_->s.per_peer - std::min(mine, st_->s.per_peer)) return std::nullopt;
  if (bytes > st_->s.total - std::min(st_->total, st_->s.total)) return std::nullopt;
  st_->total += bytes;
  st_->per_peer[peer] += bytes;
  return Lease(st_, peer, bytes);
}

std::size_t InboundBudget::in_flight(const p2p::PeerId& peer) const {
  auto it = st_->per_peer.find(peer);
  return it == st_->per_peer.end() ? 0 : it->second;
}

base::Bytes overload_reply(std::optional<std::uint8_t> kind) {
  if (kind && (*kind == 0x13 || *kind == 0x14)) return {0xF4};
  // One frame (type 3, an error text) preceded by its little-endian length.
  constexpr std::string_view kText = "provider overloaded, retry";
  // The type byte counts too: 26 + 1 = 27, sent as 1B 00 00 00.
  const auto len = static_cast<std::uint32_t>(kText.size() + 1);
  base::Bytes out{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                  static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24), 3};
  out.insert(out.end(), kText.begin(), kText.end());
  return out;
}

}  // namespace network::proxy
