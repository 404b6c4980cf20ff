/*
 * Writes the data to a temporary file and renames it over the target, reporting the step that
 * failed together with its path and system error. A small guard owns the descriptor and the
 * temporary's name, so an early return after the file is opened closes and removes it. The order
 * is fixed: write, optional fsync, close, rename, then an optional fsync of the directory.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace fs = std::filesystem;

fs::path temp_path_append(const fs::path& target) {
  fs::path p = target;
  p += ".tmp";
  return p;
}

fs::path temp_path_replace_extension(const fs::path& target, std::string_view ext) {
  fs::path p = target;
  p.replace_extension(fs::path(std::string(ext)));
  return p;
}

std::string AtomicWriteError::to_string() const {
  const char* verb = "write";
  switch (step) {
    case Step::kCreateDir: verb = "create dir"; break;
    case Step::kCreate: verb = "create"; break;
    case Step::kWrite: verb = "write"; break;
    case Step::kSync: verb = "sync"; break;
    case Step::kRename: verb = "rename"; break;
  }
  return std::string(verb) + " " + path.string() + ": " + code.message();
}

namespace {

// Call this straight after the failing call, before another one can overwrite errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

// Closes on scope exit; a failed write path unlinks the temporary so no
// half-written sibling is left behind.
struct TempFile {
  int fd = -1;
  fs::path path;
  bool keep = false;
  // Runs after the return value is built, so the cleanup cannot disturb the error code already
  // captured.
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(path.c_str());
  }
};

}  // namespace

Result<void, AtomicWriteError> write_file_atomic(const fs::path& target, BytesView data,
                                                 const AtomicWriteOptions& options) {
  using Step = AtomicWriteError::Step;
  if (options.create_parent && target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return err(AtomicWriteError{Step::kCreateDir, target.parent_path(), ec});
  }
  TempFile tmp;
  tmp.path = options.temp ? *options.temp : temp_path_append(target);
  // A stale temporary from an earlier crash is replaced, not appended to.
  tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(options.mode.value_or(0644)));
  if (tmp.fd < 0) {
    tmp.keep = true;  // nothing of ours to remove
    return err(AtomicWriteError{Step::kCreate, tmp.path, last_errno()});
  }
  // The mode given to open is cut by the umask and ignored for a file that already exists; fchmod
  // sets the exact bits in both cases.
  if (options.mode && ::fchmod(tmp.fd, static_cast<mode_t>(*options.mode)) != 0) {
    return err(AtomicWriteError{Step::kCreate, tmp.path, last_errno()});
  }
  std::size_t off = 0;
  // write may take only part of the data: if 4 of 10 bytes go out, the next round sends 6 from
  // offset 4. Empty data skips the loop and leaves an empty file.
  while (off < data.size()) {
    const ssize_t n = ::write(tmp.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(AtomicWriteError{Step::kWrite, tmp.path, last_errno()});
    }
    off += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps the target's name from pointing at contents that have not
  // reached the disk.
  if (options.sync && ::fsync(tmp.fd) != 0) return err(AtomicWriteError{Step::kSync, tmp.path, last_errno()});
  if (::close(tmp.fd) != 0) {
    // The descriptor counts as gone even when close fails; closing it again could hit an unrelated
    // file that reused the number.
    tmp.fd = -1;
    return err(AtomicWriteError{Step::kWrite, tmp.path, last_errno()});
  }
  tmp.fd = -1;
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
    return err(AtomicWriteError{Step::kRename, target, last_errno()});
  }
  // The temporary now lives under the target's name, so there is nothing left to unlink.
  tmp.keep = true;
  if (options.sync) {
    // Make the rename itself durable.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

}  // namespace base
