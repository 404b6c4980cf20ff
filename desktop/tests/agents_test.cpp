#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/core/agents.hpp"
#include "desktop/core/config.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

// Set in the environment of a copy of this program: it prints what the agent
// lookup finds from where it lies and ends before any test runs.
constexpr const char* kLookupProbeEnv = "VT_AGENT_LOOKUP_PROBE";
[[maybe_unused]] const bool kLookupProbe = [] {
  if (std::getenv(kLookupProbeEnv) == nullptr) return false;
  std::fputs(find_agent_program().c_str(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(PidFile, ParseRules) {
  struct Case { const char* text; std::vector<std::uint32_t> pids; };
  for (const auto& c : std::vector<Case>{
           {"  4242\r\n\n+4243\nabc\n0\n", {4242, 4243}},
           {"1\n2", {1, 2}},
           {"4294967295\n4294967296\n", {4294967295u}},
           {"-5\n++6\n 7 \n8x\n", {7}},
           {"", {}},
           {"\r\n\r\n", {}}}) {
    EXPECT_EQ(parse_pid_file(c.text), c.pids) << c.text;
  }
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vt-agents-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Reap, KillsOnlyAgentsAndDeletesTheFile) {
  TempDir d;
  std::string file = d.path() + "/desktop-agents.pid";
  std::ofstream(file) << "  4242\r\n\n+4243\nabc\n0\n4244\n";
  std::vector<std::uint32_t> asked, killed;
  std::vector<std::string> logged;
  reap_stale_agents(
      file,
      [&](std::uint32_t pid) -> std::optional<std::string> {
        asked.push_back(pid);
        if (pid == 4242) return std::string("velthorne-agent\n");
        if (pid == 4243) return std::string("bash\n");
        return std::nullopt;  // ps could not run for this one
      },
      [&](std::uint32_t pid) { killed.push_back(pid); }, [&](const std::string& l) { logged.push_back(l); });
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{4242, 4243, 4244}));
  EXPECT_EQ(killed, std::vector<std::uint32_t>{4242});
  EXPECT_EQ(logged, std::vector<std::string>{"velthorne-desktop: reaping stale agent pid 4242 from a previous run"});
  EXPECT_FALSE(fs::exists(file));
}

TEST(Reap, UnreadableFileIsLeftAlone) {
  TempDir d;
  std::string file = d.path() + "/desktop-agents.pid";
  std::ofstream(file) << "12\n\xff\n";  // not UTF-8
  int calls = 0;
  reap_stale_agents(file, [&](std::uint32_t) { ++calls; return std::optional<std::string>(); },
                    [&](std::uint32_t) { ++calls; }, [](const std::string&) {});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::exists(file));
  reap_stale_agents(d.path() + "/missing", [&](std::uint32_t) { ++calls; return std::optional<std::string>(); },
                    [&](std::uint32_t) { ++calls; }, [](const std::string&) {});
  EXPECT_EQ(calls, 0);
}

// A live stand-in named like the agent is found through the real `ps`.
TEST(Reap, RealPsFindsAStandInByName) {
  TempDir d;
  std::string standin = d.path() + "/velthorne-agent";
  fs::copy_file("/bin/sleep", standin);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(standin.c_str(), "velthorne-agent", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the exec happened (the command name changes with it).
  std::optional<std::string> comm;
  for (int i = 0; i < 200; ++i) {
    comm = run_ps_comm(static_cast<std::uint32_t>(child));
    if (comm && comm->find("velthorne-agent") != std::string::npos) break;
    ::usleep(10000);
  }
  ASSERT_TRUE(comm);
  EXPECT_NE(comm->find("velthorne-agent"), std::string::npos);
  std::string file = d.path() + "/desktop-agents.pid";
  std::ofstream(file) << child << "\n";
  reap_stale_agents(file, run_ps_comm, [](std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); },
                    [](const std::string&) {});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(file));
  // A gone process prints nothing; nothing matches.
  auto gone = run_ps_comm(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->find("velthorne-agent"), std::string::npos);
}

// SIGTERM/INT/HUP: the recorded children get SIGKILL, then the process dies
// by the signal itself.
TEST(Signals, TerminatingSignalKillsRecordedChildrenFirst) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // grandchildren come back to us
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t desktop = ::fork();
    ASSERT_GE(desktop, 0);
    if (desktop == 0) {
      ::close(fds[0]);
      pid_t kids[2];
      for (pid_t& k : kids) {
        k = ::fork();
        if (k == 0) {
          ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
          ::_exit(127);
        }
      }
      g_provider_pid.store(static_cast<std::uint32_t>(kids[0]));
      g_gateway_pid.store(static_cast<std::uint32_t>(kids[1]));
      install_agent_signal_handlers();
      if (::write(fds[1], kids, sizeof kids) != sizeof kids) ::_exit(2);
      ::close(fds[1]);
      ::raise(sig);
      ::_exit(3);  // not reached: the handler re-raises with the default action
    }
    ::close(fds[1]);
    pid_t kids[2] = {0, 0};
    ASSERT_EQ(::read(fds[0], kids, sizeof kids), static_cast<ssize_t>(sizeof kids));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(desktop, &status, 0), desktop);
    EXPECT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    for (pid_t k : kids) {
      int ks = 0;
      ASSERT_EQ(::waitpid(k, &ks, 0), k);
      EXPECT_TRUE(WIFSIGNALED(ks) && WTERMSIG(ks) == SIGKILL) << "child of signal " << sig;
    }
  }
}

// The agent is looked for beside the desktop's executable only: a program of
// that name in a parent folder (a download folder, a checkout) is never run.
// A copy of this test program stands in for the desktop executable.
TEST(AgentProgram, OnlyBesideTheExecutable) {
  TempDir d;
  const fs::path root = d.path();
  const fs::path bin = root / "opt/velthorne/bin";
  fs::create_directories(bin);
  const fs::path standin = bin / "velthorne-desktop";
  fs::copy_file("/proc/self/exe", standin);
  auto place_agent = [](const fs::path& p) {
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  auto lookup = [&standin] {
    std::string out;
    FILE* f = ::popen((std::string(kLookupProbeEnv) + "=1 '" + standin.string() + "'").c_str(), "r");
    if (f == nullptr) return std::string("popen failed");
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int status = ::pclose(f);
    return status == 0 ? out : "stand-in failed: " + out;
  };
  place_agent(root / "opt/velthorne/velthorne-agent");
  place_agent(root / "opt/velthorne-agent");
  place_agent(root / "velthorne-agent");
  EXPECT_EQ(lookup(), "") << "an agent in a parent folder was taken";
  // A dangling link beside it does not count either.
  fs::create_symlink(root / "missing", bin / "velthorne-agent");
  EXPECT_EQ(lookup(), "");
  fs::remove(bin / "velthorne-agent");
  place_agent(bin / "velthorne-agent");
  EXPECT_EQ(lookup(), (bin / "velthorne-agent").string());
}

}  // namespace
}  // namespace desktop
