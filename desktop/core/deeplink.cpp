/*
 * Turns link and file arguments into card text and holds the newest text until it is taken. An
 * argument or payload element first becomes a Url through parse_url; handle_deep_link_url then
 * either hands back the link's own serialisation or reads the file a "file" URL points at.
 * Failures along that path come back as an empty optional, so a scan can move on to the next
 * argument. Only PendingCard keeps state between calls, under its own mutex; the rest works on its
 * arguments and the file system.
 */
#include "desktop/core/deeplink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace desktop {
namespace {

// Plain ASCII ranges, independent of the locale; bytes of multi-byte UTF-8 characters match
// neither test.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for a non-hex character, which percent_decode uses to tell an escape from a literal
// '%'.
int hex_digit_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes an unsigned char so that the shift yields an index from 0 to 15 even for bytes above 0x7F:
// 0xC3 becomes "%C3".
void percent_encode_byte(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Encodes C0 controls, non-ASCII bytes and the extra characters given.
std::string encode_set(std::string_view s, std::string_view extra) {
  // '%' is in none of the sets passed here, so escapes already in the text survive: "a%20b c" with
  // a space in the set gives "a%20b%20c", not "a%2520b%20c".
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || extra.find(ch) != std::string_view::npos)
      percent_encode_byte(out, c);
    else
      out += ch;
  }
  return out;
}

// nullopt on a decoded NUL (never a valid path byte).
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A '%' without two hex digits after it is kept literally, so "100%" decodes to itself, while
    // "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      c = static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// Expects a scheme already in lower case, as parse_url builds it.
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Lexical dot-segment removal of an absolute path ("/a/./b/../c" -> "/a/c").
std::string remove_dot_segments(std::string_view path) {
  // The views point into the caller's path, which must outlive this call; the result is a fresh
  // string.
  std::vector<std::string_view> out;
  std::size_t start = 1;
  bool trailing_slash = false;
  // The bound is <= so that a path ending in '/' yields one last empty segment, which puts the
  // slash back: "/a/" gives "a" and "", joined as "/a/".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    bool last = end == path.size();
    if (seg == "." || seg == "%2e" || seg == "%2E") {
      trailing_slash = last;
    } else if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e" || seg == ".%2E" ||
               seg == "%2E." || seg == "%2E%2E") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a". As the
      // last segment it leaves a slash: "/a/b/.." becomes "/a/".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string r;
  for (auto seg : out) {
    r += '/';
    r += seg;
  }
  if (r.empty() || trailing_slash) r += '/';
  return r;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // Leading/trailing C0 controls and spaces go; tabs and newlines inside too.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string in;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  auto colon = in.find(':');
  // The scheme must start with a letter, so a plain path such as "/home/x" is refused here, as is
  // text without a colon.
  if (colon == std::string::npos || colon == 0 || !is_alpha(in[0])) return std::nullopt;
  Url url;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = in[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme += lower(c);
  }
  std::string rest = in.substr(colon + 1);
  std::string fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before the query because a '?' after '#' belongs to the fragment:
  // "x#a?b" has the fragment "a?b" and no query.
  if (auto h = rest.find('#'); h != std::string::npos) {
    fragment = rest.substr(h + 1), rest.resize(h), has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1), rest.resize(q), has_query = true;
  }
  std::string tail;
  // Appends, not "?" + text: g++ 12 at -O3 warns falsely (-Wrestrict) on that.
  if (has_query) tail.append("?").append(encode_set(query, " \"#<>"));
  if (has_fragment) tail.append("#").append(encode_set(fragment, " \"<>`"));

  if (!special_scheme(url.scheme)) {
    // Opaque path (a card magnet keeps its text as given).
    if (rest.rfind("//", 0) == 0) {
      auto slash = rest.find('/', 2);
      url.host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      url.path = slash == std::string::npos ? "" : encode_set(rest.substr(slash), " \"<>`#?{}");
      url.href = url.scheme + "://" + encode_set(url.host, "") + url.path + tail;
    } else {
      // Only controls and non-ASCII bytes are escaped here, so "velthorne:a b" keeps its space in
      // the path; a space in the query would become "%20".
      url.path = encode_set(rest, "");
      url.href = url.scheme + ":" + url.path + tail;
    }
    return url;
  }

  // Backslashes count as slashes for special schemes. The query and fragment are already split
  // off, so theirs stay untouched.
  for (char& c : rest)
    if (c == '\\') c = '/';
  std::string host, path;
  if (rest.rfind("//", 0) == 0) {
    auto slash = rest.find('/', 2);
    host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    path = slash == std::string::npos ? "/" : rest.substr(slash);
  } else {
    if (url.scheme != "file") return std::nullopt;  // special non-file needs a host
    // A "file" URL may omit the "//" part: both "file:/a" and "file:a" get the path "/a" and an
    // empty host.
    path = rest.empty() || rest[0] != '/' ? "/" + rest : rest;
  }
  auto decoded_host = percent_decode(host);
  if (!decoded_host) return std::nullopt;
  // Lower-casing follows decoding so that escaped capitals are folded too: "%41b" becomes "ab".
  for (char& c : *decoded_host) c = lower(c);
  // Forbidden host code points (checked after decoding, so an escaped one
  // is refused too); user info is not supported. A port is for web schemes.
  std::string_view forbidden = url.scheme == "file" ? " #/?@\\<>^|%[]:" : " #/?@\\<>^|%";
  for (char c : *decoded_host)
    if (forbidden.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) == 0x7F)
      return std::nullopt;
  if (url.scheme != "file" && decoded_host->empty()) return std::nullopt;
  url.host = (url.scheme == "file" && *decoded_host == "localhost") ? "" : *decoded_host;
  // Dot segments go while the path is still escaped, which is why remove_dot_segments also knows
  // the "%2e" spellings. The href keeps this escaped form; only the path of a "file" URL is
  // decoded afterwards, for use with the file system.
  std::string clean = remove_dot_segments(encode_set(path, " \"<>`#?{}"));
  url.href = url.scheme + "://" + url.host + clean + tail;
  if (url.scheme == "file") {
    auto p = percent_decode(clean);
    if (!p) return std::nullopt;
    url.path = *p;
  } else {
    url.path = clean;
  }
  return url;
}

std::string file_url_from_path(std::string_view path) {
  std::string out = "file://";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = is_alpha(ch) || is_digit(ch) || std::string_view("/-._~!$&'()*+,;=:@").find(ch) !=
                                                     std::string_view::npos;
    if (keep) out += ch;
    else percent_encode_byte(out, c);
  }
  return out;
}

namespace {

bool iends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (lower(tail[i]) != lower(suffix[i])) return false;
  return true;
}

bool has_card_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // ".velthorne" alone has none
  auto ext = name.substr(dot + 1);
  // The length test turns the suffix match into a whole match without regard to case:
  // "x.VELTHORNE" passes, "x.myvelthorne" does not.
  return ext.size() == 9 && iends_with(ext, "velthorne");
}

// Resolves symbolic links and relative parts against the file system, so it fails for a path that
// does not exist.
std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> read_card_file(const std::string& path) {
  // Non-blocking open: a FIFO named like a card must not hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the type and size belong to the very file that is read
  // below. Directories, FIFOs and devices are refused; a size of exactly kMaxCardFileBytes is
  // still accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > kMaxCardFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  text.resize(kMaxCardFileBytes);
  std::size_t got = 0;
  // One read may return less than asked, so reading goes on until end of file or a full buffer.
  // The buffer size also caps a file that grows after the size check.
  while (got < kMaxCardFileBytes) {
    ssize_t n = ::read(fd, text.data() + got, kMaxCardFileBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the unused part of the buffer before the UTF-8 check, so the zero padding never reaches
  // the card text.
  text.resize(got);
  if (!base::utf8::valid(text)) return std::nullopt;
  return text;
}

}  // namespace

// A card link is its own text and needs no file access. For files the extension is tested on the
// resolved path, so a link named "a.velthorne" that points to "notes.txt" gives nothing.
std::optional<std::string> handle_deep_link_url(const Url& url) {
  if (url.scheme == "velthorne") return url.href;
  if (url.scheme != "file") return std::nullopt;
  if (!url.host.empty() && url.host != "localhost") return std::nullopt;
  if (url.path.empty() || url.path[0] != '/') return std::nullopt;
  auto canon = canonical(url.path);
  if (!canon || !has_card_extension(*canon)) return std::nullopt;
  return read_card_file(*canon);
}

std::optional<Url> card_url_from_arg(std::string_view arg) {
  // Both "velthorne:" and ".velthorne" are 10 characters long. The link prefix must be in lower
  // case here, while the file suffix matches in any case.
  if (arg.size() >= 10 && arg.rfind("velthorne:", 0) == 0) return parse_url(arg);
  if (arg.size() >= 10 && iends_with(arg, ".velthorne")) {
    auto canon = canonical(std::string(arg));
    if (!canon) return std::nullopt;
    return parse_url(file_url_from_path(*canon));
  }
  return std::nullopt;
}

// An argument that parses but yields no text, such as an unreadable file, does not end the search;
// later ones still get their turn.
std::optional<std::string> scan_args_for_card(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    auto url = card_url_from_arg(a);
    if (!url) continue;
    if (auto text = handle_deep_link_url(*url)) return text;
  }
  return std::nullopt;
}

std::optional<std::vector<Url>> parse_deep_link_payload(std::string_view payload) {
  // The false argument makes the parser return a discarded value instead of throwing. An empty
  // array is valid and gives an empty list, unlike a bad payload.
  auto doc = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<Url> out;
  for (const auto& e : doc) {
    if (!e.is_string()) return std::nullopt;
    auto url = parse_url(e.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    out.push_back(std::move(*url));
  }
  return out;
}

std::vector<std::string> deep_link_urls_from_argv(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& schemes) {
  // The count includes the program name in argv[0]. Entries in schemes must be lower case, since
  // they are compared with the parsed, lower-cased scheme.
  if (argv.size() != 2) return {};
  auto url = parse_url(argv[1]);
  if (!url) return {};
  for (const auto& s : schemes)
    if (url->scheme == s) return {url->href};
  return {};
}

// Replaces a card that was not yet taken; there is no queue.
void PendingCard::store(std::string text) {
  std::lock_guard lock(mu_);
  value_ = std::move(text);
}

std::optional<std::string> PendingCard::take() {
  std::lock_guard lock(mu_);
  auto v = std::move(value_);
  // A moved-from optional still holds a value, so without the reset the next take would return a
  // leftover string instead of nothing.
  value_.reset();
  return v;
}

}  // namespace desktop
