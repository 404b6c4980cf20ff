#include "desktop/core/install_progress.hpp"

#include <unistd.h>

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
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_install_progress(const std::function<void(const std::string&, const std::string&)>& emit_json,
                           const InstallProgress& p) {
  emit_json(std::string(kInstallProgressEvent), install_progress_json(p));
}

std::string LineSplitter::finish(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return base::utf8::lossy(line);
}

void drain_lines(int fd, const std::function<void(const std::string&)>& on_line) {
  LineSplitter split;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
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
