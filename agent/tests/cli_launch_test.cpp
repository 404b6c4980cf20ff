// Launch of coding tools: wiring, argument lists, quoting, program search,
// gateway probe and the printed wiring.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/src/launch/launch.hpp"

namespace fs = std::filesystem;
namespace ln = agent::launch;

namespace VELTHORNE_UNITY_ID {

// Compares as strings, by content. An unknown name throws, so a mistyped tool name in a test fails
// it at once.
const ln::LaunchTool& tool(const char* name) {
  for (const auto& t : ln::launch_tools())
    if (std::string(t.name) == name) return t;
  throw std::runtime_error("no tool");
}

// Gives a test its own home and config directory, so paths derived from HOME or XDG_CONFIG_HOME
// land in a directory that is deleted afterwards. PATH is saved here and put back at the end,
// which lets a test replace it freely.
struct TempHome {
  fs::path path;
  std::string old_path;
  TempHome() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cli-launch-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("HOME", path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path / "xdg").c_str(), 1);
    // A string must not be built from a null pointer, so a missing PATH is kept as empty.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  ~TempHome() {
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(path);
  }
};

// Swaps the buffer behind std::cout while `f` runs. Output written by other means, such as printf
// or a child process, is not captured.
std::string capture_stdout(const std::function<void()>& f) {
  std::ostringstream ss;
  auto* old = std::cout.rdbuf(ss.rdbuf());
  f();
  std::cout.rdbuf(old);
  return ss.str();
}


// pi gets the provider and model put before the user's arguments, but a `--model` from the user
// takes the place of the default instead of being added to it. The other tools' arguments pass
// through unchanged.
TEST(Launch, ChildArguments) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"pi", {}, {"--provider", "velthorne", "--model", "M"}},
      {"pi", {"-c"}, {"--provider", "velthorne", "--model", "M", "-c"}},
      {"pi", {"--model", "mine"}, {"--provider", "velthorne", "--model", "mine"}},
      {"claude", {"--resume", "x"}, {"--resume", "x"}},
      {"opencode", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ln::child_args(tool(c.tool), "M", c.args), c.want) << c.tool;
}

// The OpenAI base URL gets `/v1` appended, the Anthropic one stays bare, and tools wired by config
// file get no variables.
TEST(Launch, EnvironmentAndQuoting) {
  auto o = ln::wiring_env(ln::LaunchWiring::OpenAiEnv, "http://h:1", "k");
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0], (std::pair<std::string, std::string>{"OPENAI_BASE_URL", "http://h:1/v1"}));
  EXPECT_EQ(o[1].first, "OPENAI_API_KEY");
  auto a = ln::wiring_env(ln::LaunchWiring::AnthropicEnv, "http://h:1", "k");
  EXPECT_EQ(a[0], (std::pair<std::string, std::string>{"ANTHROPIC_BASE_URL", "http://h:1"}));
  EXPECT_TRUE(ln::wiring_env(ln::LaunchWiring::ConfigFile, "x", "k").empty());
  // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
  // added, and the quoting opened again: 'it' then \' then 's'.
  EXPECT_EQ(ln::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(ln::shell_quote(""), "''");
}

TEST(Launch, PrintEnvAndErrors) {
  TempHome h;
  agent::cli::LaunchArgs a;
  a.tool = "OpenCode";
  // All trailing slashes must go before `/v1` is added, or the printed URL would hold a run of
  // them.
  a.gateway = "http://127.0.0.1:16527///";
  a.api_key = "a'b";
  a.print_env = true;
  // ASSERT_TRUE returns from the lambda only, so the buffer is still restored and the test goes on
  // to compare the output.
  std::string out = capture_stdout([&] { ASSERT_TRUE(ln::run_launch(a)); });
  EXPECT_EQ(out,
            "export OPENAI_BASE_URL='http://127.0.0.1:16527/v1'\n"
            "export OPENAI_API_KEY='a'\\''b'\n"
            "# launch also persists OpenCode's config so it stays wired: " +
                (h.path / "xdg/opencode/opencode.json").string() + "\n# then run: opencode\n");
  a.tool = "pi";
  out = capture_stdout([&] { ASSERT_TRUE(ln::run_launch(a)); });
  EXPECT_EQ(out.find("export"), std::string::npos);
  EXPECT_NE(out.find("# pi is wired via its config file (no env): "), std::string::npos);
  // Printing the wiring must not write it: pi's config directory is still absent.
  EXPECT_FALSE(fs::exists(h.path / ".pi"));

  agent::cli::LaunchArgs none;
  EXPECT_EQ(ln::run_launch(none).error().message,
            "usage: velthorne launch <tool> [-- <tool args>]   (see `velthorne launch --list`)");
  none.tool = "Vim";
  EXPECT_EQ(ln::run_launch(none).error().message, "unknown tool 'Vim'. Supported: claude, opencode, hermes, pi");
}

TEST(Launch, ProgramSearch) {
  TempHome h;
  const fs::path bin = h.path / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "hermes-agent") << "#!/bin/sh\n";
  fs::permissions(bin / "hermes-agent", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  // Names are tried in order: the first exists nowhere, so the second is returned with its full
  // path.
  auto found = ln::find_tool_program({"hermes-velthorne-none", "hermes-agent"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (bin / "hermes-agent").string());
  // ~/.local/bin is searched when `which` finds nothing.
  fs::create_directories(h.path / ".local/bin");
  std::ofstream(h.path / ".local/bin/only-local-tool") << "";
  auto local = ln::find_tool_program({"only-local-tool"});
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (h.path / ".local/bin/only-local-tool").string());
  EXPECT_FALSE(ln::find_tool_program({"definitely-not-installed-xyz"}));
}

TEST(Launch, GatewayProbe) {
  // A listening socket counts as reachable; the same port closed does not.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one, and getsockname then reads it back for
  // the URL.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(fd, 4);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Nothing calls accept. The kernel completes connections to a listening socket by itself, which
  // is enough for the probe.
  EXPECT_TRUE(ln::gateway_reachable(url));
  ::close(fd);
  // The added path also checks that the port is read correctly when more text follows it.
  EXPECT_FALSE(ln::gateway_reachable(url + "/v1"));
  EXPECT_TRUE(ln::gateway_reachable("http://127.0.0.1"));  // no port: not probed
}

}  // namespace
