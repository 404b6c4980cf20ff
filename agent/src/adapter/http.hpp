#pragma once
// The blocking HTTP client (libcurl) through which every adapter and back-end
// talks to its service, and the streaming line reader.
//
// An HttpClient is a small immutable settings value; each request makes its
// own transfer, so one client may be used from many threads at once. Every
// call blocks its thread for the whole exchange.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Settings of a client that carries an API key (cloud back-ends,
// embeddings): 5 s to connect, redirects never followed, so the key cannot be
// sent to another host.
HttpClientOptions api_key_client_options();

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

// What a line handler tells the stream.
enum class LineStep { kMore, kStop };
// Gets each line of the answer body without its line end ("\n" or "\r\n");
// the view is valid during the call only. kStop ends the exchange (the
// transfer is closed, nothing more is read); an error ends it with that error.
using LineHandler = std::function<EngineResult<LineStep>(std::string_view line)>;

// POST with content-type application/json plus `headers`, 600 s total from
// sending until the last byte, the answer body handed to `on_line` line by
// line as soon as each line's bytes arrived (a last line without a line end
// once the body ended cleanly). An error status (400-599) fails before any
// line. A read error (time-out, broken connection, a line that is not UTF-8,
// a line over the size bound) is an Http error after the lines that did
// arrive. Returns when the body ended, the handler stopped or failed.
base::Status<EngineError> http_post_stream(const HttpClient& client, const std::string& url, const std::string& body,
                                           const HeaderPairs& headers, const LineHandler& on_line);

}  // namespace agent
