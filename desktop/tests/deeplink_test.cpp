/*
 * Exercises the path from a deep link or launch argument to the card text the app receives: URL
 * parsing, reading card files, scanning arguments, decoding event payloads, and the holder that
 * keeps a card until it is asked for. Links with the app's own scheme pass through as text, while
 * file URLs are opened and their contents returned. Tests that need files make them in their own
 * temporary folder, which is deleted when the test ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/core/deeplink.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

// Owns a fresh folder and deletes it with everything inside, so paths returned by file() are valid
// only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name into this array and returns a pointer to it, so the array must
    // be writable and the name copied into path_ before the constructor ends.
    char tmpl[] = "/tmp/vt-deeplink-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives nullopt both for text that is not a URL and for a URL that yields no card; tests that care
// about the difference call parse_url directly.
std::optional<std::string> card_of(const std::string& url_text) {
  auto url = parse_url(url_text);
  if (!url) return std::nullopt;
  return handle_deep_link_url(*url);
}

TEST(DeepLink, ParseUrl) {
  struct Case { const char* in; bool ok; const char* scheme; const char* href; };
  // Outer whitespace is trimmed and the scheme lowercased, but a space inside stays and non-ASCII
  // bytes are percent-encoded. For files, "localhost" is dropped and dot segments are resolved:
  // /a/./b/../c becomes /a/c.
  for (auto c : std::initializer_list<Case>{
           {"velthorne:card:AbC-_09", true, "velthorne", "velthorne:card:AbC-_09"},
           {"  VELTHORNE:card:x\t\n ", true, "velthorne", "velthorne:card:x"},
           {"velthorne:card:a b", true, "velthorne", "velthorne:card:a b"},
           {"velthorne:card:\xC3\xA9", true, "velthorne", "velthorne:card:%C3%A9"},
           {"file:///tmp/a.velthorne", true, "file", "file:///tmp/a.velthorne"},
           {"file://localhost/tmp/a", true, "file", "file:///tmp/a"},
           {"file:///a/./b/../c", true, "file", "file:///a/c"},
           {"https://example.org/x?y#z", true, "https", "https://example.org/x?y#z"},
           {"https:///nohost", false, "", ""},
           {"file://l%40b/x.velthorne", false, "", ""},  // escaped forbidden host code point
           {"file://a:1/x.velthorne", false, "", ""},
           {"https://u@h/", false, "", ""},
           {"no-scheme", false, "", ""},
           {":empty", false, "", ""},
           {"1abc:x", false, "", ""},
           {"sp ace:x", false, "", ""},
           {"", false, "", ""}}) {
    auto u = parse_url(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->href, c.href) << c.in;
  }
  auto f = parse_url("file:///tmp/with%20space.velthorne?q#f");
  ASSERT_TRUE(f);
  // path is decoded and leaves out the query and fragment, so it can be opened as a file name.
  EXPECT_EQ(f->path, "/tmp/with space.velthorne");
  // A decoded zero byte would end the name early in C file calls and open a different file.
  EXPECT_FALSE(parse_url("file:///tmp/nul%00.velthorne"));
}

TEST(DeepLink, CardLinkIsStoredAsGiven) {
  // The part after "card:" is not decoded here; the whole link is the card text.
  EXPECT_EQ(card_of("velthorne:card:QUJD"), "velthorne:card:QUJD");
  EXPECT_EQ(card_of("https://example.org/card"), std::nullopt);
  EXPECT_EQ(card_of("mailto:x@y"), std::nullopt);
}

TEST(DeepLink, CardFiles) {
  TempDir d;
  // The size limit is inclusive: exactly kMaxCardFileBytes is read, one byte more is refused.
  std::string exact = d.file("exact.velthorne", std::string(kMaxCardFileBytes, 'a'));
  std::string over = d.file("over.velthorne", std::string(kMaxCardFileBytes + 1, 'a'));
  // The byte 0xff never occurs in UTF-8, so this file is refused for its content, not its name.
  std::string bad = d.file("bad.velthorne", "ab\xff");
  std::string upper = d.file("UP.VELTHORNE", "{\"card\":1}\n");
  std::string plain = d.file("plain.txt", "text");
  std::string dot_only = d.file(".velthorne", "hidden");
  std::string link = d.path() + "/x.velthorne";
  // The link has the card extension but its target does not. The target's name decides, as the
  // pair of link cases below shows.
  fs::create_symlink(plain, link);
  std::string link_ok = d.path() + "/y.velthorne";
  fs::create_symlink(upper, link_ok);
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  std::string fifo = d.path() + "/pipe.velthorne";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case { std::string url; std::optional<std::string> text; };
  for (const auto& c : std::vector<Case>{
           {file_url_from_path(exact), std::string(kMaxCardFileBytes, 'a')},
           {file_url_from_path(over), std::nullopt},
           {file_url_from_path(bad), std::nullopt},
           {file_url_from_path(upper), "{\"card\":1}\n"},  // no trimming
           {"file://localhost" + upper, "{\"card\":1}\n"},
           {"file://otherhost" + upper, std::nullopt},
           {file_url_from_path(plain), std::nullopt},
           {file_url_from_path(dot_only), std::nullopt},
           {file_url_from_path(link), std::nullopt},  // target has no card extension
           {file_url_from_path(link_ok), "{\"card\":1}\n"},
           {file_url_from_path(fifo), std::nullopt},  // must not block
           {file_url_from_path(d.path() + "/missing.velthorne"), std::nullopt}}) {
    EXPECT_EQ(card_of(c.url), c.text) << c.url;
  }
}

TEST(DeepLink, ArgumentScan) {
  TempDir d;
  std::string first = d.file("first.velthorne", "one");
  std::string second = d.file("second.velthorne", "two");
  std::string bad = d.file("broken.velthorne", "\xff");
  // Arguments that are not cards are skipped and the first card found wins, so "two" is never
  // returned.
  EXPECT_EQ(scan_args_for_card({"--flag", first, second}), "one");
  EXPECT_EQ(scan_args_for_card({bad, second}), "two");  // a URL without card text does not stop it
  EXPECT_EQ(scan_args_for_card({"velthorne:card:AAA", first}), "velthorne:card:AAA");
  EXPECT_EQ(scan_args_for_card({"velthorne:"}), "velthorne:");  // 10 bytes is enough
  // Both arguments are also 10 bytes long, so it is their text and not their length that rules
  // them out.
  EXPECT_EQ(scan_args_for_card({"velthorn:x", "a.velthorn"}), std::nullopt);
  // Unlike parse_url, which lowercases the scheme, the scan compares the argument as typed.
  EXPECT_EQ(scan_args_for_card({"Velthorne:card:AAA"}), std::nullopt);  // exact case only
  EXPECT_EQ(scan_args_for_card({}), std::nullopt);
  // Relative paths are resolved against the working directory.
  auto cwd = fs::current_path();
  fs::current_path(d.path());
  EXPECT_EQ(scan_args_for_card({"first.velthorne"}), "one");
  // The working directory belongs to the whole process, so it is put back before the folder is
  // deleted and other tests run.
  fs::current_path(cwd);
}

TEST(DeepLink, EventPayload) {
  auto ok = parse_deep_link_payload(R"(["velthorne:card:A","velthorne:card:B"])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].href, "velthorne:card:B");
  // One bad element rejects the whole payload, even when a valid link comes before it.
  for (const char* bad : {"", "{}", "\"velthorne:card:A\"", "[1]", R"(["velthorne:card:A","not a url"])", "[",
                          "[null]"})
    EXPECT_FALSE(parse_deep_link_payload(bad)) << bad;
  // An empty array is a valid payload with no links, unlike an empty string.
  EXPECT_TRUE(parse_deep_link_payload("[]"));
}

TEST(DeepLink, LaunchUrlsForTheFacility) {
  std::vector<std::string> schemes = {"velthorne"};
  EXPECT_EQ(deep_link_urls_from_argv({"prog", "velthorne:card:A"}, schemes),
            std::vector<std::string>{"velthorne:card:A"});
  EXPECT_TRUE(deep_link_urls_from_argv({"prog", "https://x.org/"}, schemes).empty());
  // A link counts only as the sole argument after the program name; one extra argument gives an
  // empty result.
  EXPECT_TRUE(deep_link_urls_from_argv({"prog", "velthorne:card:A", "more"}, schemes).empty());
  EXPECT_TRUE(deep_link_urls_from_argv({"prog"}, schemes).empty());
}

// There is room for one card: storing replaces the waiting one, and taking it empties the holder,
// so the same card is not delivered twice.
TEST(DeepLink, PendingCardIsTakenOnce) {
  PendingCard p;
  EXPECT_EQ(p.take(), std::nullopt);
  p.store("a");
  p.store("b");  // newer replaces older
  EXPECT_EQ(p.take(), "b");
  EXPECT_EQ(p.take(), std::nullopt);
}

}  // namespace
}  // namespace desktop
