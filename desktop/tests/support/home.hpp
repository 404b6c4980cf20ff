#pragma once
// A private HOME for one test: a fresh directory set as HOME (and nothing
// as USERPROFILE) for the test's life, the old values restored afterwards.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/tests/fakes/files.hpp"
#include "desktop/tests/support/sandbox.hpp"  // write_file, closed_port

namespace desktop::testing {

class TempHome {
 public:
  TempHome() : dir_("vt-desktop") {
    save("HOME", home_);
    save("USERPROFILE", profile_);
    ::setenv("HOME", dir_.path.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  ~TempHome() {
    restore("HOME", home_);
    restore("USERPROFILE", profile_);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path; }
  std::filesystem::path data() const { return dir_.path / ".velthorne"; }

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  fakes::TempDir dir_;
  std::optional<std::string> home_, profile_;
};

}  // namespace desktop::testing
