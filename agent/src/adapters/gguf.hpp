#pragma once
// Reader of the GGUF model-file header: only the four general.* metadata
// texts the inventory needs. Files are read, never written; tensor data is
// never touched. Limits bound the work on a corrupt or hostile file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::gguf {

struct GgufInfo {
  std::string architecture;  // general.architecture
  std::string name;          // general.name
  std::string basename;      // general.basename
  std::string size_label;    // general.size_label
  bool operator==(const GgufInfo&) const = default;
};

inline constexpr std::uint64_t kMaxMetadataEntries = 100'000;
inline constexpr std::uint64_t kMaxStringBytes = 1'048'576;

// A byte source the header is read from: a file or memory.
class Source {
 public:
  virtual ~Source() = default;
  // Fills exactly n bytes, false on a short read or error.
  virtual bool read(void* out, std::size_t n) = 0;
  // Skips exactly n bytes, false when fewer remain.
  virtual bool skip(std::uint64_t n) = 0;
};

// The header from any source; nothing when a rule is broken or no name-like
// key was found.
std::optional<GgufInfo> parse_gguf_info(Source& src);
// Over memory (fuzzing, tests).
std::optional<GgufInfo> parse_gguf_info(std::string_view bytes);
// Opens `path` without blocking and reads only a regular file.
std::optional<GgufInfo> read_gguf_info(const std::string& path);

// Reads one GGUF string (u64 length + UTF-8 bytes, at most kMaxStringBytes).
std::optional<std::string> read_gguf_string(Source& src);
// Skips one value of `type`; false on an unknown type, an array of arrays,
// an overflowing size or a short read.
bool skip_gguf_value(Source& src, std::uint32_t type);

}  // namespace agent::gguf
