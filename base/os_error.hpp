#pragma once
// The display text of an operating-system error number, as every file and
// process step reports it: "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace base {

inline std::string os_error_text(int e) {
  return std::error_code(e, std::generic_category()).message() + " (os error " + std::to_string(e) + ")";
}

}  // namespace base
