/*
 * Checks the embedded asset table, the lookup by request path and the choice of MIME type. The
 * first test walks the whole table and compares each entry with what the other functions say of
 * its path, type and contents. The other two run lists of paths through find_asset and
 * mime_for_path, odd forms included.
 */
#include <gtest/gtest.h>

#include "desktop/core/assets.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

TEST(Assets, TableIsSortedAndHasTheIndexPage) {
  auto all = embedded_assets();
  ASSERT_FALSE(all.empty());
  // The strict comparison rules out duplicate paths as well as wrong order.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].path, all[i].path);
  const Asset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_FALSE(index->bytes.empty());
  std::string page = asset_contents(*index);
  EXPECT_EQ(page.size(), index->size);
  EXPECT_NE(page.find("<html"), std::string::npos);
  // Every entry carries the type its extension names.
  for (const auto& a : all) {
    EXPECT_EQ(a.mime, mime_for_path(a.path)) << a.path;
    // Stored compressed only where that helps and the format is not
    // compressed already; every entry inflates to its own size.
    if (a.compressed) {
      EXPECT_LT(a.bytes.size(), a.size) << a.path;
      EXPECT_FALSE(already_compressed(a.mime)) << a.path;
    } else {
      EXPECT_EQ(a.bytes.size(), a.size) << a.path;
    }
    EXPECT_EQ(asset_contents(a).size(), a.size) << a.path;
  }
}

TEST(Assets, RequestPathForms) {
  const Asset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  struct Case { const char* path; bool index; };
  for (auto c : std::initializer_list<Case>{
           {"/", true}, {"", true}, {"index.html", true}, {"/index.html?x=1", true},
           {"/index.html#top", true}, {"/%69ndex.html", true},
           {"/./index.html", false}, {"/assets/../index.html", false}, {"/index.html%00", false},
           {"/%zz", false}, {"/INDEX.HTML", false}, {"/missing.js", false}}) {
    const Asset* a = find_asset(c.path);
    // Pointers are compared, so an accepted form must yield the very same table entry. Query,
    // fragment and percent escapes are resolved (%69 is i), while dot segments, an encoded zero
    // byte, a bad escape and other letter case find nothing.
    EXPECT_EQ(a, c.index ? index : nullptr) << c.path;
  }
}

TEST(Assets, MimeTypesByExtension) {
  struct Case { const char* path; const char* mime; };
  for (auto c : std::initializer_list<Case>{
           {"/a.html", "text/html; charset=utf-8"},
           {"/a/b.JS", "text/javascript; charset=utf-8"},
           {"/x.mjs", "text/javascript; charset=utf-8"},
           {"/s.css", "text/css; charset=utf-8"},
           {"/logo-mark.png", "image/png"},
           {"/i.svg", "image/svg+xml"},
           {"/f.woff2", "font/woff2"},
           {"/d.json", "application/json"},
           {"/w.wasm", "application/wasm"},
           {"/noext", "application/octet-stream"},
           {"/.hidden", "application/octet-stream"},
           {"/dir.png/file", "application/octet-stream"},
           {"/weird.xyz", "application/octet-stream"}}) {
    // The extension is matched without regard to case. A dot that starts the file name, or one in
    // a folder's name, does not begin an extension.
    EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
  }
}

}  // namespace
}  // namespace desktop
