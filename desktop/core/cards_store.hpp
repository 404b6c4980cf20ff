#pragma once
// Imported model cards: `cards.json` in the data directory (a pretty JSON
// array of cards, also read by the gateway agent through --cards-file), and
// the bodies of preview_card, import_card, list_cards and
// remove_imported_card. The card forms and checks are the protocol's.
//
// Threading: import and removal hold the cards lock for their whole
// read-modify-write; preview and list take no lock (every write is a rename).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/core/app_state.hpp"
#include "protocol/src/card.hpp"

namespace desktop {

// A card text longer than a card file may be is refused before decoding.
inline constexpr std::size_t kMaxCardTextBytes = 262144;

// Missing file or white space only: no cards. Errors: "read cards file: {}",
// "parse cards file: {}". Cards are not verified here.
base::Result<std::vector<protocol::Card>, std::string> load_cards_file(const std::filesystem::path& path);
// Pretty JSON (two-space indent) to "cards.json.tmp", then renamed over the file.
base::Status<std::string> save_cards_file(const std::filesystem::path& path, const std::vector<protocol::Card>& cards);

// Decodes (magnet or JSON) and verifies at `now_ms`; the card error's text.
base::Result<protocol::Card, std::string> check_card_text(std::string_view input, std::uint64_t now_ms);

base::Result<Json, std::string> preview_card_cmd(std::string_view input);
base::Result<Json, std::string> import_card_cmd(AppState& state, std::string_view input);
Json list_cards_cmd();
base::Result<Json, std::string> remove_imported_card_cmd(AppState& state, std::string_view libp2p_peer_id,
                                                         std::string_view model_id);

// The card's JSON object in its field order.
Json card_value(const protocol::Card& c);

}  // namespace desktop
