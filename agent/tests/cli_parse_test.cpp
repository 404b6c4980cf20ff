// Command-line definition and conversion: exit statuses, value checks,
// defaults and the node configuration.
#include <cstdlib>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent/src/main/cli.hpp"

namespace c = agent::cli;

namespace VELTHORNE_UNITY_ID {

// Splits on spaces with no quoting, so an argument that is empty or contains a space cannot be
// written this way. Such cases pass a vector instead.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> v;
  std::string cur;
  // Tells whether a word has begun. With "a  b" the second space finds it false and adds nothing,
  // so runs of spaces give no empty words.
  bool any = false;
  for (char ch : s) {
    if (ch == ' ') {
      if (any) v.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += ch;
      any = true;
    }
  }
  // The last word has no space after it and has to be added here.
  if (any) v.push_back(cur);
  return v;
}

// Folds both outcomes into one number for the table below. -1 stands for a successful parse and
// cannot be mistaken for the statuses 0 and 2 expected there.
int exit_code(const c::ParseResult& r) {
  if (const auto* e = std::get_if<c::ParseExit>(&r)) return e->exit_code;
  return -1;  // parsed
}

// For lines that should parse. ASSERT macros need a function returning void, so a refusal is
// recorded with ADD_FAILURE and a default Cli is returned to keep the caller going.
c::Cli parsed(const std::vector<std::string>& args) {
  auto r = c::parse_command_line(args);
  if (auto* e = std::get_if<c::ParseExit>(&r)) {
    ADD_FAILURE() << "exit " << e->exit_code << ": " << e->err;
    return c::Cli{};
  }
  return std::get<c::Cli>(r);
}


// Asking for help or the version gives 0, a bad or incomplete line gives 2. Help works at each
// level tried, while `--version` is known only at the top: `provide --version` is an error.
TEST(CliParse, ExitStatuses) {
  // Position matters. Node options such as `--identity` go before the command and are refused
  // after it. `--swarms-dir` belongs to the swarm action, so it is refused between `swarm` and
  // `list`. Extra arguments for a launched tool need `--` before them.
  struct Case {
    std::vector<std::string> args;
    // Numbers are tested at the edges of their types: port 65535 parses and 65536 does not, and
    // rate-limit-rps stops at 4294967295, the largest 32-bit value. Negative, hexadecimal and
    // decimal-point forms are refused, not rounded or wrapped.
    int code;  // -1 = parses
  };
  // Choice values must match exactly, so `llama-cpp` parses but `llama.cpp` does not. The gateway
  // must be an address, not a host name. An interface after `%` is accepted on the IPv6 address
  // only, and it may not be empty or contain a space. Giving a single-value option or a flag twice
  // is an error.
  const std::vector<Case> cases = {
      {{}, 2},
      {{"card"}, 2},
      {{"swarm"}, 2},
      {{"--identity", "K"}, 2},
      {{"provide", "--identity", "K"}, 2},
      {{"--identity", "K", "provide"}, -1},
      {{"peer-id", "--identity", "K"}, 2},
      {{"--identity", "K", "peer-id"}, -1},
      {{"--version"}, 0},
      {{"-V"}, 0},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"help"}, 0},
      {{"help", "swarm", "approve"}, 0},
      {{"swarm", "help"}, 0},
      {{"swarm", "approve", "--help"}, 0},
      {{"provide", "--version"}, 2},
      {{"nosuch"}, 2},
      {{"provide", "--engine-kind", "Ollama"}, 2},
      {{"provide", "--engine-kind", "llama.cpp"}, 2},
      {{"provide", "--engine-kind", "llama-cpp"}, -1},
      {{"card", "export", "--model", "m", "--pricing", "ad_supported"}, 2},
      {{"card", "export", "--model", "m", "--pricing", "ad-supported"}, -1},
      {{"card", "export"}, 2},
      {{"provide", "--port", "65535"}, -1},
      {{"provide", "--port", "65536"}, 2},
      {{"provide", "--port", "-1"}, 2},
      {{"provide", "--port", "0x10"}, 2},
      {{"provide", "--port=8080"}, -1},
      {{"serve", "--rate-limit-rps", "4294967296"}, 2},
      {{"serve", "--rate-limit-rps", "4294967295"}, -1},
      {{"provide", "--max-concurrency", "-1"}, 2},
      {{"provide", "--max-concurrency", "4.0"}, 2},
      {{"--pcp-gateway", "192.168.1.1", "peer-id"}, -1},
      {{"--pcp-gateway", "fe80::1", "peer-id"}, -1},
      {{"--pcp-gateway", "router.local", "peer-id"}, 2},
      {{"--pcp-gateway", "fe80::1%eth0", "peer-id"}, -1},  // a link-local router with its interface
      {{"--pcp-gateway", "fe80::1%", "peer-id"}, 2},
      {{"--pcp-gateway", "192.168.1.1%eth0", "peer-id"}, 2},
      {{"--pcp-gateway", "fe80::1%eth 0", "peer-id"}, 2},
      {{"--identity=", "peer-id"}, 2},
      {{"--identity", "a", "--identity", "b", "peer-id"}, 2},
      {{"--peer-relay", "--peer-relay", "peer-id"}, 2},
      {{"launch", "claude", "--resume"}, 2},
      {{"launch", "claude", "extra"}, 2},
      {{"launch", "--list"}, -1},
      {{"disconnect"}, 2},
      {{"connect"}, -1},
      {{"launch"}, -1},
      {{"connect", "--api-key", "K"}, 2},
      {{"swarm", "approve", "--swarm", "S", "--request", "R", "--grant", "both"}, -1},
      {{"swarm", "--swarms-dir", "D", "list"}, 2},
      {{"swarm", "list", "--swarms-dir", "D"}, -1},
      {{"swarm", "create"}, 2},
      {{"card", "verify"}, -1},
      {{"peer-id", "--", "x"}, 2},
  };
  // The arguments are joined only for the failure message, so a failing row can be recognised.
  for (const auto& k : cases) {
    std::string joined;
    for (const auto& a : k.args) joined += a + " ";
    EXPECT_EQ(exit_code(c::parse_command_line(k.args)), k.code) << joined;
  }
}

TEST(CliParse, OutputStreams) {
  // std::get throws if the line parsed after all, so each of these also checks that the result is
  // an exit. With no arguments the help text goes to the error stream, since that is a failure and
  // not a request for help.
  auto none = std::get<c::ParseExit>(c::parse_command_line({}));
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("BYO-engine adapters"), std::string::npos);

  auto version = std::get<c::ParseExit>(c::parse_command_line({"--version"}));
  // Compared in full, including the newline, so this line has to change together with the version
  // number.
  EXPECT_EQ(version.out, "velthorne-agent 0.3.20\n");
  EXPECT_TRUE(version.err.empty());

  // Help that was asked for goes to standard output and leaves the error stream empty, the reverse
  // of the case above.
  auto help = std::get<c::ParseExit>(c::parse_command_line({"provide", "--help"}));
  EXPECT_TRUE(help.err.empty());
  // Only pieces are searched for, so the layout and order of the help may change without breaking
  // the test.
  for (const char* want : {"--engine-kind", "ENGINE_KIND", "llama-cpp", "Exo MLX cluster", "--max-concurrency", "8",
                           "--aup-deny"}) {
    EXPECT_NE(help.out.find(want), std::string::npos) << want;
  }

  // A command group without an action lists its actions on the error stream.
  auto swarm = std::get<c::ParseExit>(c::parse_command_line({"swarm"}));
  EXPECT_NE(swarm.err.find("remote-scope"), std::string::npos);

  auto bad = std::get<c::ParseExit>(c::parse_command_line({"provide", "--engine-kind", "Ollama"}));
  EXPECT_TRUE(bad.out.empty());
  // The message must name the refused value and its option, list the accepted values and show the
  // usage.
  for (const char* want : {"Ollama", "--engine-kind", "possible values", "lm-studio", "Usage"}) {
    EXPECT_NE(bad.err.find(want), std::string::npos) << want << " in " << bad.err;
  }

  // The keys' help points at the environment.
  auto serve = std::get<c::ParseExit>(c::parse_command_line({"serve", "--help"}));
  EXPECT_NE(serve.out.find("ANTHROPIC_API_KEY"), std::string::npos);
  EXPECT_NE(serve.out.find("process list"), std::string::npos);

  // launch shows the tool's arguments, which only "--" brings in.
  auto launch = std::get<c::ParseExit>(c::parse_command_line({"launch", "--help"}));
  EXPECT_EQ(launch.exit_code, 0);
  for (const char* want : {"[TOOL] [ARGS...]", "Arguments after `--` are forwarded verbatim to the tool"}) {
    EXPECT_NE(launch.out.find(want), std::string::npos) << want << " in " << launch.out;
  }
}

// Each block parses one line and checks the fields it gives. `cli` has to be a named local because
// the references taken from it point into it.
TEST(CliParse, ValuesAndDefaults) {
  {
    auto cli = parsed({"provide"});
    const auto& p = std::get<c::Provide>(cli.command).args;
    EXPECT_EQ(p.engine_kind, c::EngineKind::Auto);
    EXPECT_EQ(p.host, "");
    EXPECT_EQ(p.port, 0);
    EXPECT_EQ(p.reannounce_secs, 120u);
    EXPECT_EQ(p.max_concurrency, 8u);
    EXPECT_EQ(p.aup.aup_max_messages, 0u);
    EXPECT_EQ(p.aup.aup_max_prompt_chars, 0u);
    EXPECT_EQ(p.aup.aup_max_completion_tokens, 0u);
    EXPECT_TRUE(p.aup.aup_deny.empty());
  }
  {
    auto cli = parsed({"serve"});
    const auto& s = std::get<c::Serve>(cli.command).args;
    // The same address is connect's default gateway further down. If one changes, the other has to
    // follow or the two commands stop finding each other by default.
    EXPECT_EQ(s.bind, "127.0.0.1:16527");
    EXPECT_EQ(s.rate_limit.rate_limit_max_inflight, 0u);
    EXPECT_EQ(s.rate_limit.rate_limit_rps, 0u);
    EXPECT_EQ(s.rate_limit.rate_limit_burst, 0u);
    EXPECT_EQ(s.rate_limit.rate_limit_max_tracked, 10000u);
    // No key is reported as absent, not as an empty string.
    EXPECT_FALSE(s.api_key.has_value());
  }
  {
    // Comma lists and repeated options add to the same list in order: `x,y` and then `z` give x,
    // y, z. A leading plus is accepted in numbers. `--host=` gives an empty value, although
    // `--identity=` is refused.
    auto cli = parsed(split("provide --share-models x,y --share-models z --max-concurrency +4 --host= --engine-kind exo"));
    const auto& p = std::get<c::Provide>(cli.command).args;
    EXPECT_EQ(p.share_models, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(p.max_concurrency, 4u);
    EXPECT_EQ(p.host, "");
    EXPECT_EQ(p.engine_kind, c::EngineKind::Exo);
  }
  {
    // `--resume` looks like an option, but after `--` it is kept as plain text for the tool.
    auto cli = parsed({"launch", "claude", "--", "--resume", "x"});
    const auto& l = std::get<c::Launch>(cli.command).args;
    EXPECT_EQ(l.tool, "claude");
    EXPECT_EQ(l.args, (std::vector<std::string>{"--resume", "x"}));
    EXPECT_EQ(l.api_key, "velthorne-local");
    EXPECT_EQ(l.model, "velthorne/auto");
  }
  {
    auto cli = parsed(split("connect opencode --model x --model y"));
    const auto& k = std::get<c::Connect>(cli.command).args;
    EXPECT_EQ(k.models, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(k.gateway, "http://127.0.0.1:16527");
  }
  {
    auto cli = parsed(split("swarm approve --swarm S --request R"));
    const auto& a = std::get<c::SwarmApprove>(std::get<c::Swarm>(cli.command).action).args;
    EXPECT_EQ(a.grant, "serve");
    EXPECT_EQ(a.label, "");
    // 90 days in seconds: 90 * 86400 = 7776000.
    EXPECT_EQ(a.ttl_secs, 7776000u);
    // The parser leaves the directory unset. default_swarms_dir fills it in later, as the
    // NodeConfig test shows.
    EXPECT_FALSE(a.dir.swarms_dir.has_value());
  }
  {
    auto cli = parsed(split("card export --model m --ttl-secs 18446744073709551615 --pricing paid"));
    const auto& e = std::get<c::CardExport>(std::get<c::Card>(cli.command).action).args;
    // The largest 64-bit value must come through exactly, which rules out reading it through a
    // signed or floating-point type.
    EXPECT_EQ(e.ttl_secs, UINT64_MAX);
    EXPECT_EQ(e.pricing, c::PricingArg::Paid);
  }
}

// Each command and action reaches its own reader: the alternative it yields
// and the fields it read (the swarm actions also their --swarms-dir).
TEST(CliParse, EachCommandItsReader) {
  using Cmd = c::AgentCommand;
  // The explicit return type keeps this a reference into the command. Without it the lambda would
  // return a copy of the action.
  const auto swarm = [](const Cmd& m) -> const c::SwarmAction& { return std::get<c::Swarm>(m).action; };
  // An option that was not given shows as "-", so the wanted text can tell a missing directory
  // from a given one.
  const auto dir = [](const c::SwarmDirArg& d) { return d.swarms_dir ? d.swarms_dir->string() : "-"; };
  struct Case {
    std::string line;
    // Turns the fields that were read into one line of text, so commands with different types can
    // share a single table.
    std::function<std::string(const Cmd&)> fields;  // throws on another alternative
    std::string want;
  };
  // Options on one line get different values, so two swapped fields show up. For `swarm request`,
  // label L and swarm S must give "L S D"; exchanged they would give "S L D".
  const std::vector<Case> cases = {
      {"provide --host h", [](const Cmd& m) { return std::get<c::Provide>(m).args.host; }, "h"},
      {"serve --bind b", [](const Cmd& m) { return std::get<c::Serve>(m).args.bind; }, "b"},
      {"peer-id", [](const Cmd& m) { return std::holds_alternative<c::PeerId>(m) ? "peer-id" : "?"; }, "peer-id"},
      {"launch pi", [](const Cmd& m) { return *std::get<c::Launch>(m).args.tool; }, "pi"},
      {"connect pi", [](const Cmd& m) { return *std::get<c::Connect>(m).args.tool; }, "pi"},
      {"disconnect pi", [](const Cmd& m) { return std::get<c::Disconnect>(m).args.tool; }, "pi"},
      {"card export --model m --region r",
       [](const Cmd& m) {
         // Card and swarm are nested: the command holds an action, which is itself a variant, so
         // two std::get calls are needed. The region is optional and may be read directly because
         // this line sets it.
         const auto& e = std::get<c::CardExport>(std::get<c::Card>(m).action).args;
         return e.model + " " + *e.region;
       },
       "m r"},
      {"card verify --magnet x --file f",
       [](const Cmd& m) {
         const auto& v = std::get<c::CardVerify>(std::get<c::Card>(m).action).args;
         return *v.magnet + " " + v.file->string();
       },
       "x f"},
      {"swarm create --label L --swarms-dir D",
       [&](const Cmd& m) {
         const auto& a = std::get<c::SwarmCreate>(swarm(m)).args;
         return a.label + " " + dir(a.dir);
       },
       "L D"},
      {"swarm request --label L --swarm S --swarms-dir D",
       [&](const Cmd& m) {
         const auto& a = std::get<c::SwarmRequest>(swarm(m)).args;
         return a.label + " " + *a.swarm + " " + dir(a.dir);
       },
       "L S D"},
      {"swarm approve --swarm S --request R --label L --ttl-secs 5 --grant control --swarms-dir D",
       [&](const Cmd& m) {
         // The numeric and grant values differ from the defaults checked above (5 against 7776000,
         // control against serve), so an option that is ignored would be noticed.
         const auto& a = std::get<c::SwarmApprove>(swarm(m)).args;
         return a.swarm + " " + a.request + " " + a.label + " " + std::to_string(a.ttl_secs) + " " + a.grant + " " +
                dir(a.dir);
       },
       "S R L 5 control D"},
      {"swarm accept --credential C --label L --swarms-dir D",
       [&](const Cmd& m) {
         const auto& a = std::get<c::SwarmAccept>(swarm(m)).args;
         return a.credential + " " + a.label + " " + dir(a.dir);
       },
       "C L D"},
      {"swarm list --swarms-dir D", [&](const Cmd& m) { return dir(std::get<c::SwarmList>(swarm(m)).dir); }, "D"},
      {"swarm list", [&](const Cmd& m) { return dir(std::get<c::SwarmList>(swarm(m)).dir); }, "-"},
      {"swarm revoke --swarm S --member M --swarms-dir D",
       [&](const Cmd& m) {
         const auto& a = std::get<c::SwarmRevoke>(swarm(m)).args;
         return a.swarm + " " + a.member + " " + dir(a.dir);
       },
       "S M D"},
      {"swarm remote-scope --swarm S --provider P --model M --scope global --timeout-secs 3 --swarms-dir D",
       [&](const Cmd& m) {
         const auto& a = std::get<c::SwarmRemoteScope>(swarm(m)).args;
         return a.swarm + " " + a.provider + " " + a.model + " " + a.scope + " " + std::to_string(a.timeout_secs) +
                " " + dir(a.dir);
       },
       "S P M global 3 D"},
  };
  for (const auto& k : cases) {
    // Parsed outside the try block. The command must stay alive while `fields` reads it by
    // reference.
    const auto cli = parsed(split(k.line));
    std::string got;
    try {
      got = k.fields(cli.command);
    } catch (const std::bad_variant_access&) {
      // Reaching the wrong alternative becomes ordinary text, so that row fails its comparison and
      // the remaining rows still run.
      got = "<another command>";
    }
    EXPECT_EQ(got, k.want) << k.line;
  }
}

// Changes HOME for the whole process, so the old state is saved first and restored at the end.
TEST(CliParse, NodeConfig) {
  const char* old = std::getenv("HOME");
  // Copied right away, because the text behind a getenv pointer may not survive setenv. Later
  // `old` is only tested for null.
  const std::string saved = old ? old : "";
  {
    // `peer-id` is there because a line without a command does not parse. The options under test
    // are the ones before it.
    auto cli = parsed(split("--listen /ip4/127.0.0.1/tcp/1 --bootstrap b1 --bootstrap b2 --status-bind 127.0.0.1:0 peer-id"));
    EXPECT_EQ(cli.node.status_bind, "127.0.0.1:0");
    auto cfg = c::node_config_from_args(cli.node);
    // A given listen address replaces the default list instead of extending it.
    EXPECT_EQ(cfg.listen, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/1"}));
    EXPECT_EQ(cfg.bootstrap, (std::vector<std::string>{"b1", "b2"}));
  }
  ::setenv("HOME", "/h", 1);
  {
    auto cfg = c::node_config_from_args(c::NodeArgs{});
    EXPECT_EQ(cfg.identity_path, "/h/.velthorne/identity.key");
    // The defaults cover TCP and QUIC over UDP, each on IPv4 and IPv6, all on port 4001.
    EXPECT_EQ(cfg.listen, (std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001",
                                                    "/ip4/0.0.0.0/udp/4001/quic-v1", "/ip6/::/udp/4001/quic-v1"}));
    EXPECT_EQ(c::default_swarms_dir(std::nullopt), "/h/.velthorne/swarms");
    // A directory that was given is used as it stands and is not placed under HOME.
    EXPECT_EQ(c::default_swarms_dir(std::filesystem::path("D")), "D");
  }
  // HOME unset and HOME empty must behave alike and fall back to the current directory. Joining an
  // empty HOME directly would give `/.velthorne` at the root instead.
  for (bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);
    }
    auto cfg = c::node_config_from_args(c::NodeArgs{});
    EXPECT_EQ(cfg.identity_path, "./.velthorne/identity.key");
    EXPECT_EQ(c::default_swarms_dir(std::nullopt), "./.velthorne/swarms");
  }
  // The pointer tells an unset HOME from an empty one, which the saved string alone could not.
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
