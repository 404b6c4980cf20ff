// Installing the `velthorne` command: link or copy, the on-PATH test, and
// the PATH block in the shell's start-up files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/core/cli_install.hpp"
#include "desktop/core/gui_launch.hpp"
#include "desktop/tests/support/sandbox.hpp"

namespace desktop {
namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;

using testing::Sandbox;
using testing::write_file;

const std::string kBlock =
    "# added by Velthorne — put the velthorne CLI on PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";

struct CliSandbox : Sandbox {
  CliEnvironment env;
  CliSandbox() {
    write_file(root.path / "app/velthorne-agent", "#!/bin/sh\necho agent\n", 0755);
    env.agent_source = (root.path / "app/velthorne-agent").string();
    env.home = home.string();
    env.path = "/usr/bin:/bin";  // a PATH without ~/.local/bin
    env.shell = "/bin/bash";
  }
};

TEST(CliInstall, StartupFilesByShell) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string> shell;
    V files;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, {".profile"}},
                                         {"/bin/sh", {".profile"}},
                                         {"/usr/bin/fish", {".profile"}},
                                         {"sh", {".profile"}},
                                         {"/bin/bash", {".bashrc", ".bash_profile"}},
                                         {"bash", {".bashrc", ".bash_profile"}},
                                         {"/usr/bin/zsh", {".zshrc"}},
                                         {"zsh", {".zshrc"}}}) {
    EXPECT_EQ(startup_files_for_shell(c.shell), c.files) << c.shell.value_or("(unset)");
  }
}

TEST(CliInstall, LinkAndPathBlockWhenPathDoesNotReachIt) {
  CliSandbox sb;
  write_file(sb.home / ".bashrc", "alias ll='ls -l'");  // no final line feed
  auto r = install_cli(sb.env);
  ASSERT_TRUE(r) << r.error();
  const std::string link = (sb.home / ".local/bin/velthorne").string();
  EXPECT_EQ(to_json(*r).dump(),
            nlohmann::ordered_json({{"path", link},
                                    {"method", "symlink"},
                                    {"on_path", false},
                                    {"note", "Added ~/.local/bin to your PATH in ~/.bashrc and ~/.bash_profile — open a "
                                             "new terminal to use `velthorne`."}})
                .dump());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), *sb.env.agent_source);
  EXPECT_EQ(fakes::read_file(sb.home / ".bashrc"), "alias ll='ls -l'\n\n" + kBlock);
  EXPECT_EQ(fakes::read_file(sb.home / ".bash_profile"), "\n" + kBlock);  // created

  // Again: the link is replaced, no second block anywhere.
  auto again = install_cli(sb.env);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->note, std::optional<std::string>("Open a new terminal to use `velthorne`."));
  EXPECT_EQ(fakes::read_file(sb.home / ".bash_profile"), "\n" + kBlock);
}

// The link in ~/.local/bin is found by a new terminal only when PATH names
// that folder: the test looks at PATH alone.
TEST(CliInstall, OnPathMeansWhatPathReaches) {
  CliSandbox sb;
  sb.env.path = "/usr/bin:" + (sb.home / ".local/bin").string() + ":/bin";
  auto r = install_cli(sb.env);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->on_path);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(fs::exists(sb.home / ".bashrc"));
  EXPECT_FALSE(fs::exists(sb.home / ".bash_profile"));

  // No HOME: nothing to add the block to, and no note.
  CliSandbox nohome;
  nohome.env.home = std::nullopt;
  ASSERT_EQ(::chdir(nohome.root.path.c_str()), 0);
  auto rel = install_cli(nohome.env);
  ASSERT_TRUE(rel) << rel.error();
  EXPECT_EQ(rel->path, ".local/bin/velthorne");
  EXPECT_FALSE(rel->on_path);
  EXPECT_FALSE(rel->note);
  ASSERT_EQ(::chdir("/"), 0);
}

// What the install reports and what Settings then reads agree on "on PATH",
// for a PATH that reaches ~/.local/bin and one that does not; the status
// still says where the command lies when PATH misses it.
TEST(CliInstall, StatusAgreesWithTheInstallOnPath) {
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  for (bool reaches : {false, true}) {
    CliSandbox sb;
    const std::string link = (sb.home / ".local/bin/velthorne").string();
    if (reaches) sb.env.path = (sb.home / ".local/bin").string() + ":/usr/bin:/bin";
    ::setenv("PATH", sb.env.path.c_str(), 1);  // cli_status reads the process's
    auto r = install_cli(sb.env);
    ASSERT_TRUE(r) << r.error();
    const auto st = cli_status_cmd();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r->on_path, reaches);
    EXPECT_EQ(st["on_path"].get<bool>(), r->on_path) << st.dump();
    EXPECT_EQ(st["resolved"], link) << st.dump();
    EXPECT_FALSE(st["managed_broken"].get<bool>());
  }
}

TEST(CliInstall, CopyFromAnAppImageAndUninstall) {
  CliSandbox sb;
  sb.env.appimage = true;
  sb.env.shell = std::nullopt;
  write_file(sb.home / ".profile", "x\n" + kBlock + "y\n");  // marked already
  auto r = install_cli(sb.env);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "copy");
  EXPECT_EQ(r->note, std::optional<std::string>("Open a new terminal to use `velthorne`."));
  EXPECT_EQ(fakes::read_file(sb.home / ".profile"), "x\n" + kBlock + "y\n");
  const fs::path link = sb.home / ".local/bin/velthorne";
  EXPECT_FALSE(fs::is_symlink(link));
  struct stat st {};
  ASSERT_EQ(::stat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(fakes::read_file(link), "#!/bin/sh\necho agent\n");

  EXPECT_TRUE(uninstall_cli(sb.env));
  auto twice = uninstall_cli(sb.env);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "couldn't remove " + link.string() + ": No such file or directory (os error 2)");

  sb.env.agent_source = std::nullopt;
  EXPECT_EQ(install_cli(sb.env).error(), "couldn't locate the bundled velthorne-agent binary");
}

}  // namespace
}  // namespace desktop
