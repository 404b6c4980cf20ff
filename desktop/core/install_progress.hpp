#pragma once
// "install://progress" payloads and the reader that turns a child's output
// into one event per line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

inline constexpr std::string_view kInstallProgressEvent = "install://progress";

struct InstallProgress {
  std::string engine;
  std::string kind;  // "phase", "download", "log", "done", "error"
  std::string message;
  std::optional<std::uint8_t> percent;
};

// {"engine","kind","message"[,"percent"]} in that order; no "percent" member
// at all when none is known.
std::string install_progress_json(const InstallProgress& p);

// Emits one "install://progress" event through `emit` (the shell's event
// sender); an undeliverable event is dropped by the shell.
void emit_install_progress(const std::function<void(const std::string&, const std::string&)>& emit_json,
                           const InstallProgress& p);

// Splits a byte stream into lines ("\n", with a "\r" before it removed).
// Lines are decoded lossily: one bad byte must neither end the stream nor
// lose the lines after it. A line keeps at most kMaxLine bytes (cut at a
// character boundary); the rest is dropped and the line ends with
// " … [<n> bytes cut]", so a child that never ends a line cannot grow the
// buffer without bound. Each byte is looked at once.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  template <typename F>
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      take(bytes.substr(0, nl));
      if (nl == std::string_view::npos) return;
      on_line(finish());
      bytes.remove_prefix(nl + 1);
    }
  }
  // The last line when the stream ended without a line feed.
  template <typename F>
  void end(F&& on_line) {
    if (!buf_.empty() || dropped_ > 0) on_line(finish());
  }

 private:
  // Adds a piece of the current line (no line feed in it).
  void take(std::string_view piece);
  // The current line as an event's text; starts the next one.
  std::string finish();
  std::string buf_;
  std::size_t dropped_ = 0;  // bytes of the current line past kMaxLine
  bool dropped_cr_ = false;  // the last byte dropped was a "\r"
};

// Reads `fd` to its end, calling `on_line` per line; closes `fd`. Returns on
// end of file or a read error (never on content).
void drain_lines(int fd, const std::function<void(const std::string&)>& on_line);

// Body of an install command's output reader thread.
void forward_install_output(int fd, const std::string& engine,
                            const std::function<void(const InstallProgress&)>& emit);

}  // namespace desktop
