#pragma once
// A private machine for the installer, probe and connector tests: HOME in a
// temp folder, a bin folder that is the whole program search (stand-in
// scripts plus links to the few real tools a test needs), and settings that
// point every engine address and vendor URL at servers on 127.0.0.1.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tests/fakes/files.hpp"
#include "desktop/core/install_progress.hpp"
#include "desktop/core/installer/settings.hpp"

namespace desktop::testing {

namespace fs = std::filesystem;

// A loopback port nothing listens on (bound, then released).
inline std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline void write_file(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// Stops the process a stand-in recorded in `pid_file` ("echo $$ > file"
// before it execs), waiting briefly for the record; the file is removed.
inline void kill_recorded(const fs::path& pid_file) {
  for (int i = 0; i < 200 && fakes::read_file(pid_file).empty(); ++i) ::usleep(10'000);
  const std::string pid = fakes::read_file(pid_file);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  fs::remove(pid_file);
}

struct Sandbox {
  fakes::TempDir root{"vt-desktop"};
  fs::path home = root.path / "home";
  fs::path bin = root.path / "bin";
  InstallerSettings settings;

  Sandbox() {
    fs::create_directories(home);
    fs::create_directories(bin);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", "", 1);
    ::unsetenv("USERPROFILE");
    settings.programs.path = bin.string();
    settings.programs.fixed_dirs.clear();
    settings.programs.home = home.string();
    // Every engine at a port where nothing listens until a test says so.
    auto& e = settings.engines;
    e.ollama = closed_port();
    e.lmstudio = closed_port();
    e.llamacpp = closed_port();
    e.vllm = closed_port();
    e.exo = closed_port();
    e.comfyui = closed_port();
    auto& t = settings.timing;
    t.download_poll = std::chrono::milliseconds(40);
    t.health_pause = std::chrono::milliseconds(50);
    t.on_path_pause = std::chrono::milliseconds(20);
    t.lms_pause = std::chrono::milliseconds(20);
    t.lms_tries = 3;
    // The fake app's first run writes its CLI with three commands, which
    // can take a second on a loaded machine; found, the wait ends at once.
    t.lms_install_tries = 250;
    t.server_polls = 6;
    t.pull_idle = std::chrono::milliseconds(1000);
    t.launch_grace = std::chrono::milliseconds(300);
    // A vendor address that would leave the machine is never used: a test
    // that forgets to point one at its server gets a refused connection.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
    auto& s = settings.sources;
    s.ollama_script = nowhere + "/install.sh";
    s.ollama_windows_script = nowhere + "/install.ps1";
    s.lmstudio_site = nowhere;
    s.comfyui_download_site = nowhere;
    s.exo_release_api = nowhere + "/releases/latest";
    s.vllm_metal_script = nowhere + "/vllm-metal/install.sh";
    // The stand-in servers speak plain http on loopback.
    s.protocols = "=http,https";
  }

  // A stand-in program: a shell script in the bin folder.
  fs::path script(const std::string& name, const std::string& body) const {
    const fs::path p = bin / name;
    write_file(p, "#!/bin/sh\n" + body, 0755);
    return p;
  }
  // A real tool made reachable (the search holds nothing else).
  void link_real(const std::string& name) const {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      const std::string real = std::string(dir) + name;
      if (::access(real.c_str(), X_OK) == 0) {
        fs::create_symlink(real, bin / name);
        return;
      }
    }
  }
  std::string engines_dir() const { return (home / ".velthorne/engines").string(); }
};

// Collects install events; safe to feed from several threads.
struct Events {
  mutable std::mutex mu;
  std::vector<InstallProgress> list;
  std::function<void(const InstallProgress&)> sink() {
    return [this](const InstallProgress& p) {
      std::lock_guard lock(mu);
      list.push_back(p);
    };
  }
  std::vector<InstallProgress> all() const {
    std::lock_guard lock(mu);
    return list;
  }
  std::vector<std::string> of_kind(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : all())
      if (e.kind == kind) out.push_back(e.message);
    return out;
  }
  bool has(const std::string& kind, const std::string& message) const {
    for (const auto& e : all())
      if (e.kind == kind && e.message == message) return true;
    return false;
  }
};

}  // namespace desktop::testing
