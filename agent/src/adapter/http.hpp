#pragma once
// The blocking HTTP client (libcurl) through which every adapter and back-end
// talks to its service, and the streaming line reader.
//
// An HttpClient is a small immutable settings value; each request makes its
// own transfer, so one client may be used from many threads at once.
// A LineReader belongs to one thread; dropping it closes the transfer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/src/adapter/engine.hpp"

namespace agent {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // Per-request totals. Tests shorten them; production keeps the defaults.
  std::chrono::milliseconds get_timeout{30'000};
  std::chrono::milliseconds post_timeout{120'000};
  std::chrono::milliseconds stream_timeout{600'000};
  // Local engines follow redirects; clients that carry an API key never do,
  // so the key cannot be sent to another host.
  bool follow_redirects = true;
  // A streamed line longer than this is an error rather than unbounded memory.
  std::size_t max_line_bytes = 16u << 20;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(options) {}
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// A client whose connection set-up is limited to `connect_seconds`.
EngineResult<HttpClient> build_http_client(unsigned connect_seconds);
// Same, with every setting given (tests, cloud clients).
EngineResult<HttpClient> build_http_client(const HttpClientOptions& options);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// GET, 30 s total; the body as text.
EngineResult<std::string> http_get_text(const HttpClient& client, const std::string& url);
// GET, 30 s total; the body as bytes. A body above `max_bytes` is refused
// with Http(`too_large_text`) once that many bytes arrived.
EngineResult<std::string> http_get_bytes(const HttpClient& client, const std::string& url,
                                         std::size_t max_bytes = SIZE_MAX,
                                         std::string_view too_large_text = "response body too large");
// POST with content-type application/json, 120 s total; the body as text.
EngineResult<std::string> http_post_json_text(const HttpClient& client, const std::string& url,
                                              const std::string& body, const HeaderPairs& headers = {});

class LineReader;
// POST with content-type application/json plus `headers`, 600 s total from
// sending until the last byte. Returns once the answer's headers arrived and
// the status is a success; the body is then read line by line.
EngineResult<LineReader> http_post_stream(const HttpClient& client, const std::string& url,
                                          const std::string& body, const HeaderPairs& headers = {});

namespace detail {
struct Transfer;
}

// Yields one line of the answer body at a time, without its line end ("\n" or
// "\r\n"), then the end (nullopt). A read error (time-out, broken connection,
// a line that is not UTF-8, a line over the size bound) is an Http error.
// Each line is handed out as soon as its bytes arrived.
class LineReader {
 public:
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  EngineResult<std::optional<std::string>> next();
  // As next(), without a copy: the view points into the reader's buffer and
  // stays valid until the next call on this reader.
  EngineResult<std::optional<std::string_view>> next_view();

 private:
  friend EngineResult<LineReader> http_post_stream(const HttpClient&, const std::string&,
                                                   const std::string&, const HeaderPairs&);
  explicit LineReader(std::unique_ptr<detail::Transfer> t);
  std::unique_ptr<detail::Transfer> t_;
};

// Checks UTF-8 well-formedness (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace agent
