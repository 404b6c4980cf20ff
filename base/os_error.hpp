#pragma once
// Display text of an operating-system error, as every operator message of
// the programs shows it: "Address already in use (os error 98)".
#include <string>
#include <system_error>

namespace base {

std::string os_error_text(int errno_value);
// System and generic categories get the "(os error N)" suffix; other
// categories (resolver, Asio's own) only their message.
std::string os_error_text(const std::error_code& ec);

}  // namespace base
