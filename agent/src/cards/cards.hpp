#pragma once
// `card export` and `card verify`: sign a model card for a locally detected
// model behind the share-policy gate, and check a pasted card.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/adapter/detect.hpp"
#include "base/result.hpp"
#include "protocol/src/card.hpp"

namespace agent::cards {

struct CardExportInput {
  std::string model;
  std::optional<std::filesystem::path> share_policy_file;
  std::uint64_t ttl_secs = 2592000;
  protocol::PricingMode pricing = protocol::PricingMode::Reciprocal;
  std::optional<std::string> region;
  std::optional<std::string> swarm;
  std::optional<std::filesystem::path> swarms_dir;
  std::filesystem::path identity_path;
  std::uint64_t now_ms = 0;
};

struct CardExport {
  protocol::Card card;
  std::string magnet;
};

// `engines` runs detection; the command passes the default probe table.
base::Result<CardExport, base::Error> build_card_export(
    const CardExportInput& in, const std::function<std::vector<DetectedEngine>()>& engines);
// {"card":...,"magnet":...}
std::string card_export_json(const CardExport& e);

// The verify line "OK: model ... expires ..." or the failure text.
base::Result<std::string, base::Error> verify_card_text(std::string_view text, std::uint64_t now_ms);

}  // namespace agent::cards
