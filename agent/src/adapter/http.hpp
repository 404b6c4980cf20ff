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
#include <cstring>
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
  // A transfer that receives nothing for this long fails, whatever its total
  // limit (0: no such limit). With a total of 0 (no limit) this bounds a long
  // stream by its silences instead of its length. Checked about once a second.
  std::chrono::milliseconds idle_timeout{0};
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

// The pieces of one engine read, for a sink that would rather publish them
// together than one by one (a lock per read instead of per piece). While the
// stream reader hands over the lines of one read, `engine_read_open()` is
// true on that thread; once they are handled, the listener installed on the
// thread (if any) hears `read_ended()`, still on that thread. A piece that
// arrives while no read is open (an adapter that does not stream) is to be
// published at once.
class EngineReadListener {
 public:
  virtual void read_ended() = 0;

 protected:
  ~EngineReadListener() = default;
};
bool engine_read_open();
// Installs `listener` on this thread for the scope's life.
class EngineReadListening {
 public:
  explicit EngineReadListening(EngineReadListener& listener);
  ~EngineReadListening();
  EngineReadListening(const EngineReadListening&) = delete;
  EngineReadListening& operator=(const EngineReadListening&) = delete;

 private:
  EngineReadListener* previous_;
};

// Whether the answer an engine is sending on this thread is still wanted.
// While a probe is installed on a thread, every transfer made there asks it
// at each read and about once a second while the engine is silent; once it
// answers true the transfer ends at once, its connection closed (so the
// engine stops generating), with the error kEngineRequestAbandoned.
class EngineStopProbe {
 public:
  virtual bool stop_requested() = 0;

 protected:
  ~EngineStopProbe() = default;
};
// Installs `probe` on this thread for the scope's life.
class EngineStopWatch {
 public:
  explicit EngineStopWatch(EngineStopProbe& probe);
  ~EngineStopWatch();
  EngineStopWatch(const EngineStopWatch&) = delete;
  EngineStopWatch& operator=(const EngineStopWatch&) = delete;

 private:
  EngineStopProbe* previous_;
};
inline constexpr std::string_view kEngineRequestAbandoned = "engine request closed: nobody collects the answer";

// What a line handler tells the stream.
enum class LineStep { kMore, kStop };
// Gets each line of the answer body without its line end ("\n" or "\r\n");
// the view is valid during the call only. kStop ends the exchange (the
// transfer is closed, nothing more is read); an error ends it with that error.
using LineHandler = std::function<EngineResult<LineStep>(std::string_view line)>;

// The complete lines of one read of an answer body, for a handler that takes
// them all in one call (no call per line on the hot path). next() gives
// each line without its line end, checked: within the size bound and UTF-8;
// a line that fails ends the batch (and the exchange, with its error). The
// views are valid during the handler's call only.
class StreamLines {
 public:
  enum class Fault { kNone, kTooLong, kNotUtf8 };
  // `text` is whole lines, each ending with '\n'.
  StreamLines(std::string_view text, std::size_t max_line_bytes)
      : p_(text.data()), end_(text.data() + text.size()), max_(max_line_bytes) {}

  // The next line; false when none is left or it failed its checks.
  bool next(std::string_view& line) {
    if (p_ == end_) return false;
    const auto* nl = static_cast<const char*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
    std::string_view l(p_, static_cast<std::size_t>(nl - p_));
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > max_) return fail(Fault::kTooLong);
    if (!checked_ascii_) check_ascii();
    if (!ascii_ && !is_utf8(l)) return fail(Fault::kNotUtf8);
    p_ = nl + 1;
    line = l;
    return true;
  }
  // The lines not yet taken, for a reader that finds a line's end itself.
  std::string_view rest() const { return {p_, static_cast<std::size_t>(end_ - p_)}; }
  // Takes the first line of rest(), found to be `line_bytes` long (valid
  // UTF-8) and `used` bytes with its line end. False, with nothing taken,
  // when it is over the size bound: next() then reports it.
  bool take(std::size_t line_bytes, std::size_t used) {
    if (line_bytes > max_) return false;
    p_ += used;
    return true;
  }
  bool done() const { return p_ == end_; }
  Fault fault() const { return fault_; }

 private:
  static bool is_utf8(std::string_view line);
  // Whether the rest holds no byte >= 0x80 (then no line needs a UTF-8
  // check); worked out once, when the first line is split off here.
  void check_ascii();
  bool fail(Fault f) {
    fault_ = f;
    p_ = end_;
    return false;
  }
  const char* p_;
  const char* end_;
  std::size_t max_;
  bool checked_ascii_ = false;
  bool ascii_ = false;
  Fault fault_ = Fault::kNone;
};

// Takes the lines of one batch, in order; kMore once all were taken (or
// one failed its checks), kStop or an error at the line that says so.
using LinesHandler = std::function<EngineResult<LineStep>(StreamLines& lines)>;

// Runs `on_line` on each line of `lines` (inlined into the caller's loop);
// stops at the first kStop or error and returns it.
template <typename F>
EngineResult<LineStep> each_line(StreamLines& lines, F&& on_line) {
  std::string_view line;
  while (lines.next(line)) {
    auto step = on_line(line);
    if (!step || *step == LineStep::kStop) return step;
  }
  return LineStep::kMore;
}

// each_line for a reader that can read a line where it lies: `match(rest,
// line, used)` returns what it read of the first line of `rest` (null to
// leave it to `on_line`), with `line` and `used` set as for
// StreamLines::take; `on_match(line, *read)` handles it.
template <typename Match, typename OnMatch, typename OnLine>
EngineResult<LineStep> each_line_in_place(StreamLines& lines, Match&& match, OnMatch&& on_match, OnLine&& on_line) {
  std::string_view line;
  for (;;) {
    std::size_t used = 0;
    if (const auto* read = match(lines.rest(), line, used); read != nullptr && lines.take(line.size(), used)) {
      auto step = on_match(line, *read);
      if (!step || *step == LineStep::kStop) return step;
      continue;
    }
    if (!lines.next(line)) return LineStep::kMore;
    auto step = on_line(line);
    if (!step || *step == LineStep::kStop) return step;
  }
}

// POST with content-type application/json plus `headers`, 600 s total from
// sending until the last byte, the answer body handed to `on_line` line by
// line as soon as each line's bytes arrived (a last line without a line end
// once the body ended cleanly). An error status (400-599) fails before any
// line. A read error (time-out, broken connection, a line that is not UTF-8,
// a line over the size bound) is an Http error after the lines that did
// arrive. Returns when the body ended, the handler stopped or failed.
base::Status<EngineError> http_post_stream(const HttpClient& client, const std::string& url, const std::string& body,
                                           const HeaderPairs& headers, const LineHandler& on_line);
// Same, the lines of each read handed over in one batch, each batch as soon
// as its read arrived.
base::Status<EngineError> http_post_stream_lines(const HttpClient& client, const std::string& url,
                                                 const std::string& body, const HeaderPairs& headers,
                                                 const LinesHandler& on_lines);

}  // namespace agent
