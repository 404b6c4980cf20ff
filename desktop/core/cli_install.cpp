/*
 * Puts the agent program on the user's command line under the name velthorne and, when PATH does
 * not lead to it, appends an export block to the shell's start-up files. The environment is
 * captured first as one value, and installing and uninstalling work from that value instead of
 * reading variables themselves, so both arrive at the same link path. The install outcome,
 * including the note for the user, is then turned into JSON for the reply.
 */
#include "desktop/core/cli_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "desktop/core/config.hpp"
#include "desktop/core/programs.hpp"
#include "desktop/core/reply_json.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// A file that does not exist or is not UTF-8 text counts as empty.
std::string read_text_or_empty(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return base::utf8::valid(s) ? s : std::string();
}

// Appends in one write; false when the file cannot be opened or written.
bool append_once(const std::string& p, const std::string& text) {
  // O_APPEND places the block at the file's current end even if the file grew after it was read.
  // O_CREAT makes a missing start-up file, its 0666 narrowed by the umask.
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const bool ok = n == static_cast<ssize_t>(text.size());
  return (::close(fd) == 0) && ok;
}

}  // namespace

CliEnvironment CliEnvironment::from_process() {
  CliEnvironment e;
  // Stays unset when no agent program is found, which install_cli reports as its first error
  // before touching the disk.
  if (auto agent = find_agent_program(); !agent.empty()) e.agent_source = agent;
  if (const char* h = std::getenv("HOME")) e.home = h;
  if (const char* p = std::getenv("PATH")) e.path = p;
  e.appimage = std::getenv("APPIMAGE") != nullptr;
  if (const char* s = std::getenv("SHELL")) e.shell = s;
  return e;
}

std::string CliEnvironment::bin_dir() const { return home ? *home + "/.local/bin" : std::string(".local/bin"); }

std::string CliEnvironment::link_path() const { return bin_dir() + "/velthorne"; }

std::vector<std::string> startup_files_for_shell(const std::optional<std::string>& shell) {
  // Only the ending is compared, so "/bin/zsh" and "/usr/bin/zsh" give the same answer. An unset
  // shell falls through to ".profile".
  if (shell && shell->ends_with("zsh")) return {".zshrc"};
  if (shell && shell->ends_with("bash")) return {".bashrc", ".bash_profile"};
  return {".profile"};
}

bool cli_on_path(const std::string& path) { return which("velthorne", path).has_value(); }

base::Result<CliInstallResult, std::string> install_cli(const CliEnvironment& env) {
  if (!env.agent_source) return base::err(std::string("couldn't locate the bundled velthorne-agent binary"));
  const std::string dir = env.bin_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A folder that already exists is not an error here.
  if (ec) return base::err("mkdir " + dir + ": " + base::os_error_text(ec.value()));
  const std::string link = env.link_path();
  ::unlink(link.c_str());  // nothing there is the usual case
  CliInstallResult r;
  r.path = link;
  if (env.appimage) {
    // The image's mount point goes away when the desktop quits: a link
    // into it would break, so the program is copied.
    fs::copy_file(*env.agent_source, link, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::err("copy: " + base::os_error_text(ec.value()));
    ::chmod(link.c_str(), 0755);
    r.method = "copy";
  } else {
    // A relative target would be resolved from the link's own folder and not from the current
    // directory, so it is made absolute first.
    const std::string target = fs::absolute(*env.agent_source, ec).string();
    if (::symlink(target.c_str(), link.c_str()) != 0) return base::err("symlink: " + base::os_error_text(errno));
    r.method = "symlink";
  }
  // Only the folders PATH names count: a new terminal searches nothing else.
  if (!cli_on_path(env.path) && env.home) {
    // The PATH test above looks for the program and not just the folder, so it has to come after
    // the link or copy is made.
    std::vector<std::string> written;
    for (const auto& name : startup_files_for_shell(env.shell)) {
      const std::string file = *env.home + "/" + name;
      const std::string text = read_text_or_empty(file);
      // The marker keeps repeated installs from adding the block twice.
      if (text.find(kPathBlockMarker) != std::string::npos) continue;
      // Text without a final newline gets two: one ends its last line, the other leaves a blank
      // line. Otherwise one newline is enough.
      std::string block = (!text.empty() && text.back() != '\n') ? "\n\n" : "\n";
      // $HOME goes into the file literally and is expanded by the shell that reads it.
      block += std::string(kPathBlockMarker) + "\n" + "export PATH=\"$HOME/.local/bin:$PATH\"\n";
      if (append_once(file, block)) written.push_back("~/" + name);
    }
    if (written.empty()) {
      r.note = "Open a new terminal to use `velthorne`.";
    } else {
      std::string names;
      // For bash with both files written this gives "~/.bashrc and ~/.bash_profile".
      for (const auto& w : written) names += (names.empty() ? "" : " and ") + w;
      r.note = "Added ~/.local/bin to your PATH in " + names + " — open a new terminal to use `velthorne`.";
    }
  }
  // Judged by the captured PATH, so a block added just now does not make it true.
  r.on_path = cli_on_path(env.path);
  return r;
}

base::Result<void, std::string> uninstall_cli(const CliEnvironment& env) {
  const std::string link = env.link_path();
  // Only the link or copy is removed. The PATH block stays, and its marker stops a later install
  // from adding another.
  if (::unlink(link.c_str()) != 0) return base::err("couldn't remove " + link + ": " + base::os_error_text(errno));
  return {};
}

nlohmann::ordered_json to_json(const CliInstallResult& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["method"] = r.method;
  j["on_path"] = r.on_path;
  j["note"] = value_or_null(r.note);
  return j;
}

}  // namespace desktop
