#include "agent/src/adapter/http.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace agent {

std::string EngineError::to_string() const {
  return (kind == Kind::Http ? "engine http error: " : "engine response parse error: ") + text;
}

namespace detail {

// Hands out this thread's parked easy handle (reset to its defaults), else a
// new one. A handle that performed before keeps its internal multi handle,
// so the next transfer on the thread skips building one (and its wake-up
// socket pair) per request; connections live in the shared caches either way.
class EasyCache {
 public:
  ~EasyCache() {
    if (parked_ != nullptr) curl_easy_cleanup(parked_);
  }
  static CURL* take() {
    auto& c = mine();
    if (c.parked_ == nullptr) return curl_easy_init();
    CURL* e = std::exchange(c.parked_, nullptr);
    curl_easy_reset(e);
    return e;
  }
  // Keeps `e` for the thread's next transfer (one at most).
  static void give_back(CURL* e) {
    auto& c = mine();
    if (c.parked_ == nullptr) {
      c.parked_ = e;
    } else {
      curl_easy_cleanup(e);
    }
  }

 private:
  static EasyCache& mine() {
    thread_local EasyCache cache;
    return cache;
  }
  CURL* parked_ = nullptr;
};

// One request and its answer. The callbacks fill the buffer (or hand out
// lines) and note the status; they stop the transfer (by returning a short
// count) as soon as the answer is known to be an error, so an error body is
// never read.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  HttpClientOptions opts;

  // Streaming: the complete lines of each read go to the handler from inside
  // the write callback, in one batch, so each is handed out as soon as it
  // arrived and complete lines are never copied; only a line split across
  // reads is carried over in `buf`.
  const LinesHandler* on_lines = nullptr;
  std::optional<EngineError> line_error;  // from the handler or the line checks
  bool stopped = false;                   // the handler said kStop
  std::exception_ptr thrown;              // from the handler, rethrown after the transfer
  std::size_t max_body = SIZE_MAX;
  std::string too_large_text;

  long status = 0;
  bool saw_location = false;
  bool status_error = false;
  bool redirect_refused = false;
  bool too_large = false;
  bool line_too_long = false;
  bool idle_expired = false;
  bool abandoned = false;  // the thread's stop probe said so
  curl_off_t last_down = 0, last_up = 0;
  std::chrono::steady_clock::time_point last_data{};

  std::string buf;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) EasyCache::give_back(easy);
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
    if (abandoned) return EngineError::http(std::string(kEngineRequestAbandoned));
    if (idle_expired) {
      return EngineError::http("no data for " + std::to_string(opts.idle_timeout.count()) + " ms (" + url + ")");
    }
    std::string text = curl_easy_strerror(result);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    return EngineError::http(text + " (" + url + ")");
  }
  bool failed() const {
    return status_error || redirect_refused || line_too_long || too_large || idle_expired || abandoned ||
           result != CURLE_OK;
  }
};

namespace {

// True when every byte is below 0x80 (16 at a time: engine lines are
// mostly ASCII, and then need no UTF-8 decoding).
bool ascii_only(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
#if defined(__SSE2__)
  // Four independent ORs per 64 bytes: one chain would wait on each OR.
  auto load = [](const char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
  for (; n >= 64; p += 64, n -= 64) {
    a0 = _mm_or_si128(a0, load(p));
    a1 = _mm_or_si128(a1, load(p + 16));
    a2 = _mm_or_si128(a2, load(p + 32));
    a3 = _mm_or_si128(a3, load(p + 48));
  }
  for (; n >= 16; p += 16, n -= 16) a0 = _mm_or_si128(a0, load(p));
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a0, a1), _mm_or_si128(a2, a3))) != 0) return false;
#endif
  unsigned char any = 0;
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return any < 0x80;
}

thread_local EngineReadListener* read_listener = nullptr;
thread_local bool read_open = false;
thread_local EngineStopProbe* stop_probe = nullptr;

// Asks this thread's probe; a transfer it stops is marked so.
bool stop_now(Transfer& t) {
  if (stop_probe == nullptr || !stop_probe->stop_requested()) return false;
  t.abandoned = true;
  return true;
}

// Marks one read's delivery on this thread. end() tells the listener; a read
// left by an error or a throw is only closed (the generation's end flushes).
class ReadMark {
 public:
  ReadMark() : outer_(read_open) { read_open = true; }
  ~ReadMark() { read_open = outer_; }
  void end() {
    read_open = outer_;
    if (!outer_ && read_listener != nullptr) read_listener->read_ended();
  }
  ReadMark(const ReadMark&) = delete;
  ReadMark& operator=(const ReadMark&) = delete;

 private:
  bool outer_;
};

// Hands whole lines (`text` ends with '\n') to the handler; false when the
// transfer must stop.
bool deliver(Transfer& t, std::string_view text) {
  StreamLines lines(text, t.opts.max_line_bytes);
  ReadMark read;
  try {
    while (!lines.done()) {
      auto step = (*t.on_lines)(lines);
      if (!step) {
        t.line_error = std::move(step).error();
        return false;
      }
      if (*step == LineStep::kStop) {
        t.stopped = true;
        read.end();
        return false;
      }
    }
    read.end();
  } catch (...) {
    // Unwinding through libcurl is not allowed; it resumes after the transfer.
    t.thrown = std::current_exception();
    return false;
  }
  switch (lines.fault()) {
    case StreamLines::Fault::kNone:
      return true;
    case StreamLines::Fault::kTooLong:
      t.line_too_long = true;
      return false;
    case StreamLines::Fault::kNotUtf8:
      t.line_error = EngineError::http("response body is not valid UTF-8");
      return false;
  }
  return false;
}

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
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (stop_now(*t)) return 0;
  if (t->on_lines == nullptr) {
    if (t->buf.size() + len > t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->buf.append(data, len);
    return len;
  }
  const char* p = data;
  const char* const end = data + len;
  if (!t->buf.empty()) {
    // The rest of a line begun in an earlier read.
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', len));
    if (nl == nullptr) {
      if (t->buf.size() + len > t->opts.max_line_bytes) {
        t->line_too_long = true;
        return 0;
      }
      t->buf.append(p, len);
      return len;
    }
    t->buf.append(p, static_cast<std::size_t>(nl + 1 - p));
    const bool more = deliver(*t, t->buf);
    t->buf.clear();
    if (!more) return 0;
    p = nl + 1;
  }
  // Every complete line of this read in one batch.
  if (const auto* last = static_cast<const char*>(memrchr(p, '\n', static_cast<std::size_t>(end - p)))) {
    if (!deliver(*t, std::string_view(p, static_cast<std::size_t>(last + 1 - p)))) return 0;
    p = last + 1;
  }
  // Bound the unfinished last line.
  if (static_cast<std::size_t>(end - p) > t->opts.max_line_bytes) {
    t->line_too_long = true;
    return 0;
  }
  t->buf.append(p, static_cast<std::size_t>(end - p));
  return len;
}

// Called by libcurl about once a second, and on every read: fails the
// transfer once nothing arrived for the idle limit.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (stop_now(*t)) return 1;
  if (t->opts.idle_timeout.count() <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_data = now;
    return 0;
  }
  if (now - t->last_data < t->opts.idle_timeout) return 0;
  t->idle_expired = true;
  return 1;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One connection and DNS cache for every transfer of the process: a
// transfer after another to the same service reuses its connection (and
// TLS session) instead of paying a connect and handshake per request.
// Built once and never freed (transfers may run until the process ends).
CURLSH* shared_caches() {
  static CURLSH* const share = [] {
    struct Locks {
      std::mutex mu[CURL_LOCK_DATA_LAST];
    };
    static Locks locks;
    CURLSH* sh = curl_share_init();
    if (sh == nullptr) return sh;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void*) { locks.mu[data].lock(); });
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { locks.mu[data].unlock(); });
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }();
  return share;
}

EngineResult<std::unique_ptr<Transfer>> make_transfer(const HttpClient& client, const std::string& url,
                                                      std::chrono::milliseconds total, const std::string* body,
                                                      const HeaderPairs& extra) {
  global_init();
  auto t = std::make_unique<Transfer>();
  t->opts = client.options();
  t->url = url;
  t->easy = EasyCache::take();
  if (t->easy == nullptr) return base::err(EngineError::http("cannot create HTTP transfer"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->opts.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (CURLSH* sh = shared_caches()) curl_easy_setopt(e, CURLOPT_SHARE, sh);
  if (t->opts.idle_timeout.count() > 0 || stop_probe != nullptr) {
    // libcurl's own low-speed limit averages over several seconds, so a
    // burst just before a silence hides it; this watches the silence itself.
    // It is also where a silent engine's unwanted answer is noticed.
    t->last_data = std::chrono::steady_clock::now();
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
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

bool engine_read_open() { return detail::read_open; }

EngineReadListening::EngineReadListening(EngineReadListener& listener) : previous_(detail::read_listener) {
  detail::read_listener = &listener;
}

EngineReadListening::~EngineReadListening() { detail::read_listener = previous_; }

EngineStopWatch::EngineStopWatch(EngineStopProbe& probe) : previous_(detail::stop_probe) { detail::stop_probe = &probe; }

EngineStopWatch::~EngineStopWatch() { detail::stop_probe = previous_; }

HttpClientOptions api_key_client_options() {
  HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(5);
  o.follow_redirects = false;
  return o;
}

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

base::Status<EngineError> http_post_stream_lines(const HttpClient& client, const std::string& url,
                                                 const std::string& body, const HeaderPairs& headers,
                                                 const LinesHandler& on_lines) {
  auto t = VEL_TRY(detail::make_transfer(client, url, client.options().stream_timeout, &body, headers));
  t->on_lines = &on_lines;
  t->result = curl_easy_perform(t->easy);
  if (t->thrown) std::rethrow_exception(t->thrown);
  if (t->line_error) return base::err(std::move(*t->line_error));
  if (t->stopped) return {};
  if (t->failed()) return base::err(t->error());
  // A last line without a line end counts once the body ended cleanly.
  if (!t->buf.empty()) {
    std::string last = std::move(t->buf);
    t->buf.clear();
    last.push_back('\n');
    if (!detail::deliver(*t, last)) {
      if (t->thrown) std::rethrow_exception(t->thrown);
      if (t->line_error) return base::err(std::move(*t->line_error));
      if (t->line_too_long) return base::err(t->error());
    }
  }
  return {};
}

base::Status<EngineError> http_post_stream(const HttpClient& client, const std::string& url, const std::string& body,
                                           const HeaderPairs& headers, const LineHandler& on_line) {
  return http_post_stream_lines(client, url, body, headers,
                                [&](StreamLines& lines) { return each_line(lines, on_line); });
}

bool StreamLines::is_utf8(std::string_view line) { return detail::ascii_only(line) || base::utf8::valid(line); }

void StreamLines::check_ascii() {
  ascii_ = detail::ascii_only(rest());
  checked_ascii_ = true;
}

}  // namespace agent
