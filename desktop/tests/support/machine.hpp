#pragma once
// The platform the compiler built for, from its target triple (CMake passes
// `<compiler> -dumpmachine` as VT_COMPILER_TARGET), in the names the desktop
// reports: a source independent of both the program's own preprocessor
// checks and the machine the tests happen to run on.
#include <string>
#include <string_view>

namespace desktop::testing {

inline std::string target_os(std::string_view triple = VT_COMPILER_TARGET) {
  for (const auto& [needle, name] : {std::pair{"linux", "linux"}, std::pair{"darwin", "macos"},
                                     std::pair{"apple", "macos"}, std::pair{"mingw", "windows"},
                                     std::pair{"windows", "windows"}, std::pair{"freebsd", "freebsd"}})
    if (triple.find(needle) != std::string_view::npos) return name;
  return "unknown";
}

inline std::string target_arch(std::string_view triple = VT_COMPILER_TARGET) {
  const std::string_view cpu = triple.substr(0, triple.find('-'));
  if (cpu == "x86_64" || cpu == "amd64") return "x86_64";
  if (cpu == "aarch64" || cpu == "arm64") return "aarch64";
  if (cpu.size() == 4 && cpu[0] == 'i' && cpu.substr(2) == "86") return "x86";
  if (cpu.rfind("arm", 0) == 0) return "arm";
  if (cpu == "riscv64" || cpu == "powerpc64" || cpu == "powerpc64le" || cpu == "s390x" || cpu == "loongarch64")
    return cpu == "powerpc64le" ? "powerpc64" : std::string(cpu);
  return "unknown";
}

}  // namespace desktop::testing
