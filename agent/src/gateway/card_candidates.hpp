#pragma once
// Providers named by imported model cards: which cards count for a lookup,
// and the candidate a card contributes. The consumer appends these to the
// providers it discovered before ranking them. Pure functions.
#include <cstdint>
#include <string_view>

#include "network/src/handle/types.hpp"
#include "protocol/src/card.hpp"

namespace agent::gateway {

// The card is for `model_id` (byte for byte, no trimming or case folding)
// and `now_ms` is strictly before its expiry.
bool card_is_current(std::string_view model_id, std::uint64_t now_ms, const protocol::Card& card);

// A candidate that carries the card's ids, model ids, context and output
// limits and swarm key; everything else empty or zero (no address hints: the
// consumer reaches the provider by its peer id).
network::ProviderCandidate candidate_from_card(const protocol::Card& card);

}  // namespace agent::gateway
