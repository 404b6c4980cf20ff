#pragma once
// Deep links and card files: turning "velthorne:" links, "file:" URLs and
// ".velthorne" arguments into card text, and the pending-card slot the page
// takes it from. No toolkit; file reads block the caller.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

inline constexpr std::size_t kMaxCardFileBytes = 262144;

// The parts of a URL this program looks at.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // special schemes only; "localhost" of file URLs is ""
  std::string path;    // file: percent-decoded absolute path; others: as serialised
  std::string href;    // the whole serialisation
};

// Parses an absolute URL. Whitespace around it and tabs/newlines inside are
// dropped and the scheme is lower-cased, as browsers do; the rest is kept.
std::optional<Url> parse_url(std::string_view text);

// "file://" URL of an absolute path, bytes outside the safe set escaped.
std::string file_url_from_path(std::string_view path);

// Card text behind a URL, or nothing (never an error: a link that gives no
// card is ignored).
std::optional<std::string> handle_deep_link_url(const Url& url);

// A command-line argument that names a card link or a card file, as a URL.
std::optional<Url> card_url_from_arg(std::string_view arg);

// The card text of the first argument that yields one.
std::optional<std::string> scan_args_for_card(const std::vector<std::string>& args);

// Payload of "deep-link://new-url": a JSON array of URL texts. Nothing when
// it does not parse or any element is not a valid URL.
std::optional<std::vector<Url>> parse_deep_link_payload(std::string_view payload);

// URLs a launch hands to the deep-link facility: exactly one argument after
// the program name that is a URL of one of `schemes`.
std::vector<std::string> deep_link_urls_from_argv(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& schemes);

// The newest card text not yet taken by the page. Thread-safe.
class PendingCard {
 public:
  void store(std::string text);
  std::optional<std::string> take();

 private:
  std::mutex mu_;
  std::optional<std::string> value_;
};

}  // namespace desktop
