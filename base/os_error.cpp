/*
 * Joins an error's message with its number, which is added only where the category is an
 * operating-system one.
 */
#include "base/os_error.hpp"

namespace base {

std::string os_error_text(int errno_value) {
  return std::error_code(errno_value, std::generic_category()).message() + " (os error " +
         std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Categories compare by identity, so both are tested.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

}  // namespace base
