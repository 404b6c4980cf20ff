/*
 * Pulls a few descriptive strings out of a GGUF header by walking its metadata in file order. The
 * parser is written against Source, so the same code runs over memory and over a file descriptor.
 * Values are little-endian and have no index: an unwanted value must be skipped by its exact size,
 * or the next key would be read from the wrong place. A failed read or skip therefore ends the
 * parse with nothing, not with a partial result.
 */
#include "agent/src/adapters/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/utf8.hpp"

namespace agent::gguf {

namespace {

// Builds the value byte by byte, so the result does not depend on the host's byte order: 03 00 00
// 00 gives 3. The accumulator has 64 bits, so T may be at most 8 bytes wide. On a short read `out`
// keeps its old value.
template <typename T>
bool read_le(Source& src, T& out) {
  unsigned char b[sizeof(T)];
  if (!src.read(b, sizeof b)) return false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof b; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  out = static_cast<T>(v);
  return true;
}

// Width in bytes of a fixed-size value type; 0 for string, array, unknown.
std::uint64_t fixed_width(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

// Borrows the bytes, which must outlive it. pos_ never passes the size, so `size - pos_` cannot
// wrap; comparing n with that remainder also avoids overflow in `pos_ + n`. A refused call
// consumes nothing.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view b) : b_(b) {}
  bool read(void* out, std::size_t n) override {
    if (n > b_.size() - pos_) return false;
    std::memcpy(out, b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) override {
    if (n > b_.size() - pos_) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

// Buffered reads through 8 KiB; skips that leave the buffer seek.
class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd), buf_(8192) {}
  bool read(void* out, std::size_t n) override {
    auto* o = static_cast<unsigned char*>(out);
    while (n > 0) {
      // The buffer is refilled just when it is drained, since fill() overwrites it. A read larger
      // than the buffer loops through several fills; on failure part of `out` may already be
      // written.
      if (pos_ == len_ && !fill()) return false;
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(o, buf_.data() + pos_, take);
      pos_ += take;
      o += take;
      n -= take;
    }
    return true;
  }
  bool skip(std::uint64_t n) override {
    std::uint64_t in_buf = len_ - pos_;
    if (n <= in_buf) {
      pos_ += static_cast<std::size_t>(n);
      return true;
    }
    // The descriptor already stands at the end of the buffered bytes, so the seek covers just what
    // the buffer lacks: with 100 bytes unread, a skip of 5000 seeks 4900. The buffer is emptied
    // first, or later reads would return stale bytes.
    n -= in_buf;
    pos_ = len_ = 0;
    off_t cur = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st {};
    if (cur < 0 || ::fstat(fd_, &st) != 0) return false;
    // lseek accepts a position beyond the end of a file, so the distance has to be compared with
    // the file size here.
    if (n > static_cast<std::uint64_t>(st.st_size - cur)) return false;
    return ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) >= 0;
  }

 private:
  bool fill() {
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data(), buf_.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return true;
  }
  int fd_;
  std::vector<unsigned char> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

std::optional<std::string> read_gguf_string(Source& src) {
  std::uint64_t len = 0;
  // The length is checked before the string is allocated, so a corrupt length cannot ask for a
  // huge buffer.
  if (!read_le(src, len) || len > kMaxStringBytes) return std::nullopt;
  std::string s(static_cast<std::size_t>(len), '\0');
  if (len > 0 && !src.read(s.data(), s.size())) return std::nullopt;
  if (!base::utf8::valid(s)) return std::nullopt;
  return s;
}

bool skip_gguf_value(Source& src, std::uint32_t type) {
  if (std::uint64_t w = fixed_width(type)) return src.skip(w);
  if (type == 8) {
    // Skipped strings are not bounded by the string limit: they are not held.
    std::uint64_t len = 0;
    return read_le(src, len) && src.skip(len);
  }
  if (type != 9) return false;
  std::uint32_t elem = 0;
  std::uint64_t count = 0;
  if (!read_le(src, elem) || !read_le(src, count)) return false;
  if (std::uint64_t w = fixed_width(elem)) {
    // Without this check the product could wrap: 2^61 elements of 8 bytes would give 0, and the
    // skip would wrongly succeed.
    if (count > UINT64_MAX / w) return false;
    return src.skip(count * w);
  }
  if (elem != 8) return false;  // arrays of arrays and unknown types
  // count needs no limit of its own: each element takes at least its 8 length bytes, so the loop
  // fails once the source runs out.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t len = 0;
    if (!read_le(src, len) || !src.skip(len)) return false;
  }
  return true;
}

std::optional<GgufInfo> parse_gguf_info(Source& src) {
  char magic[4];
  std::uint32_t version = 0;
  std::uint64_t tensors = 0, entries = 0;
  if (!src.read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
  if (!read_le(src, version) || (version != 2 && version != 3)) return std::nullopt;
  // The tensor count is read just to move past it.
  if (!read_le(src, tensors) || !read_le(src, entries) || entries > kMaxMetadataEntries) return std::nullopt;
  GgufInfo info;
  int matches = 0;
  for (std::uint64_t i = 0; i < entries && matches < 4; ++i) {
    auto key = read_gguf_string(src);
    std::uint32_t type = 0;
    if (!key || !read_le(src, type)) return std::nullopt;
    std::string* field = nullptr;
    if (*key == "general.architecture") field = &info.architecture;
    else if (*key == "general.name") field = &info.name;
    else if (*key == "general.basename") field = &info.basename;
    else if (*key == "general.size_label") field = &info.size_label;
    // A wanted key whose value is not a string (type 8) is skipped like an unknown one. After four
    // matches the loop stops, leaving the remaining metadata unread.
    if (field != nullptr && type == 8) {
      auto v = read_gguf_string(src);
      if (!v) return std::nullopt;
      *field = std::move(*v);
      ++matches;
    } else if (!skip_gguf_value(src, type)) {
      return std::nullopt;
    }
  }
  // A size label alone names no model, so it does not count as a result.
  if (info.architecture.empty() && info.name.empty() && info.basename.empty()) return std::nullopt;
  return info;
}

std::optional<GgufInfo> parse_gguf_info(std::string_view bytes) {
  MemorySource src(bytes);
  return parse_gguf_info(src);
}

std::optional<GgufInfo> read_gguf_info(const std::string& path) {
  // The path comes from the engine: never block on a FIFO or device, and read
  // only a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<GgufInfo> out;
  // The check uses the open descriptor, not the path, so it applies to the very file that is then
  // read. FileSource does not close the descriptor; that happens below, after parsing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FileSource src(fd);
    out = parse_gguf_info(src);
  }
  ::close(fd);
  return out;
}

}  // namespace agent::gguf
