#pragma once
// What uname says of the machine the tests run on (a native build runs its
// tests where it was built), in the names the desktop reports.
#include <sys/utsname.h>

#include <cctype>
#include <string>

namespace desktop::testing {

inline std::string machine_os() {
  utsname u{};
  ::uname(&u);
  std::string s = u.sysname;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string machine_arch() {
  utsname u{};
  ::uname(&u);
  return u.machine;
}

}  // namespace desktop::testing
