#pragma once
// The tray's content as plain data: the status it shows and the nine menu
// entries built from it. The shell turns the entries into a real menu.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop {

struct TrayStatus {
  std::string model;
  std::uint64_t tokens_served = 0;
  std::uint64_t tokens_consumed = 0;
  bool sharing = false;
  bool operator==(const TrayStatus&) const = default;
};

enum class MenuKind { kItem, kCheck, kSeparator };

struct MenuEntry {
  std::string id;  // empty for separators
  MenuKind kind = MenuKind::kItem;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

// "999", "2k", "12.3M"; counts that round to a thousand thousands read "1.0M".
std::string format_compact_count(std::uint64_t n);

std::vector<MenuEntry> tray_menu_entries(const TrayStatus& status);

// Status rows from an agent's status document (already merged when both roles
// run); `provider_running` sets the sharing mark and enables the per-model rule.
TrayStatus tray_status_from_document(const nlohmann::ordered_json& doc, bool provider_running);

}  // namespace desktop
