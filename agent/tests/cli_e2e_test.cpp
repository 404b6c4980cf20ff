// End to end: runs the built velthorne-agent with HOME and XDG_CONFIG_HOME in
// temp dirs and a temp PATH holding fake coding tools that print their argv
// and environment.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "agent/src/cards/cards.hpp"
#include "agent/src/hardening/hardening.hpp"
#include "agent/tests/fakes/fake_http.hpp"
#include "agent/tests/fakes/files.hpp"

#ifndef VELTHORNE_AGENT_BIN
#error "VELTHORNE_AGENT_BIN must name the program under test"
#endif
#ifndef VELTHORNE_HARDENING_PROBE
#error "VELTHORNE_HARDENING_PROBE must name the hardening stand-in"
#endif

namespace fs = std::filesystem;

namespace VELTHORNE_UNITY_ID {

// Serves as both user id and group id when the memory test gives up root.
constexpr uid_t kNobody = 65534;

struct Run {
  // Stays outside the 0 to 255 range of exit statuses, so it can mark a program that was ended by
  // a signal.
  int code = -1;
  std::string out, err;
};

// One isolated machine for the program: its home, its tools and the captured streams share a root
// that is deleted at the end. The environment is handed to the child and not set in the test
// process, so several homes can be used side by side in one test.
struct Home {
  fs::path root;
  fs::path home;
  fs::path bin;
  Home() {
    char tmpl[] = "/tmp/cli-e2e-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root / "home";
    bin = root / "bin";
    fs::create_directories(home);
    fs::create_directories(bin);
  }
  ~Home() { fs::remove_all(root); }

  // This is the child's whole environment apart from what a call adds. The temp bin comes first,
  // so a fake tool wins over an installed one, while the system directories still supply prlimit
  // and setpriv.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"PATH", bin.string() + ":/usr/bin:/bin"}};
  }

  // The script prints one line per argument and per variable, so a test can search for exact
  // lines. An unset variable shows as an empty value.
  void fake_tool(const std::string& name) const {
    const fs::path p = bin / name;
    // Status 7 differs from the agent's own 0, 1 and 2 and from 127 for a failed exec, so seeing
    // it proves that the tool ran and that launch passed its status on.
    std::ofstream(p) << "#!/bin/sh\n"
                        "echo \"tool=$0\"\n"
                        "for a in \"$@\"; do echo \"arg=$a\"; done\n"
                        "echo \"OPENAI_BASE_URL=$OPENAI_BASE_URL\"\n"
                        "echo \"OPENAI_API_KEY=$OPENAI_API_KEY\"\n"
                        "echo \"ANTHROPIC_BASE_URL=$ANTHROPIC_BASE_URL\"\n"
                        "echo \"ANTHROPIC_API_KEY=$ANTHROPIC_API_KEY\"\n"
                        "echo \"KEEP=$KEEP\"\n"
                        "exit 7\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  // args holds what follows the program name; the agent's path is put in front here.
  Run run(const std::vector<std::string>& args, const std::string& input = "",
          std::map<std::string, std::string> extra = {}) const {
    std::vector<std::string> argv = {VELTHORNE_AGENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec(argv, input, std::move(extra));
  }

  // Any command line (the program looked up in PATH), with the same
  // environment and files as run().
  Run exec(std::vector<std::string> a, const std::string& input = "",
           std::map<std::string, std::string> extra = {}) const {
    // Shared by the Home objects of this process. It is raised once per call, so the three files
    // of a run carry the same number and an earlier run's output is not overwritten.
    static int n = 0;
    const fs::path out = root / ("out" + std::to_string(++n));
    const fs::path err = root / ("err" + std::to_string(n));
    const fs::path in = root / ("in" + std::to_string(n));
    // Files instead of pipes for the three streams: a child with much output cannot block on a
    // full pipe while the parent waits, and empty input reads as end of file at once.
    std::ofstream(in) << input;
    auto e = env();
    // Entries in extra replace those of env() that have the same name.
    for (auto& [k, v] : extra) e[k] = v;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::clearenv();
      // PATH has to be set before execvp, which searches the child's new PATH and not the one the
      // test was started with.
      for (auto& [k, v] : e) ::setenv(k.c_str(), v.c_str(), 1);
      // Opened before the exec, so a command that drops to another user later can still write to
      // these descriptors.
      const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(r, 2);
      // The pointers refer to the strings in a, which live until exec replaces the process. execvp
      // needs the closing null to find the end.
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The output is read after waitpid, when the child has finished writing. A code of 127 means
    // that the command could not be started.
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, fakes::read_file(out), fakes::read_file(err)};
  }
};

std::string trim_nl(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}


TEST(E2E, ExitStatusesOfTheCommandLine) {
  Home h;
  struct Case {
    std::vector<std::string> args;
    int code;
    bool out_empty;
  };
  // Status 2 stands for a command line that is not accepted, 1 for one that is understood but
  // fails. --identity is refused after the command although it is valid before it, and 65536 is
  // one past the highest port.
  const std::vector<Case> cases = {
      {{}, 2, true},
      {{"card"}, 2, true},
      {{"swarm"}, 2, true},
      {{"--identity", "K"}, 2, true},
      {{"peer-id", "--identity", "K"}, 2, true},
      {{"--help"}, 0, false},
      {{"help", "card", "export"}, 0, false},
      {{"--version"}, 0, false},
      {{"provide", "--version"}, 2, true},
      {{"provide", "--port", "65536"}, 2, true},
      // A listen address that does not parse ends the node roles before any
      // node starts: a node started here would bind :4001 and multicast.
      {{"--listen", "not-an-addr", "provide"}, 1, true},
      {{"--listen", "not-an-addr", "serve", "--api-key", "SECRETKEY"}, 1, true},
      {{"swarm", "remote-scope", "--swarm", "S", "--provider", "P", "--model", "M", "--scope", "global"}, 1, true},
  };
  for (const auto& c : cases) {
    auto r = h.run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.code, c.code) << joined << r.err;
    EXPECT_EQ(r.out.empty(), c.out_empty) << joined << r.out;
    // A failure is one line under the program's name, and the key given on the command line must
    // not be repeated in it.
    if (c.code == 1) {
      EXPECT_EQ(r.err.rfind("velthorne-agent: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.find("SECRETKEY"), std::string::npos);
    }
  }
  // The version is spelled out, so this line has to change together with the program's version.
  EXPECT_EQ(h.run({"-V"}).out, "velthorne-agent 0.3.20\n");
}

TEST(E2E, PeerIdIsStableAndTheFileIsPrivate) {
  Home h;
  auto a = h.run({"peer-id"});
  // The first run has to create the identity, and this one has to read it back from disk to print
  // the same id.
  auto b = h.run({"peer-id"});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), 1);
  EXPECT_EQ(a.out.rfind("12D3KooW", 0), 0u);
  const fs::path key = h.home / ".velthorne/identity.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = nlohmann::json::parse(fakes::read_file(key));
  // The exact count makes an extra field in the identity file fail here, not just a missing one.
  EXPECT_EQ(doc.size(), 3u);
  for (const char* k : {"peer_id", "private_key", "public_key"}) EXPECT_TRUE(doc.contains(k)) << k;
  // --identity elsewhere gives another key.
  auto c = h.run({"--identity", (h.root / "other.key").string(), "peer-id"});
  ASSERT_EQ(c.code, 0);
  EXPECT_NE(c.out, a.out);
}

// A log filter the agent cannot use is "warn"; the agent says once which
// directives it did not understand, and nothing at all about a good one.
TEST(E2E, AnUnusableLogFilterIsSaidOnce) {
  Home h;
  struct Case {
    const char* filter;
    std::string err;
  };
  // One bad directive discards the whole filter: in "info,p2p=loud" the valid "info" is dropped
  // along with the other.
  const Case cases[] = {
      {"warn", ""},
      {"info,p2p=loud",
       "velthorne-agent: VELTHORNE_LOG: directive \"p2p=loud\" not understood (a directive is a level, or "
       "module=level); using the filter \"warn\"\n"},
      // Unusable as a whole: the "debug" beside the bad directive is not used either.
      {"debug,verbose", "velthorne-agent: VELTHORNE_LOG: directive \"verbose\" not understood (a directive is a "
                        "level, or module=level); using the filter \"warn\"\n"},
  };
  for (const auto& c : cases) {
    auto r = h.run({"peer-id"}, "", {{"VELTHORNE_LOG", c.filter}});
    EXPECT_EQ(r.code, 0) << c.filter;
    // Compared whole, so a second copy of the message or any other log line fails. The single line
    // on stdout shows that the complaint does not mix with the peer id.
    EXPECT_EQ(r.err, c.err) << c.filter;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.filter;
  }
}

// All memory is locked only under an unlimited lock limit; under a finite one
// just the secrets are, so that later allocations cannot run into the limit.
// The agent says which path it took; the hardening probe (the agent's
// hardening, then 100 MiB allocated) shows that allocating still works, and
// that locking leaves untouched pages (an idle thread's stack) out of memory.
// Root may lock past any limit, so as root both run as nobody, keeping the limit
// prlimit set.
TEST(E2E, MemoryLockingFollowsTheLockLimit) {
  // Which limits lock all memory. An unlimited limit cannot be given to a
  // process here without CAP_SYS_RESOURCE, so that choice is checked on its
  // own; the runs below cover what each choice then does.
  struct Choice {
    rlim_t soft;
    bool root;
    // The answer expected from lock_limit_is_finite for this limit and user.
    bool finite;
  } choices[] = {
      {RLIM_INFINITY, false, false},
      {RLIM_INFINITY, true, false},
      {8u << 20, false, true},
      {8u << 20, true, false},
      {0, false, true},
  };
  // The expected answer is true for an ordinary user with a real limit: 8u << 20 is 8388608 bytes
  // and counts as finite there, but not for root. Zero is a limit too, not a sign of none.
  for (const auto& c : choices)
    EXPECT_EQ(agent::hardening::lock_limit_is_finite(c.soft, c.root), c.finite) << c.soft << " root=" << c.root;

  struct rlimit held {};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &held), 0);
  const bool root = ::geteuid() == 0;
  {
    // 8 MiB (the hard limit when that is lower): above the probe's own size,
    // far below 100 MiB more, so locking all memory would succeed there and
    // make the allocation fail.
    Home h;
    // An ordinary user may not raise the hard limit, so the value is capped by it. A hard limit of
    // 65536 gives "65536:65536", while an unlimited one gives "8388608:8388608".
    const std::string lim = std::to_string(std::min<rlim_t>(8u << 20, held.rlim_max));
    // prlimit sets the soft and hard limits and then runs the command that follows it, which
    // inherits them.
    std::vector<std::string> prefix = {"prlimit", "--memlock=" + lim + ":" + lim};
    if (root) {
      // mkdtemp makes the root private to its owner, so without these two changes nobody could
      // neither enter it nor create the identity under home.
      ASSERT_EQ(::chown(h.root.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chown(h.home.c_str(), kNobody, kNobody), 0);
      const std::string id = std::to_string(kNobody);
      // setpriv comes after prlimit, so the limit is set while still root and then kept across the
      // change of user. It wants a decision about supplementary groups whenever --regid is given,
      // hence --clear-groups.
      for (std::string a : {std::string("setpriv"), "--reuid=" + id, "--regid=" + id, std::string("--clear-groups")})
        prefix.push_back(a);
    }
    // Copies the prefix for each command, so the agent and the probe run under the same limit and
    // user.
    auto with = [&prefix](const char* program, std::vector<std::string> args) {
      std::vector<std::string> argv = prefix;
      argv.push_back(program);
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    // The choice is visible in the log alone, so the filter is set to info to have it printed.
    auto agent = h.exec(with(VELTHORNE_AGENT_BIN, {"peer-id"}), "", {{"VELTHORNE_LOG", "info"}});
    ASSERT_EQ(agent.code, 0) << agent.err;
    EXPECT_NE(agent.err.find("RLIMIT_MEMLOCK is finite; locking only the secret buffers instead of all memory"),
              std::string::npos)
        << agent.err;
    auto probe = h.exec(with(VELTHORNE_HARDENING_PROBE, {}));
    EXPECT_EQ(probe.code, 0) << "after hardening: " << probe.err;
  }
  if (root) {
    // Root locks all memory whatever the limit says.
    Home h;
    // Run without the prefix, so the process stays root and keeps the limit the test was started
    // with.
    auto agent = h.exec({VELTHORNE_AGENT_BIN, "peer-id"}, "", {{"VELTHORNE_LOG", "debug"}});
    ASSERT_EQ(agent.code, 0) << agent.err;
    EXPECT_NE(agent.err.find("process memory locked (mlockall)"), std::string::npos) << agent.err;
    auto probe = h.exec({VELTHORNE_HARDENING_PROBE});
    EXPECT_EQ(probe.code, 0) << "after hardening as root: " << probe.err;
  }
}

TEST(E2E, TwoAgentsCreatingTheIdentityAtOnceEndWithOneKey) {
  // Whether the processes collide depends on timing, so five fresh homes are tried with four
  // processes each.
  for (int round = 0; round < 5; ++round) {
    Home h;
    std::vector<pid_t> pids;
    std::vector<fs::path> outs;
    for (int i = 0; i < 4; ++i) {
      // Added before the fork, so outs.back() in the child is that child's own file.
      outs.push_back(h.root / ("race" + std::to_string(i)));
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("HOME", h.home.c_str(), 1);
        const int o = ::open(outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::execl(VELTHORNE_AGENT_BIN, VELTHORNE_AGENT_BIN, "peer-id", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      pids.push_back(pid);
    }
    // Waiting starts after the four are running. Waiting inside the loop above would run them one
    // after another and remove the race.
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    std::set<std::string> ids;
    // A process that failed would leave an empty file and so add a second entry to the set. If
    // they all failed, the comparison with a later run would show it.
    for (const auto& o : outs) ids.insert(fakes::read_file(o));
    ASSERT_EQ(ids.size(), 1u);
    // The key that stayed on disk must be the one the four printed, not one that was replaced
    // after printing.
    EXPECT_EQ(h.run({"peer-id"}).out, *ids.begin());
  }
}

TEST(E2E, SwarmAcrossThreeHomes) {
  // Three identities that share no files, so what passes between them is the text handed over on
  // the command line.
  Home owner, member, stranger;
  auto created = owner.run({"swarm", "create", "--label", "Home rig"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string swarm = nlohmann::json::parse(created.out)["swarm_public_key"];

  // The member's request names the swarm the owner created. The owner turns it into a credential,
  // and the member accepts that to join.
  auto req = member.run({"swarm", "request", "--label", "laptop", "--swarm", swarm});
  ASSERT_EQ(req.code, 0) << req.err;
  const std::string request = trim_nl(req.out);

  auto approved = owner.run({"swarm", "approve", "--swarm", swarm, "--request", request, "--label", "lap"});
  ASSERT_EQ(approved.code, 0) << approved.err;
  // The notice goes to stderr, so stdout carries the credential alone and can be passed on after
  // trimming.
  EXPECT_EQ(approved.err, "velthorne-agent: issued a serve credential\n");
  const std::string cred = trim_nl(approved.out);

  // Tried before the rightful member accepts, so the refusal comes from the key the credential was
  // issued for and not from an earlier use.
  auto foreign = stranger.run({"swarm", "accept", "--credential", cred});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err.rfind("velthorne-agent: credential not valid for this node: member key mismatch", 0), 0u)
      << foreign.err;
  EXPECT_EQ(foreign.out, "");

  auto accepted = member.run({"swarm", "accept", "--credential", cred});
  ASSERT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_EQ(nlohmann::json::parse(accepted.out)["role"], "member");

  auto list = member.run({"swarm", "list"});
  ASSERT_EQ(list.code, 0);
  auto views = nlohmann::json::parse(list.out);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["swarm_public_key"], swarm);
  // The refused credential must leave no trace in the stranger's list.
  EXPECT_EQ(stranger.run({"swarm", "list"}).out, "[]\n");
  EXPECT_EQ(owner.run({"swarm", "list"}).out.find("group_secret"), std::string::npos);

  // Revoke the member by key (any letter case), then approval is refused.
  auto view = nlohmann::json::parse(owner.run({"swarm", "list"}).out)[0];
  std::string member_key = view["members"][0]["member_public_key"];
  // toupper is undefined for negative values, so the character is made unsigned first.
  for (char& c : member_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto revoked = owner.run({"swarm", "revoke", "--swarm", swarm, "--member", member_key});
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  // member_key is upper case by now, so the reply has to show it the way it was given.
  EXPECT_EQ(revoked.out, "revoked " + member_key + "\n");
  // The same request was approved earlier, so what stops it now is the revocation.
  auto again = owner.run({"swarm", "approve", "--swarm", swarm, "--request", request});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "velthorne-agent: this member is revoked; un-revoke before re-approving\n");

  // An oversized request.
  auto big = owner.run({"swarm", "approve", "--swarm", swarm, "--request", std::string(65537, 'x')});
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(big.err, "velthorne-agent: enrollment request too large (> 65536 bytes)\n");

  struct stat st {};
  ASSERT_EQ(::stat((owner.home / ".velthorne/swarms" / (swarm + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(E2E, CardExportPipedToVerify) {
  Home h;
  fakes::Server ollama;
  // The one engine that answers, offering a single model whose name the export below asks for.
  ollama.route("GET", "/api/tags", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/json",
              R"({"models":[{"name":"qwen3:1.7b","details":{"family":"qwen3","parameter_size":"1.7B","quantization_level":"Q4_K_M"}}]})");
  });
  ollama.route("POST", "/api/show", [](const fakes::Request&, fakes::Conn& c) {
    c.respond(200, "application/json", "{}");
  });
  fakes::Server gone;
  // The port is read while the server is up. Once it is stopped nothing listens there, so probes
  // of the other engines find no one, whatever runs on the test machine.
  const auto dead = static_cast<std::uint16_t>(gone.port());
  gone.stop();
  agent::DetectionSettings s;
  s.ollama = static_cast<std::uint16_t>(ollama.port());
  s.llamacpp = s.lmstudio = s.vllm = s.exo = s.comfyui = dead;
  const auto rows = agent::known_engines(s);

  const fs::path pol = h.root / "policy.json";
  std::ofstream(pol) << R"({"version":3,"mode":"all","default_scope":"global","default_global_consent":1})";
  agent::cards::CardExportInput in;
  in.model = "qwen3:1.7b";
  in.share_policy_file = pol;
  // The same file the program uses in this home, so the card's peer id is the one that peer-id
  // prints below.
  in.identity_path = h.home / ".velthorne/identity.key";
  in.now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  // The export runs in the test process, where detection can be pointed at the fake ports. rows is
  // captured by reference and must outlive this call.
  auto out = agent::cards::build_card_export(in, [&] { return agent::detect_engines(rows); });
  ASSERT_TRUE(out) << out.error().message;
  const std::string doc = agent::cards::card_export_json(*out);

  // With neither --magnet nor --file, verify reads the link from stdin, and the line end that a
  // pipe adds must not matter.
  auto ok = h.run({"card", "verify"}, out->magnet + "\n");
  ASSERT_EQ(ok.code, 0) << ok.err;
  // The first 52 characters are the peer id without the line end that follows it in the output.
  EXPECT_EQ(ok.out.rfind("OK: model \"qwen3:1.7b\" served by " + h.run({"peer-id"}).out.substr(0, 52), 0), 0u) << ok.out;

  std::string bad = out->magnet;
  // An 'A' becomes 'B' and anything else becomes 'A', so the character changes whatever it was and
  // the link stays plain text.
  bad[40] = bad[40] == 'A' ? 'B' : 'A';
  auto refused = h.run({"card", "verify", "--magnet", bad});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.rfind("velthorne-agent: card", 0), 0u) << refused.err;

  const fs::path file = h.root / "m.velthorne";
  // The file holds just the card object from the export, not the whole document around it.
  std::ofstream(file) << nlohmann::json::parse(doc)["card"].dump();
  EXPECT_EQ(h.run({"card", "verify", "--file", file.string()}).code, 0);
  auto missing = h.run({"card", "verify", "--file", (h.root / "none").string()});
  EXPECT_EQ(missing.code, 1);
  // The system's reason follows the colon and can vary, so the comparison stops before it.
  EXPECT_EQ(missing.err.rfind("velthorne-agent: read " + (h.root / "none").string() + ": ", 0), 0u);
  // Without a policy file the export refuses before anything else.
  auto nopol = h.run({"card", "export", "--model", "x"});
  EXPECT_EQ(nopol.code, 1);
  EXPECT_EQ(nopol.err.find("velthorne-agent: refusing to export \"x\" without --share-policy-file"), 0u);
}

TEST(E2E, ConnectDisconnectRoundTrip) {
  struct Tool {
    const char* id;
    const char* rel;
    std::string text;
  };
  const std::vector<Tool> tools = {
      {"opencode", ".config/opencode/opencode.json", "{\"theme\":\"x\"}\n"},
      {"claude", ".claude/settings.json", "{\"env\":{\"A\":\"1\"}}"},
      {"continue", ".continue/config.yaml", "name: mine\nmodels: []\n"},
      {"hermes", ".hermes/config.yaml", "tools: [a]\n"},
      {"pi", ".pi/agent/models.json", "{}"},
  };
  for (const auto& t : tools) {
    Home h;
    const fs::path p = h.home / t.rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << t.text;
    auto dry = h.run({"connect", t.id, "--dry-run"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    // The heading says "update" because the config already exists. The next check shows that the
    // dry run left it alone.
    EXPECT_EQ(dry.out.rfind(std::string("# update ") + t.id + " → " + p.string(), 0), 0u) << dry.out;
    EXPECT_EQ(fakes::read_file(p), t.text);
    auto c = h.run({"connect", t.id, "--model", "qwen"});
    ASSERT_EQ(c.code, 0) << c.err;
    // Reports go to stderr, which leaves stdout empty for a real connect, whereas a dry run prints
    // there.
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find("(original backed up → " + p.string() + ".velthorne.bak)"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("declared in " + std::string(t.id) + "'s model picker: qwen"), std::string::npos);
    auto d = h.run({"disconnect", t.id});
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(d.err, "velthorne disconnect: " + std::string(t.id) + " → " + p.string() + " (original config restored)\n");
    EXPECT_EQ(fakes::read_file(p), t.text) << t.id;
  }
  Home h;
  auto list = h.run({"connect", "--list"});
  EXPECT_EQ(list.code, 0);
  // The spaces are part of the check, so a change in column width fails here.
  EXPECT_NE(list.out.find("  claude     Claude Code  " + (h.home / ".claude/settings.json").string()), std::string::npos)
      << list.out;
  auto unknown = h.run({"connect", "Claude"});
  // connect wants the id in its exact case, while launch accepts "Claude" further down.
  EXPECT_EQ(unknown.err, "velthorne-agent: unknown connector 'Claude'\n");
}

// Every gateway key a tool's config carries, read where the tool reads it.
std::vector<std::string> keys_in(std::string_view id, const std::string& text) {
  std::vector<std::string> out;
  if (id == "continue" || id == "hermes") {
    const YAML::Node doc = YAML::Load(text);
    if (id == "hermes") {
      out.push_back(doc["model"]["api_key"].as<std::string>());
    } else {
      // A model entry without a key makes as() throw, so an entry that was missed fails the test
      // instead of being skipped.
      for (const auto& m : doc["models"]) out.push_back(m["apiKey"].as<std::string>());
    }
    return out;
  }
  const auto j = nlohmann::json::parse(text);
  if (id == "opencode") out.push_back(j["provider"]["velthorne"]["options"]["apiKey"]);
  if (id == "claude") out.push_back(j["env"]["ANTHROPIC_API_KEY"]);
  if (id == "pi") out.push_back(j["providers"]["velthorne"]["apiKey"]);
  // An id not handled above gives an empty list, which the caller counts as a failure.
  return out;
}

// A gateway with a key: `connect` with VELTHORNE_API_KEY set and `launch
// --api-key` write that key where each tool reads it (each prefers its file
// to its environment); without a key the placeholder stays.
TEST(E2E, TheGatewayKeyIsWrittenWhereEachToolReadsIt) {
  struct Tool {
    const char* id;
    const char* rel;
    const char* program;    // launch knows the tool: its program, else nullptr
    const char* env_key;    // the key variable launch sets, if any
  };
  // continue has no launch program, so the launch part is skipped for it. hermes and pi have no
  // key variable listed, so just their files are checked there.
  const std::vector<Tool> tools = {
      {"opencode", ".config/opencode/opencode.json", "opencode", "OPENAI_API_KEY"},
      {"claude", ".claude/settings.json", "claude", "ANTHROPIC_API_KEY"},
      {"continue", ".continue/config.yaml", nullptr, nullptr},
      {"hermes", ".hermes/config.yaml", "hermes", nullptr},
      {"pi", ".pi/agent/models.json", "pi", nullptr},
  };
  const std::map<std::string, std::string> env_key = {{"VELTHORNE_API_KEY", "env-key"}};
  for (const auto& t : tools) {
    SCOPED_TRACE(t.id);
    Home h;
    const fs::path p = h.home / t.rel;
    // Reads the file again on each call, so it reflects the latest command.
    const auto keys = [&] { return keys_in(t.id, fakes::read_file(p)); };
    const auto all = [](const std::vector<std::string>& ks, const std::string& k) {
      // all_of is true for an empty list, so a config without any key has to be ruled out first.
      return !ks.empty() && std::all_of(ks.begin(), ks.end(), [&](const auto& x) { return x == k; });
    };

    auto dry = h.run({"connect", t.id, "--dry-run"}, "", env_key);
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("env-key"), std::string::npos) << dry.out;
    auto c = h.run({"connect", t.id, "--model", "m2"}, "", env_key);
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_TRUE(all(keys(), "env-key")) << fakes::read_file(p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a file made to hold a key is private";
    // Connecting again without a key puts the placeholder back, nothing of the key stays.
    c = h.run({"connect", t.id}, "", {{"VELTHORNE_API_KEY", ""}});
    ASSERT_EQ(c.code, 0) << c.err;
    // An empty VELTHORNE_API_KEY counts as no key at all.
    EXPECT_TRUE(all(keys(), "vt-local")) << fakes::read_file(p);
    EXPECT_EQ(fakes::read_file(p).find("env-key"), std::string::npos) << fakes::read_file(p);

    if (t.program) {
      h.fake_tool(t.program);
      struct Launch {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string file_key, env_value;
      };
      // --api-key wins over the variable, and the variable over the placeholder. The placeholders
      // differ: the file gets vt-local, the tool's environment velthorne-local.
      const std::vector<Launch> launches = {
          {{"launch", t.id, "--api-key", "given-key"}, env_key, "given-key", "given-key"},
          {{"launch", t.id}, env_key, "env-key", "env-key"},
          {{"launch", t.id}, {}, "vt-local", "velthorne-local"},
      };
      // The launches share one config file, so each must replace the key left by the one before:
      // given-key, then env-key, then vt-local.
      for (const auto& l : launches) {
        auto r = h.run(l.args, "", l.env);
        EXPECT_EQ(r.code, 7) << r.err;
        EXPECT_TRUE(all(keys(), l.file_key)) << l.file_key << ": " << fakes::read_file(p);
        if (t.env_key) {
          EXPECT_NE(r.out.find(std::string(t.env_key) + "=" + l.env_value + "\n"), std::string::npos) << r.out;
        }
      }
    }

    // A block holding a key is still ours: disconnect removes what connect made.
    ASSERT_EQ(h.run({"connect", t.id}, "", env_key).code, 0);
    auto d = h.run({"disconnect", t.id});
    ASSERT_EQ(d.code, 0) << d.err;
    // No config existed before connect, so disconnect deletes the file where it would otherwise
    // restore a backup.
    EXPECT_NE(d.err.find("(removed the config we created)"), std::string::npos) << d.err;
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST(E2E, LaunchWithFakeTools) {
  Home h;
  // Hermes is present as hermes-agent and not as hermes, so launching it has to find the program
  // under that name.
  for (const char* t : {"claude", "opencode", "hermes-agent", "pi"}) h.fake_tool(t);

  // What follows "--" goes to the tool unchanged. The quote in the key would be lost or cause an
  // error if the command passed through a shell unquoted.
  auto claude = h.run({"launch", "Claude", "--gateway", "http://127.0.0.1:1//", "--api-key", "k'q", "--", "--resume", "x"},
                      "", {{"KEEP", "inherited"}});
  EXPECT_EQ(claude.code, 7) << claude.err;
  EXPECT_NE(claude.out.find("tool=" + (h.bin / "claude").string()), std::string::npos) << claude.out;
  EXPECT_NE(claude.out.find("arg=--resume\narg=x\n"), std::string::npos);
  EXPECT_NE(claude.out.find("ANTHROPIC_BASE_URL=http://127.0.0.1:1\n"), std::string::npos);
  EXPECT_NE(claude.out.find("ANTHROPIC_API_KEY=k'q\n"), std::string::npos);
  // Claude is given the Anthropic variables alone; the fake prints an empty value for the one that
  // was not set.
  EXPECT_NE(claude.out.find("OPENAI_BASE_URL=\n"), std::string::npos);
  EXPECT_NE(claude.out.find("KEEP=inherited\n"), std::string::npos);
  // An unreachable gateway gives a warning and the tool is started all the same.
  EXPECT_NE(claude.err.find("warning — no Velthorne gateway at http://127.0.0.1:1"), std::string::npos);
  EXPECT_NE(claude.err.find("velthorne launch: starting Claude → http://127.0.0.1:1 (model: Velthorne-routed)"),
            std::string::npos) << claude.err;
  EXPECT_TRUE(fs::exists(h.home / ".claude/settings.json"));

  auto oc = h.run({"launch", "opencode"});
  EXPECT_EQ(oc.code, 7);
  EXPECT_NE(oc.out.find("OPENAI_BASE_URL=http://127.0.0.1:16527/v1\n"), std::string::npos) << oc.out;
  EXPECT_NE(oc.out.find("OPENAI_API_KEY=velthorne-local\n"), std::string::npos);

  auto pi = h.run({"launch", "pi", "--model", "qwen", "--", "-c"});
  EXPECT_EQ(pi.code, 7);
  // The provider and model options come first and the user's own arguments after them.
  EXPECT_NE(pi.out.find("arg=--provider\narg=velthorne\narg=--model\narg=qwen\narg=-c\n"), std::string::npos) << pi.out;
  auto pi2 = h.run({"launch", "pi", "--", "--model", "mine"});
  // The user's --model is respected: the provider is still added, but no second --model is put in
  // front.
  EXPECT_NE(pi2.out.find("arg=--provider\narg=velthorne\narg=--model\narg=mine\n"), std::string::npos) << pi2.out;

  auto hermes = h.run({"launch", "hermes"});
  EXPECT_EQ(hermes.code, 7);
  EXPECT_NE(hermes.out.find("tool=" + (h.bin / "hermes-agent").string()), std::string::npos);
  EXPECT_TRUE(fs::exists(h.home / ".hermes/config.yaml"));

  auto env = h.run({"launch", "opencode", "--print-env", "--api-key", "it's"});
  // Status 0 and not 7: --print-env prints the settings without starting the tool.
  EXPECT_EQ(env.code, 0);
  // A single quote cannot stand inside single quotes in a shell, so it's becomes 'it'\''s': close
  // the quotes, add an escaped quote, open them again.
  EXPECT_NE(env.out.find("export OPENAI_API_KEY='it'\\''s'\n"), std::string::npos) << env.out;

  auto list = h.run({"launch", "--list", "claude"});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("  claude     Anthropic (env)  installed\n"), std::string::npos) << list.out;

  // Has no fake tools, but the system directories are still on its PATH, so this expects no
  // opencode to be installed there.
  Home bare;
  auto missing = bare.run({"launch", "opencode"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind("velthorne-agent: 'opencode' is not installed / not on PATH. Install it: ", 0), 0u);
}

}  // namespace
