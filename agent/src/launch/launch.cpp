/*
 * Starts a supported coding tool wired to the gateway, or lists the tools, or prints the
 * environment one needs. run_launch finds the tool's row in a static table, settles the gateway
 * origin and key, locates the program, writes the tool's config through connect_tool and then
 * replaces its own process with the tool. The row drives the rest: its wiring picks the variables,
 * its program names feed the search and its extra arguments go before the user's. The program is
 * looked up before the config is written, so a tool that is not installed leaves no changes
 * behind.
 */
#include "agent/src/launch/launch.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "agent/src/connect/connect.hpp"

extern char** environ;

namespace agent::launch {
namespace {

namespace fs = std::filesystem;

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Runs `which NAME` and returns the first non-empty line of its output.
std::optional<std::string> which(const char* name) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on
  // descriptor 1 does not inherit the flag, so `which` can still write to it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  // The child leaves through exec or _exit, so it never runs the parent's exit handlers or flushes
  // its buffered output a second time. If `which` itself cannot be run, status 127 makes the
  // parent report nothing found.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    const char* argv[] = {"which", name, nullptr};
    ::execvp("which", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Read to the end before waiting: a child blocked on a full pipe would never exit. The end
  // arrives only because the parent has already closed its own write end.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::size_t pos = 0;
  // For "\n/usr/bin/pi\n" the first line is empty, so pos moves to 1 and the second pass returns
  // "/usr/bin/pi".
  while (pos <= out.size()) {
    auto nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    line = trim(line);
    if (!line.empty()) return line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// For display only: an unknown tool or an unavailable path gives a placeholder text instead of an
// error.
std::string config_path_text(std::string_view tool_name) {
  const auto* row = connect::connector_find(tool_name);
  if (!row) return "<config file>";
  auto p = connect::connector_config_path(row->kind);
  return p ? p->string() : "<config file>";
}

}  // namespace

// Names must be lower case, since run_launch lowers what the user typed before comparing, and must
// match the connector names, since they are also passed to connect_tool. Program names are tried
// in order, and the first is the one shown by the printed instructions. "{model}" is filled in by
// child_args.
const std::vector<LaunchTool>& launch_tools() {
  static const std::vector<LaunchTool> rows = {
      {"claude", {"claude"}, {}, LaunchWiring::AnthropicEnv, "npm install -g @anthropic-ai/claude-code"},
      {"opencode", {"opencode"}, {}, LaunchWiring::OpenAiEnv, "see https://opencode.ai"},
      {"hermes", {"hermes", "hermes-agent"}, {}, LaunchWiring::ConfigFile,
       "see https://github.com/NousResearch/hermes-agent"},
      {"pi",
       {"pi"},
       {"--provider", "velthorne", "--model", "{model}"},
       LaunchWiring::ConfigFile,
       "curl -fsSL https://pi.dev/install.sh | sh"},
  };
  return rows;
}

const char* wiring_label(LaunchWiring w) {
  switch (w) {
    case LaunchWiring::OpenAiEnv: return "OpenAI (env)";
    case LaunchWiring::AnthropicEnv: return "Anthropic (env)";
    case LaunchWiring::ConfigFile: return "config file";
  }
  return "";
}

// The OpenAI base address gets "/v1" appended, while the Anthropic one is passed as is. ConfigFile
// gives no pairs, so such a tool inherits the environment unchanged.
std::vector<std::pair<std::string, std::string>> wiring_env(LaunchWiring w, std::string_view base,
                                                            std::string_view api_key) {
  switch (w) {
    case LaunchWiring::OpenAiEnv:
      return {{"OPENAI_BASE_URL", std::string(base) + "/v1"}, {"OPENAI_API_KEY", std::string(api_key)}};
    case LaunchWiring::AnthropicEnv:
      return {{"ANTHROPIC_BASE_URL", std::string(base)}, {"ANTHROPIC_API_KEY", std::string(api_key)}};
    case LaunchWiring::ConfigFile: return {};
  }
  return {};
}

// Inside single quotes a shell expands nothing, so only the quote itself needs care: it closes the
// string, adds an escaped quote and opens it again. For example, it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'') {
      o += "'\\''";
    } else {
      o += c;
    }
  }
  o += "'";
  return o;
}

// Every place is tried for one name before the next name is considered: first PATH through
// `which`, then the fixed system directories, then those under HOME. The directories find installs
// that PATH does not list.
std::optional<std::string> find_tool_program(const std::vector<const char*>& programs) {
  for (const char* name : programs) {
    if (auto w = which(name)) return w;
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
      const fs::path p = fs::path(dir) / name;
      if (path_exists(p)) return p.string();
    }
    if (const char* home = std::getenv("HOME")) {
      for (const char* dir : {".opencode/bin", ".npm-global/bin", ".local/bin", ".bun/bin"}) {
        const fs::path p = fs::path(home) / dir / name;
        if (path_exists(p)) return p.string();
      }
    }
  }
  return std::nullopt;
}

// For pi with model m and no user arguments this gives --provider velthorne --model m. If the user
// passes --model x, the table's pair is dropped and the result is --provider velthorne --model x.
std::vector<std::string> child_args(const LaunchTool& t, std::string_view model, const std::vector<std::string>& args) {
  bool user_model = false;
  for (const auto& a : args) user_model = user_model || a == "--model";
  std::vector<std::string> out;
  for (std::size_t i = 0; i < t.extra_args.size(); ++i) {
    const std::string a = t.extra_args[i];
    if (user_model && a == "--model") {
      // Skips the value along with the flag, so in the table "--model" must be followed by its
      // value.
      ++i;  // the user's own --model wins
      continue;
    }
    out.push_back(a == "{model}" ? std::string(model) : a);
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Returns true whenever it cannot tell, as with a missing port or a name that does not resolve;
// false means that no resolved address accepted a connection. The result only decides whether
// run_launch prints a warning.
bool gateway_reachable(std::string_view base) {
  std::string_view auth = base;
  if (auto p = auth.find("://"); p != std::string_view::npos) auth = auth.substr(p + 3);
  if (auto p = auth.find('/'); p != std::string_view::npos) auth = auth.substr(0, p);
  if (auth.empty()) return true;
  // The last colon separates the port, so those inside a bracketed IPv6 host stay with the host:
  // "[::1]:80" gives port 80 and, once the brackets are removed for getaddrinfo, host ::1.
  const auto colon = auth.rfind(':');
  if (colon == std::string_view::npos) return true;
  std::string host(auth.substr(0, colon));
  const std::string port(auth.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return true;
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // The socket is non-blocking, so the connection may still be under way. It becomes writable
      // on success and on failure alike, and only SO_ERROR tells them apart. The 500 ms limit
      // applies per address, so two silent addresses take about a second.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

// Success is returned only for the list and the printed environment. A real launch ends in execve,
// which does not return when it works, so coming back from there is an error.
base::Result<void, base::Error> run_launch(const cli::LaunchArgs& args) {
  const auto& rows = launch_tools();
  if (args.list) {
    std::string s = "Supported tools (velthorne launch <tool>):\n";
    for (const auto& t : rows) {
      char line[256];
      std::snprintf(line, sizeof line, "  %-10s %-16s %s\n", t.name, wiring_label(t.wiring),
                    find_tool_program(t.programs) ? "installed" : "not found");
      s += line;
    }
    std::cout << s << std::flush;
    return {};
  }
  if (!args.tool) {
    return base::err_text("usage: velthorne launch <tool> [-- <tool args>]   (see `velthorne launch --list`)");
  }
  const std::string& typed = *args.tool;
  // Matching ignores ASCII case, so "Claude" finds "claude"; messages keep the user's spelling.
  std::string lower = typed;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const LaunchTool* row = nullptr;
  for (const auto& t : rows)
    if (lower == t.name) row = &t;
  if (!row) {
    std::string names;
    for (const auto& t : rows) names += (names.empty() ? "" : ", ") + std::string(t.name);
    return base::err_text("unknown tool '" + typed + "'. Supported: " + names);
  }
  const std::string base = connect::gateway_origin(args.gateway);
  // The gateway's key: the one given, else the one the gateway itself would
  // read. It goes into the config file too, which the tools prefer to their
  // environment; without one the placeholder stays.
  std::optional<std::string> key;
  // A key given as empty means no key, and the environment is then not consulted.
  if (args.api_key_given && !args.api_key.empty()) {
    key = args.api_key;
  } else if (!args.api_key_given) {
    key = connect::gateway_key_from_env();
  }
  const auto env = wiring_env(row->wiring, base, key.value_or(args.api_key));

  // Handled before the program search and the config write, so it works for a tool that is not
  // installed and changes nothing. The notes start with "#" so that a shell can evaluate the whole
  // output.
  if (args.print_env) {
    std::string s;
    if (row->wiring != LaunchWiring::ConfigFile) {
      for (const auto& [k, v] : env) s += "export " + k + "=" + shell_quote(v) + "\n";
      s += "# launch also persists " + typed + "'s config so it stays wired: " + config_path_text(row->name) + "\n";
      s += "# then run: " + std::string(row->programs.front()) + "\n";
    } else {
      s += "# " + typed + " is wired via its config file (no env): " + config_path_text(row->name) + "\n";
      s += "# `velthorne launch " + typed + "` writes the Velthorne block there, then runs it.\n";
    }
    std::cout << s << std::flush;
    return {};
  }

  auto program = find_tool_program(row->programs);
  if (!program) {
    return base::err_text("'" + typed + "' is not installed / not on PATH. Install it: " + row->install_hint);
  }
  if (!gateway_reachable(base)) {
    std::cerr << "velthorne launch: warning — no Velthorne gateway at " << base
              << ". Start the Velthorne app, or run `velthorne serve --bind 127.0.0.1:16527`. Launching " << typed
              << " anyway.\n";
  }
  // Done for tools wired by environment too, so they stay connected when started without this
  // command. A failure here stops the launch.
  auto wired = connect::connect_tool(row->name, base, {}, key);
  if (!wired) return base::err(wired.error());
  std::cerr << "velthorne launch: wired " << typed << " config → " << wired->config_path;
  if (wired->backup_path) std::cerr << " (original backed up → " << *wired->backup_path << ")";
  std::cerr << "\n";
  if (row->wiring == LaunchWiring::AnthropicEnv) {
    std::cerr << "velthorne launch: " << typed
              << " sends its own model id; Velthorne routes it to a live model (set VELTHORNE_AUTO_MODEL on the "
                 "gateway to pin one).\n";
  }
  std::cerr << "velthorne launch: starting " << typed << " → " << base << " ("
            << (row->wiring == LaunchWiring::ConfigFile ? "model: velthorne/auto (via config)" : "model: Velthorne-routed")
            << ")\n"
            << std::flush;

  const auto argv_rest = child_args(*row, args.model, args.args);
  std::vector<std::string> argv_s;
  argv_s.push_back(*program);
  argv_s.insert(argv_s.end(), argv_rest.begin(), argv_rest.end());
  // Pointers are taken only once argv_s is complete, because a later push_back could move the
  // strings. The null entry ends the list, as execve requires.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The inherited environment, with the wiring's pairs replacing any
  // variable of the same name.
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    // The "=" must follow the name directly, so OPENAI_API_KEY does not replace a variable called
    // OPENAI_API_KEY_2. The length test comes first and keeps kv[k.size()] in range.
    for (const auto& [k, v] : env) replaced = replaced || (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=');
    if (!replaced) envs.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // execve discards the process's buffers without flushing them, so pending output has to go out
  // first.
  std::cout << std::flush;
  ::execve(program->c_str(), argv.data(), envp.data());
  return base::err_text("failed to launch: " + std::error_code(errno, std::generic_category()).message());
}

}  // namespace agent::launch
