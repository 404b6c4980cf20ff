#pragma once
// Atomic replacement of a file: the data goes to a sibling temporary file,
// optionally fsync'd, which is then renamed over the target. Readers see the
// old file or the new one, never a torn mix. Not synchronised: two writers of
// one target must be serialised by the caller.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base {

// "<name>.tmp": the whole file name with ".tmp" appended.
std::filesystem::path temp_path_append(const std::filesystem::path& target);
// The extension (after the last dot, if any) replaced by `ext`:
// ("desktop.json", "tmp") -> "desktop.tmp"; ("share-policy.json", "json.tmp")
// -> "share-policy.json.tmp".
std::filesystem::path temp_path_replace_extension(const std::filesystem::path& target,
                                                  std::string_view ext);

struct AtomicWriteOptions {
  std::optional<std::filesystem::path> temp{};  // default: temp_path_append(target)
  bool sync = false;                          // fsync the file before the rename
  std::optional<unsigned> mode{};             // permission bits for a new file (default 0644 & ~umask)
  bool create_parent = false;                 // create missing parent directories
};

struct AtomicWriteError {
  enum class Step { kCreateDir, kCreate, kWrite, kSync, kRename };
  Step step;
  std::filesystem::path path;  // the file the step was working on
  std::error_code code;
  // "<step> <path>: <reason>", e.g. "write /x/a.json.tmp: No space left on device".
  std::string to_string() const;
};

Result<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target, BytesView data,
                                                 const AtomicWriteOptions& options = {});

}  // namespace base
