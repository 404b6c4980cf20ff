// The guides in docs/ against the program they describe, offline: the files
// the help texts point to exist; every `velthorne-agent` command they show
// parses, passes the checks a node makes of its options before it starts (or
// fails them as shown), and shows help as it is printed; every option they
// (and the README) name exists; every status request they show is answered
// by the status endpoint with a document of the shape shown; and every log
// line they quote is one the sources write, at that level.
//
// Conventions of the guides that this relies on: ```console blocks hold
// commands after "$ " and, below each, lines of its output ("…" leaves
// lines out); ```log blocks hold log lines as the node prints them, without
// the time stamp ("info  module: message fields").
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/src/main/cli.hpp"
#include "agent/src/main/roles.hpp"
#include "agent/src/status/server.hpp"
#include "agent/tests/fakes/raw_tcp.hpp"
#include "network/src/node/start.hpp"
#include "network/testing/fake_node.hpp"

namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path source_dir() {
  const char* d = std::getenv("VELTHORNE_SOURCE_DIR");
  return d ? fs::path(d) : fs::path();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string collapse(std::string_view s) {  // runs of blanks to one, ends trimmed
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Block {
  std::string file;
  int line = 0;  // of the opening fence
  std::string lang;
  std::vector<std::string> body;
};

// Fenced blocks, also those indented under a list item.
std::vector<Block> fenced_blocks(const fs::path& file) {
  std::vector<Block> out;
  const auto lines = lines_of(read_file(file));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto indent = lines[i].find_first_not_of(' ');
    if (indent == std::string::npos || lines[i].compare(indent, 3, "```") != 0) continue;
    Block b{file.filename().string(), static_cast<int>(i + 1), collapse(lines[i].substr(indent + 3)), {}};
    for (++i; i < lines.size(); ++i) {
      const auto in = lines[i].find_first_not_of(' ');
      if (in != std::string::npos && lines[i].compare(in, 3, "```") == 0) break;
      b.body.push_back(lines[i].size() >= indent ? lines[i].substr(indent) : std::string());
    }
    out.push_back(std::move(b));
  }
  return out;
}

struct Shown {
  std::string where;
  std::string command;
  std::vector<std::string> output;
};

// The commands of the console blocks, a trailing "\" joining lines.
std::vector<Shown> shown_commands(const std::vector<Block>& blocks) {
  std::vector<Shown> out;
  for (const auto& b : blocks) {
    if (b.lang != "console") continue;
    for (std::size_t i = 0; i < b.body.size(); ++i) {
      const std::string& l = b.body[i];
      if (l.rfind("$ ", 0) == 0) {
        Shown s{b.file + ":" + std::to_string(b.line + 1 + static_cast<int>(i)), l.substr(2), {}};
        while (!s.command.empty() && s.command.back() == '\\' && i + 1 < b.body.size()) {
          s.command.pop_back();
          s.command += b.body[++i];
        }
        out.push_back(std::move(s));
      } else if (!out.empty() && !l.empty()) {
        out.back().output.push_back(l);
      }
    }
  }
  return out;
}

// Words as a shell splits them, quotes removed (no expansion).
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string w;
  bool in_word = false;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote) quote = 0; else w.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(std::exchange(w, {}));
      in_word = false;
    } else {
      w.push_back(c);
      in_word = true;
    }
  }
  if (in_word) out.push_back(w);
  return out;
}

// The guides name the reader's interface ("fe80::1%eth0"), which this host
// need not have; a link-local address is checked with one it does have.
std::string with_local_interface(const std::string& word) {
  const auto pct = word.find('%');
  unsigned char addr[16];
  if (pct == std::string::npos || ::inet_pton(AF_INET6, word.substr(0, pct).c_str(), addr) != 1) return word;
  std::string name;
  if (auto* ifs = ::if_nameindex()) {
    if (ifs[0].if_name) name = ifs[0].if_name;
    ::if_freenameindex(ifs);
  }
  EXPECT_FALSE(name.empty()) << "this host lists no network interface";
  return word.substr(0, pct + 1) + name;
}

std::vector<fs::path> guides() {
  std::vector<fs::path> out;
  const fs::path dir = source_dir() / "docs";
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".md") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class Docs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(source_dir().empty()) << "VELTHORNE_SOURCE_DIR must name the source tree";
    files_ = guides();
    ASSERT_FALSE(files_.empty()) << "no guides in " << (source_dir() / "docs");
    for (const auto& f : files_)
      for (auto& b : fenced_blocks(f)) blocks_.push_back(std::move(b));
  }
  std::vector<fs::path> files_;
  std::vector<Block> blocks_;
};

TEST_F(Docs, TheGuidesTheHelpPointsToExist) {
  const std::regex ref(R"(docs/[A-Za-z0-9_.-]+\.md)");
  const std::string help = agent::cli::help_text({});
  std::set<std::string> named;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), ref); it != std::sregex_iterator(); ++it)
    named.insert(it->str());
  EXPECT_EQ(named, (std::set<std::string>{"docs/ipv6-reachability.md", "docs/peer-connectivity.md"}));
  for (const auto& n : named) EXPECT_TRUE(fs::is_regular_file(source_dir() / n)) << n;
}

TEST_F(Docs, EveryAgentCommandShownParsesAndItsHelpIsAsShown) {
  std::size_t agent_commands = 0;
  for (const auto& s : shown_commands(blocks_)) {
    auto w = words(s.command);
    if (w.empty() || w[0] != "velthorne-agent") continue;
    for (auto& word : w) word = with_local_interface(word);
    ++agent_commands;
    SCOPED_TRACE(s.where + ": " + s.command);
    auto parsed = agent::cli::parse_command_line(std::vector<std::string>(w.begin() + 1, w.end()));
    if (auto* exit = std::get_if<agent::cli::ParseExit>(&parsed)) {
      ASSERT_EQ(exit->exit_code, 0) << exit->err;
      std::vector<std::string> printed;
      for (const auto& l : lines_of(exit->out)) printed.push_back(collapse(l));
      for (const auto& shown : s.output) {
        // "…" alone leaves lines out; at the end of a line, the rest of it.
        std::string want = collapse(shown);
        if (want == "…") continue;
        const bool cut = want.ends_with("…");
        if (cut) want = collapse(want.substr(0, want.size() - std::string_view("…").size()));
        const bool found = std::any_of(printed.begin(), printed.end(), [&](const std::string& p) {
          return cut ? p.starts_with(want) : p == want;
        });
        EXPECT_TRUE(found) << "not printed: " << shown << "\n--- printed:\n" << exit->out;
      }
    } else {
      // A command that starts a node: what start-up derives from its options
      // before the node runs (listen, bootstrap and PCP gateway checks), and
      // the one line it then ends with, if the guide shows one.
      auto& cli = std::get<agent::cli::Cli>(parsed);
      auto derived = network::derive_config(agent::cli::to_network_config(agent::cli::node_config_from_args(cli.node)));
      if (s.output.empty()) {
        EXPECT_TRUE(derived) << derived.error();
      } else {
        ASSERT_FALSE(derived) << "shown failing, but it starts";
        EXPECT_EQ(s.output, std::vector<std::string>{"velthorne-agent: " + derived.error()});
      }
    }
  }
  EXPECT_GT(agent_commands, 0u);
}

// Every `--option` in backticks, in the guides and the README, is one the
// program defines for some command.
TEST_F(Docs, EveryOptionNamedExists) {
  const std::vector<std::vector<std::string>> commands = {
      {}, {"provide"}, {"serve"}, {"peer-id"}, {"launch"}, {"connect"}, {"disconnect"}, {"card", "export"},
      {"card", "verify"}, {"swarm", "create"}, {"swarm", "request"}, {"swarm", "approve"}, {"swarm", "accept"},
      {"swarm", "list"}, {"swarm", "revoke"}, {"swarm", "remote-scope"}};
  std::set<std::string> defined;
  const std::regex opt(R"(--[a-z][a-z0-9-]*)");
  for (const auto& c : commands) {
    const std::string help = agent::cli::help_text(c);
    ASSERT_FALSE(help.empty()) << c.size();
    for (auto it = std::sregex_iterator(help.begin(), help.end(), opt); it != std::sregex_iterator(); ++it)
      defined.insert(it->str());
  }
  // Inline code of the prose (fenced blocks left out) that is an option or a
  // command line of the program.
  const std::regex code(R"(`([^`\n]+)`)");
  const std::regex ours(
      R"(^(--|velthorne-agent |scripts/run |(provide|serve|peer-id|launch|connect|disconnect|card|swarm) ).*)");
  auto files = files_;
  files.push_back(source_dir() / "README.md");
  std::size_t named = 0;
  for (const auto& f : files) {
    std::string text;
    bool fenced = false;
    for (const auto& l : lines_of(read_file(f))) {
      if (collapse(l).starts_with("```")) fenced = !fenced;
      else if (!fenced) text += l + "\n";
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it) {
      const std::string span = (*it)[1].str();
      if (!std::regex_match(span, ours)) continue;
      for (auto o = std::sregex_iterator(span.begin(), span.end(), opt); o != std::sregex_iterator(); ++o) {
        ++named;
        EXPECT_TRUE(defined.contains(o->str())) << f.filename() << ": `" << span << "` names " << o->str();
      }
    }
  }
  EXPECT_GT(named, 0u);
}

// --- status requests -------------------------------------------------------

// The same keys in the same order and the same kinds of value, all the way
// down; an array's first element stands for all. The path counters are keyed
// by path label, so there the shown keys need only be labels.
void expect_same_shape(const Json& shown, const Json& real, const std::string& at) {
  ASSERT_EQ(shown.type_name(), std::string(real.type_name())) << at;
  if (shown.is_object()) {
    if (at.ends_with(".tier_connect_success")) {
      static const std::set<std::string> labels = {"direct_tcp_v4", "direct_tcp_v6", "direct_quic_v4",
                                                   "direct_quic_v6", "relay"};
      for (const auto& [k, v] : shown.items()) EXPECT_TRUE(labels.contains(k)) << at << ": " << k;
      return;
    }
    std::vector<std::string> sk, rk;
    for (const auto& [k, v] : shown.items()) sk.push_back(k);
    for (const auto& [k, v] : real.items()) rk.push_back(k);
    ASSERT_EQ(sk, rk) << at;
    for (const auto& [k, v] : shown.items()) expect_same_shape(v, real.at(k), at + "." + k);
  } else if (shown.is_array() && !shown.empty()) {
    ASSERT_FALSE(real.empty()) << at << ": the stand-in node gives nothing to compare with";
    for (std::size_t i = 0; i < shown.size(); ++i) expect_same_shape(shown[i], real[0], at + "[" + std::to_string(i) + "]");
  }
}

network::NetworkStatusRecord stand_in_record() {
  network::NetworkStatusRecord r;
  r.ipv6_capable = true;
  r.listen_addrs = {"/ip4/127.0.0.1/tcp/4001"};
  r.external_addrs = {"/ip4/203.0.113.7/tcp/4001"};
  r.relay_reservations = {"/ip4/198.51.100.4/tcp/4001/p2p/12D3KooWRelay/p2p-circuit"};
  r.peers = {{"12D3KooWPeer", "mixed", 0, 1, 0, 1, 0}};
  r.known_models = {"m"};
  r.known_providers = {{"m", "vp", "12D3KooWPeer"}};
  r.tier_connect_success = {{"relay", 1}};
  return r;
}

TEST_F(Docs, EveryStatusRequestShownIsAnsweredAsShown) {
  network::testing::FakeNode node([](network::SwarmCommand c) {
    if (auto* q = std::get_if<network::cmd::NetworkStatus>(&c)) q->reply.send(stand_in_record());
  });
  auto st = std::make_shared<agent::status::StatusState>();
  st->role = agent::status::kRoleProvider;
  st->node = node.handle();
  st->metrics = std::make_shared<agent::metrics::AgentMetrics>();
  st->economy = std::make_shared<agent::status::EconomyCell>();
  auto server = agent::status::StatusServer::bind("127.0.0.1:0", st);
  ASSERT_TRUE(server) << server.error().message;
  (*server)->start();
  const auto port = (*server)->local_endpoint()->port();

  const std::regex url(R"(http://127\.0\.0\.1:[0-9]+(/[^ '"]*))");
  std::size_t requests = 0;
  for (const auto& s : shown_commands(blocks_)) {
    auto w = words(s.command);
    if (w.empty() || w[0] != "curl") continue;
    std::smatch m;
    if (!std::regex_search(s.command, m, url)) continue;
    ++requests;
    SCOPED_TRACE(s.where + ": " + s.command);
    fakes::RawTcp c(port);
    ASSERT_TRUE(c.ok());
    c.send("GET " + m[1].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto reply = c.read_all().bytes;
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    const auto body = Json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    for (const auto& shown : s.output) expect_same_shape(Json::parse(shown), body, m[1].str());
  }
  EXPECT_GT(requests, 0u);
}

// --- log lines -------------------------------------------------------------

struct LogCall {
  std::string level;  // as spdlog prints it
  std::regex message;
  std::string format;
};

// The string literals (adjacent ones joined, escapes kept) that start right
// after `at`, skipping blanks; empty when none does.
std::string literal_at(const std::string& text, std::size_t at) {
  std::string out;
  for (;;) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size() || text[at] != '"') return out;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) out.push_back(text[at++]);
      out.push_back(text[at]);
    }
    ++at;
  }
}

// Every logging call with a literal format string in the program's sources
// (`log().info("…"`, `->warn("…"`), and the names loggers are made with.
std::vector<LogCall> log_calls(std::set<std::string>& loggers) {
  static const std::pair<const char*, const char*> levels[] = {
      {"trace(", "trace"}, {"debug(", "debug"}, {"info(", "info"}, {"warn(", "warning"}, {"error(", "error"}};
  std::vector<LogCall> out;
  for (const char* module : {"base", "p2p", "network", "agent"}) {
    for (const auto& e : fs::recursive_directory_iterator(source_dir() / module)) {
      const auto ext = e.path().extension();
      if ((ext != ".cpp" && ext != ".hpp") || e.path().string().find("/tests/") != std::string::npos) continue;
      const std::string text = read_file(e.path());
      for (std::size_t at = text.find("logger(\""); at != std::string::npos; at = text.find("logger(\"", at + 1))
        loggers.insert(literal_at(text, at + 7));
      for (const auto& [call, level] : levels) {
        for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
          if (at == 0 || (text[at - 1] != '.' && text[at - 1] != '>')) continue;
          const std::string fmt = literal_at(text, at + std::strlen(call));
          // A bare "{}" (a text built elsewhere) would match any line.
          std::size_t letters = 0;
          for (char ch : fmt) letters += std::isalpha(static_cast<unsigned char>(ch)) ? 1 : 0;
          if (letters < 8) continue;
          // The literal as a pattern: each {} stands for a value.
          std::string re;
          for (std::size_t i = 0; i < fmt.size(); ++i) {
            if (fmt.compare(i, 2, "{}") == 0) {
              re += ".+";
              ++i;
            } else if (fmt[i] == '\\' && i + 1 < fmt.size()) {
              re += std::string("\\") + fmt[++i];
            } else {
              if (std::string_view("^$.|?*+()[]{}/").find(fmt[i]) != std::string_view::npos) re.push_back('\\');
              re.push_back(fmt[i]);
            }
          }
          out.push_back({level, std::regex(re), fmt});
        }
      }
    }
  }
  return out;
}

TEST_F(Docs, EveryLogLineQuotedIsOneTheNodeWritesAtThatLevel) {
  std::set<std::string> loggers;
  const auto calls = log_calls(loggers);
  ASSERT_GT(calls.size(), 100u) << "the source scan found almost no logging calls";
  const std::regex line(R"(^(trace|debug|info|warning|error) +([A-Za-z0-9_.:-]+): (.+)$)");
  std::size_t quoted = 0;
  for (const auto& b : blocks_) {
    if (b.lang != "log") continue;
    for (std::size_t i = 0; i < b.body.size(); ++i) {
      const std::string where = b.file + ":" + std::to_string(b.line + 1 + static_cast<int>(i));
      std::smatch m;
      ASSERT_TRUE(std::regex_match(b.body[i], m, line)) << where << ": not a log line: " << b.body[i];
      ++quoted;
      EXPECT_TRUE(loggers.contains(m[2].str())) << where << ": no logger named " << m[2];
      const std::string message = m[3].str();
      bool found = false;
      for (const auto& c : calls) found = found || (c.level == m[1].str() && std::regex_match(message, c.message));
      EXPECT_TRUE(found) << where << ": nothing logs this at " << m[1] << ": " << message;
    }
  }
  EXPECT_GT(quoted, 0u);
}

}  // namespace
