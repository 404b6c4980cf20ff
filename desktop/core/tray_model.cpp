/*
 * Turns the agent's status document into the few values the tray shows, and those values into menu
 * entries. Missing or oddly typed fields fall back to zero or an empty model, so a partial
 * document still gives a full menu. Nothing is kept between calls.
 */
#include "desktop/core/tray_model.hpp"

#include <cstdio>

namespace desktop {

std::string format_compact_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  // Halves away from zero; 999,500 and above round to 1000k, which reads 1.0M.
  if (n < 999500) return std::to_string((n + 500) / 1000) + "k";
  if (n < 1000000) return "1.0M";
  char buf[64];
  // 12,345,678 reads 12.3M. Even the largest 64-bit count needs under 20 characters, well within
  // the buffer.
  std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1e6);
  return buf;
}

// Returns the same nine entries in the same order for any status; only the sharing flag and the
// model and counter texts vary. An empty model shows as a dash.
std::vector<MenuEntry> tray_menu_entries(const TrayStatus& s) {
  std::vector<MenuEntry> m;
  m.push_back({"open", MenuKind::kItem, "Open Velthorne", true, false});
  m.push_back({"", MenuKind::kSeparator, "", true, false});
  m.push_back({"sharing", MenuKind::kCheck, "Sharing", true, s.sharing});
  m.push_back({"model", MenuKind::kItem, "Model \u00b7 " + (s.model.empty() ? std::string("\u2014") : s.model),
               false, false});
  m.push_back({"", MenuKind::kSeparator, "", true, false});
  m.push_back({"served", MenuKind::kItem, "\u25b2 " + format_compact_count(s.tokens_served) + " served",
               false, false});
  m.push_back({"used", MenuKind::kItem, "\u25bc " + format_compact_count(s.tokens_consumed) + " used",
               false, false});
  m.push_back({"", MenuKind::kSeparator, "", true, false});
  m.push_back({"quit", MenuKind::kItem, "Quit Velthorne", true, false});
  return m;
}

TrayStatus tray_status_from_document(const nlohmann::ordered_json& doc, bool provider_running) {
  TrayStatus s;
  // Sharing follows the caller's flag, not the document, so it is right even when the document is
  // not an object.
  s.sharing = provider_running;
  if (!doc.is_object()) return s;
  // Strings, fractions and negative numbers count as 0. The signed branch is for non-negative
  // values stored as signed integers.
  auto count = [](const nlohmann::ordered_json& t, const char* key) -> std::uint64_t {
    auto it = t.find(key);
    if (it == t.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return 0;
  };
  const nlohmann::ordered_json* transfers = nullptr;
  if (auto t = doc.find("transfers"); t != doc.end() && t->is_object()) {
    transfers = &*t;
    s.tokens_served = count(*t, "tokens_served");
    s.tokens_consumed = count(*t, "tokens_consumed");
  }
  // Per-model entries name the model only while the provider runs.
  if (provider_running && transfers) {
    auto pm = transfers->find("per_model");
    // Documents keep the agent's member order: take the byte-wise smallest.
    if (pm != transfers->end() && pm->is_object() && !pm->empty()) {
      // Taking the smallest key keeps the row steady when the member order changes: keys `b`, `a`
      // give `a`.
      s.model = pm->begin().key();
      for (const auto& it : pm->items())
        if (it.key() < s.model) s.model = it.key();
    }
  }
  // Also reached with the provider stopped, so a known model can show while sharing is off. The
  // first string wins; other elements are skipped.
  if (s.model.empty()) {
    auto net = doc.find("network");
    if (net != doc.end() && net->is_object()) {
      auto km = net->find("known_models");
      if (km != net->end() && km->is_array())
        for (const auto& e : *km)
          if (e.is_string()) {
            s.model = e.get<std::string>();
            break;
          }
    }
  }
  return s;
}

}  // namespace desktop
