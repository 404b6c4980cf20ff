/*
 * Turns a child's raw output into progress events. drain_lines reads a descriptor in blocks and
 * feeds them to a LineSplitter, which keeps the unfinished line between blocks;
 * forward_install_output wraps each finished line as a "log" event for one engine. take and finish
 * share the splitter's buffer and drop count, and finish resets both for the next line.
 */
#include "desktop/core/install_progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace desktop {

std::string install_progress_json(const InstallProgress& p) {
  // ordered_json keeps the members in insertion order.
  nlohmann::ordered_json j;
  j["engine"] = p.engine;
  j["kind"] = p.kind;
  j["message"] = p.message;
  if (p.percent) j["percent"] = static_cast<unsigned>(*p.percent);
  // With the default handler dump throws on invalid UTF-8; here such bytes become the replacement
  // character and the event still goes out.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_install_progress(const std::function<void(const std::string&, const std::string&)>& emit_json,
                           const InstallProgress& p) {
  emit_json(std::string(kInstallProgressEvent), install_progress_json(p));
}

void LineSplitter::take(std::string_view piece) {
  if (piece.empty()) return;
  const std::size_t room = kMaxLine - std::min(buf_.size(), kMaxLine);
  const std::size_t kept = std::min(room, piece.size());
  buf_.append(piece.substr(0, kept));
  if (kept < piece.size()) {
    dropped_ += piece.size() - kept;
    dropped_cr_ = piece.back() == '\r';
  }
}

std::string LineSplitter::finish() {
  std::size_t dropped = dropped_;
  // A line of 65536 bytes ended by "\r\n" has dropped_ 1, and this brings dropped to 0, so it
  // comes out whole with no cut mark.
  if (dropped > 0 && dropped_cr_) --dropped;  // the line end's "\r", not content
  if (dropped_ == 0 && !buf_.empty() && buf_.back() == '\r') buf_.pop_back();
  std::string line;
  if (dropped == 0) {
    line = base::utf8::lossy(buf_);
  } else {
    // Cut before a character the limit split, so the kept part stays whole.
    std::size_t keep = buf_.size();
    // Steps back over at most three continuation bytes to the lead byte. If the kept part ends in
    // E2 80, back is 1 and len is 3, so both bytes go and dropped grows by 2.
    std::size_t back = 0;
    while (back < 3 && back < keep && (static_cast<unsigned char>(buf_[keep - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back < keep) {
      const auto lead = static_cast<unsigned char>(buf_[keep - 1 - back]);
      const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (len > back + 1) {
        keep -= back + 1;
        dropped += back + 1;
      }
    }
    line = base::utf8::lossy(std::string_view(buf_).substr(0, keep)) + " \u2026 [" + std::to_string(dropped) +
           " bytes cut]";
  }
  buf_.clear();
  dropped_ = 0;
  dropped_cr_ = false;
  return line;
}

void drain_lines(int fd, const std::function<void(const std::string&)>& on_line) {
  LineSplitter split;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt read before any data came; that is no end of the output.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    split.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
  }
  split.end(on_line);
  ::close(fd);
}

void forward_install_output(int fd, const std::string& engine,
                            const std::function<void(const InstallProgress&)>& emit) {
  drain_lines(fd, [&](const std::string& line) { emit(InstallProgress{engine, "log", line, std::nullopt}); });
}

}  // namespace desktop
