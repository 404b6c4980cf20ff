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
// lose the lines after it.
class LineSplitter {
 public:
  template <typename F>
  void feed(std::string_view bytes, F&& on_line) {
    buf_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1)
      on_line(finish(std::string_view(buf_).substr(start, nl - start)));
    buf_.erase(0, start);
  }
  // The last line when the stream ended without a line feed.
  template <typename F>
  void end(F&& on_line) {
    if (!buf_.empty()) on_line(finish(buf_));
    buf_.clear();
  }

 private:
  static std::string finish(std::string_view line);
  std::string buf_;
};

// Reads `fd` to its end, calling `on_line` per line; closes `fd`. Returns on
// end of file or a read error (never on content).
void drain_lines(int fd, const std::function<void(const std::string&)>& on_line);

// Body of an install command's output reader thread.
void forward_install_output(int fd, const std::string& engine,
                            const std::function<void(const InstallProgress&)>& emit);

}  // namespace desktop
