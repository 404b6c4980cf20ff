/*
 * Tests whether a model card applies to a lookup and copies a card's fields into a provider
 * candidate; the copy does not look at the expiry, so that test has to come first.
 */
#include "agent/src/gateway/card_candidates.hpp"

namespace agent::gateway {

bool card_is_current(std::string_view model_id, std::uint64_t now_ms, const protocol::Card& card) {
  // When now_ms equals expires_at the card no longer counts.
  return card.model_id == model_id && now_ms < card.expires_at;
}

network::ProviderCandidate candidate_from_card(const protocol::Card& card) {
  network::ProviderCandidate c;
  c.peer_id = card.velthorne_peer_id;
  c.libp2p_peer_id = card.libp2p_peer_id;
  c.model_id = card.model_id;
  c.canonical_model_id = card.canonical_id;
  c.context_length = card.capability.context_length;
  c.max_output_tokens = card.capability.max_output_tokens;
  c.swarm_public_key = card.swarm_public_key;
  return c;
}

}  // namespace agent::gateway
