/*
 * Pins down the desktop shell's fixed configuration and the decisions built on it: the context
 * values, the default icon's pixels, which addresses the window may load, version parsing and
 * ordering, and the text of the desktop entry. The tests share no state and can run in any order.
 * The first four work on values in memory. The last one reads a file from the source tree, found
 * through an environment variable, and runs an external validator on it, so its result also
 * depends on the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/core/config.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

// The version is expected in two forms, as text in the config and as parsed numbers in the
// package, so a version change has to update both.
TEST(Config, ContextValues) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.config.product_name, "Velthorne");
  EXPECT_EQ(ctx.config.version, "0.3.20");
  // Has to be an ASSERT: with an empty list the windows[0] below would read out of bounds.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 780);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_TRUE(w.hide_on_close);
  EXPECT_EQ(ctx.config.deep_link_schemes, std::vector<std::string>{"velthorne"});
  EXPECT_EQ(ctx.package.version, (SemVer{0, 3, 20, ""}));
  EXPECT_EQ(ctx.package.package_name, "velthorne-desktop");
  // At most one endpoint, and it names the manifest path when set.
  ASSERT_LE(ctx.config.updater.endpoints.size(), 1u);
  // Only the key's length is compared, so a different key of the same length still passes.
  EXPECT_EQ(ctx.config.updater.pubkey.size(), 152u);
}

TEST(Config, DefaultIconIsRawRgbaWithTransparentCorners) {
  WindowIcon icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // Four bytes a pixel, alpha last: 32 * 32 * 4 = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int transparent = 0;
  // Visits the alpha bytes only (3, 7, 11, ...); each comparison adds 1 for a fully transparent
  // pixel and 0 otherwise.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) transparent += icon.rgba[i] == 0;
  EXPECT_GT(transparent, 0);
  // The limit is 256 of 1024 pixels, so an icon that is mostly blank fails.
  EXPECT_LT(transparent, 32 * 32 / 4);
  EXPECT_EQ(icon.rgba[3], 0);                          // a corner
  // Row 16, column 2: pixel 16 * 32 + 2 = 514, whose alpha is byte 2059.
  EXPECT_EQ(icon.rgba[(16 * 32 + 2) * 4 + 3], 0xFF);   // the middle of an edge
}

// The window's page stays the app's: only its own pages load, a clicked web
// link goes to the browser, everything else is refused.
TEST(Config, TopLevelNavigation) {
  struct Case {
    const char* uri;
    bool clicked;
    Navigation want;
  };
  const char* remote = "http://remote.invalid/";
  // Hosts such as "app.evil" and "apple" begin with "app", so comparing only the start of the
  // address would wrongly load them. Several addresses differ in outcome by the click alone: the
  // image data URL loads when clicked and is refused when not.
  for (const auto& c : std::vector<Case>{
           {"velthorne-ui://app/index.html", false, Navigation::kLoad},
           {"velthorne-ui://app/index.html#/chat", true, Navigation::kLoad},
           {"velthorne-ui://app.evil/index.html", false, Navigation::kRefuse},
           {"velthorne-ui://apple/", false, Navigation::kRefuse},
           {"https://docs.example/guide", true, Navigation::kOpenInBrowser},
           {"http://127.0.0.1:16527/v1/models", true, Navigation::kOpenInBrowser},
           {"https://attacker.example/", false, Navigation::kRefuse},  // script-driven
           {"http://127.0.0.1:9464/status", false, Navigation::kRefuse},
           {"file:///etc/passwd", true, Navigation::kRefuse},
           {"data:text/html,<script>1</script>", false, Navigation::kRefuse},
           {"data:text/html,<script>1</script>", true, Navigation::kRefuse},
           {"data:image/png;base64,iVBO", true, Navigation::kLoad},
           {"data:image/png;base64,iVBO", false, Navigation::kRefuse},
           {"javascript:alert(1)", true, Navigation::kRefuse},
           {"about:blank", false, Navigation::kRefuse},
           {remote, false, Navigation::kLoad},  // the shell's own load
       })
    EXPECT_EQ(decide_navigation(c.uri, c.clicked, std::string_view(c.uri) == remote ? remote : ""), c.want) << c.uri;
  // The same address is refused without the third argument, so the permission comes from that
  // argument and not from the address.
  EXPECT_EQ(decide_navigation(remote, false), Navigation::kRefuse);
}

TEST(Config, SemverParseAndOrder) {
  SemVer v;
  EXPECT_TRUE(parse_semver("0.3.20", v));
  // A leading "v" is accepted, and the build part after "+" is dropped: the value below holds only
  // "rc.1" besides the numbers.
  EXPECT_TRUE(parse_semver("v1.2.3-rc.1+build.5", v));
  EXPECT_EQ(v, (SemVer{1, 2, 3, "rc.1"}));
  // Covers missing parts, a leading zero, an empty suffix after "-" or "+", trailing space, and a
  // number too large for 64 bits.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3 ", "1..3",
                          "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad, v)) << bad;
  auto lt = [](const char* a, const char* b) {
    SemVer x, y;
    EXPECT_TRUE(parse_semver(a, x) && parse_semver(b, y)) << a << " " << b;
    return compare_semver(x, y) < 0;
  };
  // The ordering chain from the semantic-versioning rules.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
  // Checks each neighbouring pair in both directions, so a comparison that calls them equal fails
  // too. "beta.2" before "beta.11" needs numeric parts compared as numbers; as text, "11" would
  // sort first.
  for (std::size_t i = 1; i < std::size(chain); ++i) {
    EXPECT_TRUE(lt(chain[i - 1], chain[i])) << chain[i - 1] << " < " << chain[i];
    EXPECT_FALSE(lt(chain[i], chain[i - 1])) << chain[i] << " !< " << chain[i - 1];
  }
  // Versions that differ only in build metadata compare as equal.
  SemVer a, b;
  ASSERT_TRUE(parse_semver("1.0.0+x", a) && parse_semver("1.0.0+y", b));
  EXPECT_EQ(compare_semver(a, b), 0);
}

TEST(Config, DesktopEntryHandlesTheScheme) {
  const char* src = std::getenv("VELTHORNE_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "VELTHORNE_SOURCE_DIR not set";
  std::ifstream in(std::string(src) + "/desktop/data/velthorne.desktop");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  // The newlines on both sides make the match cover a whole line, not part of a longer one.
  EXPECT_NE(text.find("\nExec=\"velthorne-desktop\" %U\n"), std::string::npos);
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/velthorne;\n"), std::string::npos);
  EXPECT_NE(text.find("\nIcon=velthorne\n"), std::string::npos);
  const std::string file = std::string(src) + "/desktop/data/velthorne.desktop";
  // A missing validator fails here as well, because the shell then returns a non-zero status.
  EXPECT_EQ(std::system(("desktop-file-validate '" + file + "' >/dev/null").c_str()), 0)
      << "desktop-file-validate (desktop-file-utils) refuses " << file;
}

}  // namespace
}  // namespace desktop
