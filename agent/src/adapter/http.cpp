#include "agent/src/adapter/http.hpp"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace agent {

std::string EngineError::to_string() const {
  return (kind == Kind::Http ? "engine http error: " : "engine response parse error: ") + text;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII runs, eight bytes at a time: the common case for engine output.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n + 1;
  }
  return true;
}

namespace detail {

// One request and its answer. The callbacks fill the buffer and note the
// status; they stop the transfer (by returning a short count) as soon as the
// answer is known to be an error, so an error body is never read.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  HttpClientOptions opts;

  bool streaming = false;
  std::size_t max_body = SIZE_MAX;
  std::string too_large_text;

  long status = 0;
  bool saw_location = false;
  bool headers_done = false;
  bool status_error = false;
  bool redirect_refused = false;
  bool too_large = false;
  bool line_too_long = false;

  std::string buf;
  std::size_t head = 0;        // start of the first unread line
  std::size_t scan = 0;        // no '\n' in [head, scan)
  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (multi != nullptr) {
      if (easy != nullptr) curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  EngineError error() const {
    if (status_error) return EngineError::http("HTTP status " + std::to_string(status) + " for url (" + url + ")");
    if (redirect_refused)
      return EngineError::http("redirect not followed: HTTP status " + std::to_string(status) + " for url (" + url +
                               ")");
    if (line_too_long)
      return EngineError::http("stream line longer than " + std::to_string(opts.max_line_bytes) + " bytes");
    if (too_large) return EngineError::http(too_large_text);
    std::string text = curl_easy_strerror(result);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    return EngineError::http(text + " (" + url + ")");
  }
  bool failed() const {
    return status_error || redirect_refused || line_too_long || too_large || result != CURLE_OK;
  }
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->saw_location = false;
    return len;
  }
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) t->saw_location = true;
  if (line != "\r\n" && line != "\n") return len;
  // End of one response's headers.
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status < 200) return len;
  if (t->status >= 300 && t->status < 400 && t->saw_location) {
    if (t->opts.follow_redirects) return len;  // libcurl goes on to the next hop
    t->redirect_refused = true;
    return 0;
  }
  if (t->status >= 400 && t->status <= 599) {
    t->status_error = true;
    return 0;
  }
  t->headers_done = true;
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!t->streaming) {
    if (t->buf.size() + len > t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->buf.append(data, len);
    return len;
  }
  // Bound the unfinished last line; complete lines are taken by next().
  const void* nl = memrchr(data, '\n', len);
  std::size_t tail = nl != nullptr ? len - (static_cast<const char*>(nl) - data) - 1 : t->buf.size() - t->head + len;
  if (tail > t->opts.max_line_bytes) {
    t->line_too_long = true;
    return 0;
  }
  t->buf.append(data, len);
  return len;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EngineResult<std::unique_ptr<Transfer>> make_transfer(const HttpClient& client, const std::string& url,
                                                      std::chrono::milliseconds total, const std::string* body,
                                                      const HeaderPairs& extra) {
  global_init();
  auto t = std::make_unique<Transfer>();
  t->opts = client.options();
  t->url = url;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return base::err(EngineError::http("cannot create HTTP transfer"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->opts.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (t->opts.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body->c_str());
    t->headers = curl_slist_append(t->headers, "content-type: application/json");
    // No 100-continue round trip for large bodies.
    t->headers = curl_slist_append(t->headers, "Expect:");
  }
  for (const auto& [name, value] : extra) {
    std::string h = name + ": " + value;
    t->headers = curl_slist_append(t->headers, h.c_str());
  }
  if (t->headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

EngineResult<std::string> perform(std::unique_ptr<Transfer> t) {
  t->result = curl_easy_perform(t->easy);
  if (t->failed()) return base::err(t->error());
  return std::move(t->buf);
}

}  // namespace
}  // namespace detail

EngineResult<HttpClient> build_http_client(unsigned connect_seconds) {
  HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(connect_seconds);
  return build_http_client(o);
}

EngineResult<HttpClient> build_http_client(const HttpClientOptions& options) {
  detail::global_init();
  if (curl_version_info(CURLVERSION_NOW) == nullptr) return base::err(EngineError::http("HTTP library unavailable"));
  return HttpClient(options);
}

EngineResult<std::string> http_get_text(const HttpClient& client, const std::string& url) {
  auto t = VEL_TRY(detail::make_transfer(client, url, client.options().get_timeout, nullptr, {}));
  return detail::perform(std::move(t));
}

EngineResult<std::string> http_get_bytes(const HttpClient& client, const std::string& url, std::size_t max_bytes,
                                         std::string_view too_large_text) {
  auto t = VEL_TRY(detail::make_transfer(client, url, client.options().get_timeout, nullptr, {}));
  t->max_body = max_bytes;
  t->too_large_text = too_large_text;
  return detail::perform(std::move(t));
}

EngineResult<std::string> http_post_json_text(const HttpClient& client, const std::string& url,
                                              const std::string& body, const HeaderPairs& headers) {
  auto t = VEL_TRY(detail::make_transfer(client, url, client.options().post_timeout, &body, headers));
  return detail::perform(std::move(t));
}

EngineResult<LineReader> http_post_stream(const HttpClient& client, const std::string& url, const std::string& body,
                                          const HeaderPairs& headers) {
  auto t = VEL_TRY(detail::make_transfer(client, url, client.options().stream_timeout, &body, headers));
  t->streaming = true;
  t->multi = curl_multi_init();
  if (t->multi == nullptr) return base::err(EngineError::http("cannot create HTTP transfer"));
  curl_multi_add_handle(t->multi, t->easy);
  LineReader reader(std::move(t));
  // Wait for the status: an error status fails here, before any line is read.
  while (!reader.t_->headers_done && !reader.t_->done) {
    int running = 0;
    curl_multi_perform(reader.t_->multi, &running);
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(reader.t_->multi, &queued))
        if (m->msg == CURLMSG_DONE) reader.t_->result = m->data.result;
      reader.t_->done = true;
      break;
    }
    if (!reader.t_->headers_done) curl_multi_poll(reader.t_->multi, nullptr, 0, 1000, nullptr);
  }
  // A failure after the headers (a body cut short) surfaces from next(),
  // after the lines that did arrive.
  if (!reader.t_->headers_done && reader.t_->failed()) return base::err(reader.t_->error());
  return reader;
}

LineReader::LineReader(std::unique_ptr<detail::Transfer> t) : t_(std::move(t)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

EngineResult<std::optional<std::string>> LineReader::next() {
  auto line = VEL_TRY(next_view());
  if (!line) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*line));
}

EngineResult<std::optional<std::string_view>> LineReader::next_view() {
  detail::Transfer& t = *t_;
  // Drop consumed bytes once they dominate the buffer: amortised O(1). Done
  // here, not after handing a line out, so the last view stayed valid.
  if (t.head > 8192 && t.head * 2 > t.buf.size()) {
    t.buf.erase(0, t.head);
    t.scan -= t.head;
    t.head = 0;
  }
  for (;;) {
    std::size_t nl = t.buf.find('\n', t.scan);
    if (nl != std::string::npos || (t.done && !t.failed() && t.head < t.buf.size())) {
      std::size_t stop = nl != std::string::npos ? nl : t.buf.size();
      std::string_view line(t.buf.data() + t.head, stop - t.head);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      t.head = t.scan = nl != std::string::npos ? nl + 1 : t.buf.size();
      if (line.size() > t.opts.max_line_bytes) {
        t.line_too_long = true;
        return base::err(t.error());
      }
      if (!is_valid_utf8(line)) return base::err(EngineError::http("response body is not valid UTF-8"));
      return std::optional<std::string_view>(line);
    }
    t.scan = t.buf.size();
    if (t.done) {
      if (t.failed()) return base::err(t.error());
      return std::optional<std::string_view>();
    }
    std::size_t before = t.buf.size();
    int running = 0;
    curl_multi_perform(t.multi, &running);
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(t.multi, &queued))
        if (m->msg == CURLMSG_DONE) t.result = m->data.result;
      t.done = true;
      continue;
    }
    if (t.buf.size() == before) curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace agent
