// The main of a fuzz target built without libFuzzer: feeds its
// LLVMFuzzerTestOneInput every file under the paths given (the committed
// seed corpus), in name order, each once. The test fails when an input
// crashes, breaks a property or trips a sanitizer, and the input that did it
// is named on stderr; it fails as well when there is no input at all, so a
// missing corpus cannot pass. Builds with g++ and clang.
//   <target>_replay <file or folder>...
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a target, as under libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present only when a sanitizer runtime is linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

namespace fs = std::filesystem;

// The input being run, for the crash report (kept as a C string: the
// report runs in a signal handler or a sanitizer's dying moments).
char g_current[4096] = "";

void say_current() {
  if (g_current[0] == '\0') return;
  const char head[] = "replay: crashed on input ";
  (void)!write(2, head, sizeof head - 1);
  (void)!write(2, g_current, std::strlen(g_current));
  (void)!write(2, "\n", 1);
}

void on_signal(int sig) {
  say_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

bool collect(const fs::path& p, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) out.push_back(it->path());
    }
  } else if (fs::is_regular_file(p, ec)) {
    out.push_back(p);
  } else {
    std::fprintf(stderr, "replay: %s: no such file or folder\n", p.c_str());
    return false;
  }
  if (ec) {
    std::fprintf(stderr, "replay: %s: %s\n", p.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

bool read_file(const fs::path& p, std::vector<std::uint8_t>& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seed file or folder>...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no input under the paths given\n");
    return 1;
  }

  // A sanitizer reports faults itself (its own signal handlers stay) and
  // names the input through the callback; a failed property aborts.
  if (__sanitizer_set_death_callback) {
    __sanitizer_set_death_callback(say_current);
    std::signal(SIGABRT, on_signal);
  } else {
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_signal);
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<std::uint8_t> data;
  for (const auto& p : inputs) {
    if (!read_file(p, data)) {
      std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
      return 1;
    }
    const std::string name = p.string();
    const std::size_t n = std::min(name.size(), sizeof g_current - 1);
    std::memcpy(g_current, name.data(), n);
    g_current[n] = '\0';
    // A heap copy of exactly the input's size (never null, even when
    // empty), as libFuzzer hands it: a read past it is a finding here too.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[data.size()]);
    std::copy(data.begin(), data.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), data.size());
  }
  g_current[0] = '\0';
  std::printf("replay: %zu inputs, no finding\n", inputs.size());
  return 0;
}
