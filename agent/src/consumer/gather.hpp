#pragma once
// Where the providers of a model come from: the node's discovery, the
// bootstrap registry when discovery found none, and the pinned cards of the
// gateway's cards file; and which membership credential a provider of a
// private swarm is shown.
//
// Threading: gather_candidates runs on the request's coroutine; the two file
// sources are read on the blocking pool, each under its own cache mutex
// (never both). The pure helpers are safe from any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/consumer/ranking.hpp"
#include "agent/src/consumer/runtime.hpp"
#include "agent/src/consumer/state.hpp"
#include "base/asio.hpp"
#include "base/result.hpp"
#include "protocol/src/card.hpp"
#include "protocol/src/credential.hpp"

namespace agent::consumer {

// The cards of a cards file's text that verify at `now_ms`, in file order.
// The text is one JSON array of cards (empty or white space: none). An
// element that is no card or does not verify is skipped with a WARN naming
// its position; text that is no array gives no cards, with a WARN.
std::vector<protocol::Card> parse_cards_text(std::string_view text, std::uint64_t now_ms);

// Reads the cards file (a missing or non-UTF-8 file reads as empty), parses
// it again when its text changed, and returns the candidates of the current
// cards for `model`. Each carries its card's public key: the card verified,
// so the key is the one that derives the provider's peer id, and the
// provider's answer is settled by a receipt like a discovered provider's.
// Blocking: reads the file.
std::vector<ProviderCandidate> card_candidates(CardsFileCache& cache, std::string_view model, std::uint64_t now_ms);

// A copy of the first held credential for `swarm_public_key` (exact text)
// that has not expired at `now_ms`; the record files are read again when
// the directory listing changed. Blocking: lists and reads the directory.
std::optional<protocol::MembershipCredential> lookup_credential(SwarmCredentials& handle,
                                                                std::string_view swarm_public_key,
                                                                std::uint64_t now_ms);

// The providers the user chose, by libp2p id and by peer id: those of the
// current cards of the cards file, and the members it enrolled in the swarms
// it owns (not revoked, not expired). Blocking: reads the cards file and
// lists the swarms directory (each parsed again only when it changed).
std::set<std::string> chosen_providers(ConsumerState& state, std::uint64_t now_ms);

// Discovery, then the registry when discovery found none, then the pinned
// cards not already found. The error is the node's discovery text.
boost::asio::awaitable<base::Result<std::vector<ProviderCandidate>, std::string>> gather_candidates(
    ConsumerState& state, ConsumerRuntime& runtime, std::string model, std::uint64_t start_ms);

}  // namespace agent::consumer
