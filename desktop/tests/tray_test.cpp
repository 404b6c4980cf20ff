/*
 * Pins the tray's pure text and data layer without opening a tray: how counts are shortened, which
 * menu rows a status produces, and how a status is read out of a loosely typed JSON document.
 */
#include <gtest/gtest.h>

#include "desktop/core/tray_model.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

TEST(Tray, CompactCounts) {
  struct Case { std::uint64_t n; const char* text; };
  // Thousands are rounded to the nearest, so 1499 gives 1k and 1500 gives 2k. From 999500 that
  // rounding would yield 1000k, so the millions form takes over there and shows 1.0M.
  for (auto c : std::initializer_list<Case>{{0, "0"}, {999, "999"}, {1000, "1k"}, {1499, "1k"}, {1500, "2k"},
                                            {999499, "999k"}, {999500, "1.0M"}, {999999, "1.0M"},
                                            {1000000, "1.0M"}, {1234567, "1.2M"}, {12345678, "12.3M"}}) {
    EXPECT_EQ(format_compact_count(c.n), c.text) << c.n;
  }
}

TEST(Tray, MenuEntries) {
  auto m = tray_menu_entries(TrayStatus{"", 1234567, 0, false});
  ASSERT_EQ(m.size(), 9u);
  std::vector<std::string> ids, texts;
  for (const auto& e : m) ids.push_back(e.id), texts.push_back(e.text);
  // Empty ids are the separators, and the indexes used below depend on this exact order.
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "", "sharing", "model", "", "served", "used", "", "quit"}));
  EXPECT_EQ(texts[0], "Open Velthorne");
  EXPECT_EQ(texts[3], "Model \u00b7 \u2014");
  EXPECT_EQ(texts[5], "\u25b2 1.2M served");
  EXPECT_EQ(texts[6], "\u25bc 0 used");
  EXPECT_EQ(texts[8], "Quit Velthorne");
  EXPECT_EQ(m[2].kind, MenuKind::kCheck);
  EXPECT_FALSE(m[2].checked);
  EXPECT_FALSE(m[3].enabled);
  EXPECT_FALSE(m[5].enabled);
  EXPECT_TRUE(m[8].enabled);
  EXPECT_TRUE(tray_menu_entries(TrayStatus{"m", 0, 0, true})[2].checked);
  EXPECT_EQ(tray_menu_entries(TrayStatus{"m", 0, 0, true})[3].text, "Model \u00b7 m");
}

TEST(Tray, StatusFromDocument) {
  using json = nlohmann::ordered_json;
  struct Case { const char* doc; bool provider; TrayStatus want; };
  // Model choice ignores document order: zeta comes first in the text, yet alpha is wanted.
  // Entries that are not strings and empty names are passed over, and negative or fractional
  // counts become 0.
  for (const auto& c : std::vector<Case>{
           {R"({"transfers":{"tokens_served":1234567,"tokens_consumed":5,"per_model":{"zeta":{},"alpha":{}}}})",
            true, {"alpha", 1234567, 5, true}},
           {R"({"transfers":{"per_model":{}},"network":{"known_models":[7,"m1","m2"]}})", true, {"m1", 0, 0, true}},
           // Only the gateway runs: per_model is not the rule, known_models is.
           {R"({"transfers":{"tokens_consumed":9,"per_model":{"p":{}}},"network":{"known_models":["g"]}})", false,
            {"g", 0, 9, false}},
           {R"({"transfers":{"tokens_served":-4,"tokens_consumed":1.5}})", true, {"", 0, 0, true}},
           {R"({"transfers":[]})", true, {"", 0, 0, true}},
           {R"([1,2])", true, {"", 0, 0, true}},
           {R"({"transfers":{"per_model":{"":{}}},"network":{"known_models":["k"]}})", true, {"k", 0, 0, true}}}) {
    EXPECT_EQ(tray_status_from_document(json::parse(c.doc), c.provider), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace desktop
