#pragma once
// export_card: signs a model card by running the agent once (`card export`)
// with the provider identity and the share-policy file, and replies its
// {card, magnet}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/core/app_state.hpp"
#include "protocol/src/card.hpp"

namespace desktop {

inline constexpr std::uint64_t kDefaultCardTtlSecs = 2592000;  // 30 days

struct CardExport {
  protocol::Card card;
  std::string magnet;
};

// The agent's output: an object with `card` and `magnet` (each required and
// once, others skipped) or the array [card, magnet].
base::json::Res<CardExport> card_export_from_json(std::string_view text);
Json card_export_value(const CardExport& e);

// The agent's arguments after the program.
std::vector<std::string> card_export_args(std::string_view model, std::optional<std::uint64_t> ttl_secs,
                                          const std::optional<std::string>& region,
                                          const std::optional<std::string>& swarm);

base::Result<Json, std::string> export_card_cmd(AppState& state, std::string_view model,
                                                std::optional<std::uint64_t> ttl_secs,
                                                const std::optional<std::string>& region,
                                                const std::optional<std::string>& swarm);

}  // namespace desktop
