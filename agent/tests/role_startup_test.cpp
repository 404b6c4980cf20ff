// provide/serve start-up against a stand-in node and stand-in roles: the
// operator lines and their order, the status endpoint (bind, warnings, the
// token, documents fed by what the role writes), serve's settings and
// environment fallbacks, the empty-API-key and exposure warnings, the
// ledger open, and the gateway's "listening" line only after its bind.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "agent/src/main/roles.hpp"
#include "agent/src/status/server.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/raw_tcp.hpp"
#include "base/os_error.hpp"
#include "network/testing/fake_node.hpp"

namespace agent::cli {
namespace VELTHORNE_UNITY_ID {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A stand-in gateway: binds what it is told, reports the bound address, returns.
asio::awaitable<base::Result<void, std::string>> bind_only_gateway(GatewaySettings g, GatewayListening listening) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = status::split_host_port(g.bind);
  if (!hp) co_return base::err(hp.error());
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  // The error_code overloads report failure as a value, which keeps a bad host or a taken port
  // inside the Result instead of throwing through the role.
  const auto results = resolver.resolve(hp->host, hp->port, ec);
  if (ec || results.empty()) co_return base::err(std::string("could not resolve to any address"));
  tcp::acceptor a(ex);
  const auto ep = results.begin()->endpoint();
  // The chain stops at the first call that fails, leaving its code in ec. That number becomes the
  // operating system text that the bind failure test compares in full.
  if (a.open(ep.protocol(), ec) || a.bind(ep, ec) || a.listen(16, ec)) co_return base::err(base::os_error_text(ec.value()));
  // The callback runs after listen has succeeded and passes the acceptor's own endpoint, so a
  // request for port 0 is reported with the port the system picked.
  listening(a.local_endpoint());
  co_return base::Result<void, std::string>{};
}

struct Harness {
  fakes::TempDir dir{"role-startup"};
  // Only the network status query gets a reply, an empty record. Other commands are dropped
  // unanswered, so a test that depends on one of them needs a fuller node.
  network::testing::FakeNode node{[](network::SwarmCommand c) {
    if (auto* q = std::get_if<network::cmd::NetworkStatus>(&c)) q->reply.send(network::NetworkStatusRecord{});
  }};
  std::map<std::string, std::string> env;
  std::ostringstream err;
  // Counts node starts, which lets a test prove that a bad option ended the run before the node
  // was touched.
  int starts = 0;
  network::NodeConfig seen_config;
  std::optional<GatewaySettings> seen_settings;
  std::optional<RoleContext> seen_ctx;

  // The listen address is loopback with port 0 and the identity lies in the temporary directory,
  // so runs do not compete for ports or files. Without status_bind no status endpoint is started
  // and no line is printed for it.
  NodeArgs node_args(std::optional<std::string> status_bind = std::nullopt) {
    NodeArgs a;
    a.identity = dir.path / "id.key";
    a.listen = {"/ip4/127.0.0.1/tcp/0"};
    a.status_bind = std::move(status_bind);
    return a;
  }

  RoleStartup startup() {
    RoleStartup s;
    s.err = &err;
    s.out = &err;  // the node-up line among the others, in order
    // Variables come from the map and not from the process, so keys set on the host cannot change
    // a result. A name that is absent gives nullopt while an empty value is returned as it is; the
    // empty API key cases depend on that difference.
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.start_node = [this](const network::NodeConfig& c) -> base::Result<network::NodeHandle, std::string> {
      ++starts;
      seen_config = c;
      return node.handle();
    };
    // The settings are copied into the harness before they are moved on to the gateway. The lambda
    // is a plain function that returns the gateway's awaitable, so nothing it captured is needed
    // once the coroutine runs.
    s.roles.serve = [this](RoleContext ctx, GatewaySettings g, GatewayListening listening)
        -> asio::awaitable<base::Result<void, std::string>> {
      seen_ctx = ctx;
      seen_settings = g;
      return bind_only_gateway(std::move(g), std::move(listening));
    };
    return s;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(err.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string node_up() const {
    return "velthorne-agent: node up — libp2p=" + node.handle().libp2p_peer_id +
           " velthorne=" + node.handle().velthorne_peer_id;
  }
};

// Reads the digits after the last colon, so the text must end in its port. Callers cut the
// "/status" path off a status line first.
std::uint16_t port_in(const std::string& line) {
  const auto colon = line.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

// Each header in the string must bring its own line ending, as the blank line that closes the
// request is added straight after it. No Host header is sent unless the caller supplies one.
std::string http_get(std::uint16_t port, const std::string& path, const std::string& headers = "") {
  fakes::RawTcp c(port);
  c.send("GET " + path + " HTTP/1.1\r\n" + headers + "\r\n");
  return c.read_all().bytes;
}

TEST(RoleStartup, ProvideHandsTheRoleWhatTheStatusEndpointReads) {
  Harness h;
  h.env["VELTHORNE_STATUS_TOKEN"] = "tok";
  // The first promise carries the context out of the role thread once the role is running; the
  // second keeps the role, and with it the status endpoint, alive until the checks are done.
  std::promise<RoleContext> handed;
  std::promise<void> finish;
  auto s = h.startup();
  s.roles.provide = [&](RoleContext ctx, ProvideArgs args) -> base::Result<void, std::string> {
    EXPECT_EQ(args.reannounce_secs, 77u);
    handed.set_value(ctx);
    finish.get_future().wait();
    return base::err(std::string("runner stopped: test over"));
  };
  ProvideArgs args;
  args.reannounce_secs = 77;
  std::optional<base::Result<void, base::Error>> result;
  // run_provide_role returns only when the role does, so it needs a thread of its own. The result
  // is written there and read after the join.
  std::thread role([&] { result = run_provide_role(h.node_args("127.0.0.1:0"), args, s); });
  // This wait also orders the threads: the start-up lines were written before the role was called,
  // so reading the stream afterwards does not race with them.
  RoleContext ctx = handed.get_future().get();

  const auto lines = h.lines();
  ASSERT_EQ(lines.size(), 2u) << h.err.str();
  EXPECT_EQ(lines[0], h.node_up());
  EXPECT_EQ(lines[1].rfind("velthorne-agent: status endpoint at http://127.0.0.1:", 0), 0u) << lines[1];
  // "/status" is seven characters long; the cut below removes it so that the port is the last
  // thing in the text.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 7), "/status");
  const auto port = port_in(lines[1].substr(0, lines[1].size() - 7));
  EXPECT_NE(port, 0);
  EXPECT_EQ(ctx.node.libp2p_peer_id, h.node.handle().libp2p_peer_id);
  EXPECT_EQ(h.seen_config.identity_path, h.dir.path / "id.key");
  EXPECT_EQ(h.seen_config.listen, std::vector<std::string>{"/ip4/127.0.0.1/tcp/0"});

  // What the role writes is what the endpoint shows.
  ctx.metrics->record_serve("m/1b/int4/a", 9, true, 0);
  status::EconomySnapshot e;
  e.role = "provider";
  e.total_credit = 12.5;
  ctx.economy->publish_economy_snapshot(e);
  const std::string auth = "Authorization: Bearer tok\r\n";
  EXPECT_NE(http_get(port, "/status/transfers", auth).find("\"requests_served\":1,\"tokens_served\":9"), std::string::npos);
  EXPECT_NE(http_get(port, "/status/economy", auth).find("{\"role\":\"provider\""), std::string::npos);
  EXPECT_NE(http_get(port, "/status", auth).find("{\"role\":\"provider\",\"agent_version\":\"0.3.20\""), std::string::npos);
  // No Authorization header is sent here, so even the health path answers 401 once a token is set.
  EXPECT_EQ(http_get(port, "/healthz").rfind("HTTP/1.1 401 ", 0), 0u);  // the token from the environment

  // The role must be released before the join, or the join would wait for ever. Its error then
  // comes back with the text unchanged.
  finish.set_value();
  role.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message, "runner stopped: test over");
}

TEST(RoleStartup, StatusBindOutcomes) {
  // This server holds its port for the whole test, which makes busy_text an address that is
  // certain to be taken.
  auto busy = status::StatusServer::bind("127.0.0.1:0", std::make_shared<status::StatusState>());
  ASSERT_TRUE(busy);
  const std::string busy_text = "127.0.0.1:" + std::to_string((*busy)->local_endpoint()->port());
  struct Case {
    std::string bind;
    bool ok;
    std::string second_line;  // prefix; the first line is always "node up"
  } cases[] = {
      {"0.0.0.0:0", true, "velthorne-agent: WARNING — status endpoint bound to non-loopback 0.0.0.0:"},
      {busy_text, false, ""},
      {"nonsense", false, ""},
  };
  // A good bind gives three lines and a started role. A failed one leaves just the node-up line
  // and returns its error without printing it, and the role is never called.
  for (const auto& c : cases) {
    Harness h;
    bool role_started = false;
    auto s = h.startup();
    s.roles.provide = [&](RoleContext, ProvideArgs) -> base::Result<void, std::string> {
      role_started = true;
      return {};
    };
    auto r = run_provide_role(h.node_args(c.bind), {}, s);
    const auto lines = h.lines();
    ASSERT_GE(lines.size(), 1u) << c.bind;
    EXPECT_EQ(lines[0], h.node_up()) << c.bind;  // the node is up before the status bind
    EXPECT_EQ(role_started, c.ok) << c.bind;
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[1].rfind(c.second_line, 0), 0u) << lines[1];
      EXPECT_NE(lines[1].find("; anyone who can reach it can read peer/DHT state"), std::string::npos);
      EXPECT_EQ(lines[2].rfind("velthorne-agent: status endpoint at http://0.0.0.0:", 0), 0u) << lines[2];
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(lines.size(), 1u) << c.bind;
      EXPECT_EQ(r.error().message.rfind("status bind " + c.bind + ": ", 0), 0u) << r.error().message;
    }
  }
  Harness h;
  auto r = run_provide_role(h.node_args(busy_text), {}, h.startup());
  ASSERT_FALSE(r);
  // The full text is compared, including the number 98 that Linux gives to an address in use.
  EXPECT_EQ(r.error().message, "status bind " + busy_text + ": Address already in use (os error 98)");
}

TEST(RoleStartup, NodeStartErrorPassesThroughUnprinted) {
  Harness h;
  auto s = h.startup();
  s.start_node = [](const network::NodeConfig&) -> base::Result<network::NodeHandle, std::string> {
    return base::err(std::string("identity: expected 32-byte private key, got 3 bytes"));
  };
  auto r = run_serve_role(h.node_args("127.0.0.1:0"), {}, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "identity: expected 32-byte private key, got 3 bytes");
  // Nothing is printed, not even the node-up line, so whoever receives the error is the one to
  // show it.
  EXPECT_EQ(h.err.str(), "");
}

TEST(RoleStartup, ServeAuthAndExposureLines) {
  const std::string open_warning_tail =
      ") with NO API key: /v1/* is OPEN to anyone who can reach it. Set --api-key (or VELTHORNE_API_KEY).";
  const std::string byok_warning =
      "velthorne-agent: WARNING — BYOK models are mapped on this OPEN gateway: an unauthenticated caller who sends no "
      "X-Provider-Api-Key will spend YOUR operator key on paid APIs. Require auth before exposing BYOK.";
  const std::string empty_env = "velthorne-agent: WARNING — VELTHORNE_API_KEY is set but empty; treating it as unset "
                                "(an empty key would admit any client)";
  const std::string empty_opt = "velthorne-agent: WARNING — --api-key is empty; ignoring it (an empty key would "
                                "admit any client)";
  struct Case {
    const char* name;
    std::string bind;
    std::optional<std::string> api_key;
    std::optional<std::string> env_key;
    bool byok;
    std::vector<std::string> middle;  // lines between "node up" and "gateway listening"
    const char* auth;
    bool key_set;
  } cases[] = {
      {"loopback, open", "127.0.0.1:0", {}, {}, true, {}, "open", false},
      {"wildcard, open", "0.0.0.0:0", {}, {}, false,
       {"velthorne-agent: WARNING — gateway bound to a non-loopback address (0.0.0.0:0" + open_warning_tail}, "open", false},
      {"wildcard, open, BYOK", "0.0.0.0:0", {}, {}, true,
       {"velthorne-agent: WARNING — gateway bound to a non-loopback address (0.0.0.0:0" + open_warning_tail, byok_warning},
       "open", false},
      {"host name counts as exposed", "localhost:0", {}, {}, false,
       {"velthorne-agent: WARNING — gateway bound to a non-loopback address (localhost:0" + open_warning_tail}, "open", false},
      {"key from the environment", "0.0.0.0:0", {}, std::string("k3y"), true, {}, "API key required on /v1/*", true},
      {"key option wins", "0.0.0.0:0", std::string("opt"), std::string(""), false, {}, "API key required on /v1/*", true},
      {"empty environment key is no key", "0.0.0.0:0", {}, std::string(""), false,
       {empty_env, "velthorne-agent: WARNING — gateway bound to a non-loopback address (0.0.0.0:0" + open_warning_tail},
       "open", false},
      {"empty key option is no key", "127.0.0.1:0", std::string(""), std::string("env-ignored"), false, {empty_opt},
       "open", false},
      {"IPv6 loopback", "[::1]:0", {}, {}, false, {}, "open", false},
  };
  std::string not_run;  // rows this host cannot bind: a skip once the others ran
  for (const auto& c : cases) {
    Harness h;
    if (c.env_key) h.env["VELTHORNE_API_KEY"] = *c.env_key;
    ServeArgs args;
    args.bind = c.bind;
    args.api_key = c.api_key;
    if (c.byok) args.byok.byok_gemini_model = {"gemini-pro"};
    auto r = run_serve_role(h.node_args(), args, h.startup());
    // Only the IPv6 row may be passed over, and only for this error; any other failure still
    // reaches the assertion below.
    if (!r && c.bind == "[::1]:0" && r.error().message.find("Cannot assign requested address") != std::string::npos) {
      not_run += std::string(not_run.empty() ? "" : "; ") + c.name + " (no IPv6 loopback here)";
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    auto lines = h.lines();
    // The two extra lines are node-up at the front and listening at the back. Comparing the count
    // as well means an unexpected warning fails the row.
    ASSERT_EQ(lines.size(), c.middle.size() + 2) << c.name << "\n" << h.err.str();
    EXPECT_EQ(lines.front(), h.node_up()) << c.name;
    for (std::size_t i = 0; i < c.middle.size(); ++i) EXPECT_EQ(lines[i + 1], c.middle[i]) << c.name;
    const std::string& listening = lines.back();
    EXPECT_EQ(listening.rfind("velthorne-agent: gateway listening on http://", 0), 0u) << listening;
    EXPECT_NE(listening.find(std::string(" (auth: ") + c.auth + ")"), std::string::npos) << listening;
    // The bound address, with the port the system chose.
    EXPECT_EQ(listening.find(":0 "), std::string::npos) << listening;
    ASSERT_TRUE(h.seen_settings);
    // The settings must agree with the printed auth text: an empty key has to arrive as no key,
    // because the gateway decides by whether one is present.
    EXPECT_EQ(h.seen_settings->api_key.has_value(), c.key_set) << c.name;
    if (c.key_set) {
      EXPECT_FALSE(h.seen_settings->api_key->empty());
    }
  }
  // Skipping comes after the loop so that the other rows have run and any failure in them is
  // already recorded.
  if (!not_run.empty()) GTEST_SKIP() << "not run here: " << not_run;
}

// Every write that reaches the stream, one entry each.
struct WriteLog : std::streambuf {
  // The buffer sets up no put area, so nothing is gathered up: each insertion arrives on its own,
  // and a line built from several << steps would leave several entries.
  std::vector<std::string> writes;
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writes.emplace_back(s, static_cast<std::size_t>(n));
    return n;
  }
  // Single characters, such as the newline from std::endl, come in this way and are logged as
  // writes of their own.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) writes.emplace_back(1, traits_type::to_char_type(c));
    return c;
  }
};

// The node's thread logs to the same standard error: a line that reaches
// the stream in several writes can get a log line in its middle.
TEST(RoleStartup, EachOperatorLineIsOneWrite) {
  Harness h;
  h.env = {{"VELTHORNE_API_KEY", ""}};
  WriteLog log;
  std::ostream err(&log);
  ServeArgs args;
  // The options are chosen to bring out every optional line in one run: an exposed bind with an
  // empty key and a BYOK model gives three warnings, and the files and status endpoint give the
  // rest.
  args.bind = "0.0.0.0:0";
  args.byok.byok_gemini_model = {"gemini-pro"};
  args.cards_file = h.dir.path / "cards.json";
  args.swarms_dir = h.dir.path / "swarms";
  args.db = h.dir.path / "ledger.db";
  auto s = h.startup();
  s.err = &err;
  s.out = &err;
  auto r = run_serve_role(h.node_args("127.0.0.1:0"), args, s);
  ASSERT_TRUE(r) << r.error().message;
  // node up, status, empty key, ledger, two exposure warnings, cards, swarms, listening
  ASSERT_EQ(log.writes.size(), 9u);
  for (const auto& w : log.writes) {
    EXPECT_EQ(w.rfind("velthorne-agent: ", 0), 0u) << w;
    // The first newline must also be the last character, so an entry holds exactly one complete
    // line.
    EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
  }
}

TEST(RoleStartup, ServeSettingsAndFallbacks) {
  Harness h;
  // All three variables are set, but gemini_key is also given as an option and must win. The
  // embedding key has no option here and is taken from OPENAI_API_KEY.
  h.env = {{"ANTHROPIC_API_KEY", "ant-env"}, {"GEMINI_API_KEY", "gem-env"}, {"OPENAI_API_KEY", "oai-env"}};
  ServeArgs args;
  args.bind = "127.0.0.1:0";
  args.byok.gemini_key = "gem-opt";
  args.byok.embedding_url = "http://127.0.0.1:9/v1";
  // The unsorted and repeated names show how each list is kept: the Anthropic models stay in the
  // order given, while the embedding models become a set, so "e2" appears once.
  args.byok.byok_anthropic_model = {"b", "a"};
  args.byok.byok_embedding_model = {"e2", "e1", "e2"};
  args.cards_file = h.dir.path / "cards.json";
  args.swarms_dir = h.dir.path / "swarms";
  args.self_provider = "12D3KooWSelf";
  args.rate_limit.rate_limit_rps = 5;
  args.aup.aup_max_messages = 3;
  auto r = run_serve_role(h.node_args(), args, h.startup());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(h.seen_settings);
  const auto& g = *h.seen_settings;
  EXPECT_EQ(g.anthropic_key, "ant-env");
  EXPECT_EQ(g.gemini_key, "gem-opt");
  EXPECT_EQ(g.embedding_key, "oai-env");
  // With no URL option the built-in base addresses are used; the embedding URL given above passes
  // through unchanged.
  EXPECT_EQ(g.anthropic_url, kAnthropicBaseUrl);
  EXPECT_EQ(g.gemini_url, kGeminiBaseUrl);
  EXPECT_EQ(g.embedding_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(g.byok_anthropic_models, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(g.byok_embedding_models, (std::set<std::string>{"e1", "e2"}));
  EXPECT_EQ(g.cards_file, args.cards_file);
  EXPECT_EQ(g.swarms_dir, args.swarms_dir);
  EXPECT_EQ(g.self_provider, "12D3KooWSelf");
  EXPECT_EQ(g.rate_limit.rate_limit_rps, 5u);
  EXPECT_EQ(g.aup.aup_max_messages, 3u);
  EXPECT_FALSE(g.ledger);
  const auto lines = h.lines();
  // Node-up, cards, swarms and listening make four. There is no status line because node_args()
  // was called without a bind address, and no ledger line because no db was set.
  ASSERT_EQ(lines.size(), 4u) << h.err.str();
  EXPECT_EQ(lines[1], "velthorne-agent: card imports at " + args.cards_file->string());
  EXPECT_EQ(lines[2], "velthorne-agent: swarm credentials from " + args.swarms_dir->string());
  // The role gets the same metrics and economy cell the status endpoint would read.
  ASSERT_TRUE(h.seen_ctx);
  EXPECT_TRUE(h.seen_ctx->metrics && h.seen_ctx->economy);
  // No secret reaches the console.
  for (const char* secret : {"ant-env", "gem-opt", "oai-env", "gem-env"}) EXPECT_EQ(h.err.str().find(secret), std::string::npos);
}

TEST(RoleStartup, ServeLedger) {
  Harness h;
  const auto db = h.dir.path / "ledger.db";
  {
    ServeArgs args;
    args.bind = "127.0.0.1:0";
    args.db = db;
    auto r = run_serve_role(h.node_args(), args, h.startup());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(h.lines().at(1), "velthorne-agent: reputation persisted at " + db.string());
    ASSERT_TRUE(h.seen_settings && h.seen_settings->ledger);
    // The harness's copies of the settings and context keep the store open after the run has
    // returned. Both are cleared so that the open below can take the lock.
    h.seen_settings.reset();  // the store is released: its lock goes
    h.seen_ctx.reset();
  }
  // Kept open through the loop, so the first case meets a locked file. The second case fails for
  // another reason, a parent directory that does not exist.
  auto holder = protocol::open_ledger_store(db.string());  // another holder of the file
  ASSERT_TRUE(holder);
  struct Case {
    std::filesystem::path db;
    std::string error;
  } cases[] = {
      {db, "open reputation db " + db.string() + ": store error: Database already open. Cannot acquire lock."},
      {h.dir.path / "missing" / "l.db",
       "open reputation db " + (h.dir.path / "missing" / "l.db").string() +
           ": store error: I/O error: No such file or directory"},
  };
  for (const auto& c : cases) {
    Harness hc;
    ServeArgs args;
    args.bind = "127.0.0.1:0";
    args.db = c.db;
    auto r = run_serve_role(hc.node_args(), args, hc.startup());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(hc.seen_settings);  // the gateway never started
    // The one line is node-up: the ledger is opened after the node starts and before the gateway,
    // so a failure here leaves the gateway's settings unseen.
    EXPECT_EQ(hc.lines().size(), 1u);
  }
}

TEST(RoleStartup, GatewayBindFailureIsReportedAndNeverCalledListening) {
  Harness h;
  boost::asio::io_context io;
  // The acceptor's constructor opens, binds and listens, so the port is held from here until the
  // test ends.
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string bind = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  ServeArgs args;
  args.bind = bind;
  auto r = run_serve_role(h.node_args(), args, h.startup());
  ASSERT_FALSE(r);
  // The role adds the requested address in front of the gateway's own error, so the operator can
  // see which bind failed.
  EXPECT_EQ(r.error().message, "gateway on " + bind + ": Address already in use (os error 98)");
  EXPECT_EQ(h.err.str().find("gateway listening"), std::string::npos);
}

TEST(RoleStartup, NodeConfigConversion) {
  NodeConfig c;
  c.identity_path = "/x/id.key";
  c.listen = {"/ip4/1.2.3.4/tcp/1"};
  c.bootstrap = {"/ip4/5.6.7.8/tcp/2/p2p/12D3KooWB"};
  c.peer_relay = true;
  c.connection_reversal = true;
  // The address is given as text and must arrive parsed, which the to_string round trip checks.
  // One that was never set must stay unset, as the last line shows.
  c.pcp_gateway = IpAddr{"fe80::1", true};
  const auto n = to_network_config(c);
  EXPECT_EQ(n.identity_path, c.identity_path);
  EXPECT_EQ(n.listen, c.listen);
  EXPECT_EQ(n.bootstrap, c.bootstrap);
  EXPECT_TRUE(n.peer_relay);
  EXPECT_TRUE(n.connection_reversal);
  ASSERT_TRUE(n.pcp_gateway);
  EXPECT_EQ(n.pcp_gateway->to_string(), "fe80::1");
  EXPECT_FALSE(to_network_config(NodeConfig{}).pcp_gateway);
}

// The node-up line goes to standard output, which the desktop reads it from
// alone; every other start-up line to standard error.
TEST(RoleStartup, NodeUpGoesToStandardOutput) {
  Harness h;
  std::ostringstream out;
  auto s = h.startup();
  // startup() points both streams at err; replacing out alone separates them, so each line can be
  // traced to the stream it was written to.
  s.out = &out;
  ServeArgs args;
  args.bind = "127.0.0.1:0";
  auto r = run_serve_role(h.node_args(), args, s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out.str(), h.node_up() + "\n");
  EXPECT_EQ(h.err.str().find("node up"), std::string::npos) << h.err.str();
  EXPECT_NE(h.err.str().find("gateway listening on http://127.0.0.1:"), std::string::npos) << h.err.str();
}

// --allowed-host names reach the status endpoint and the gateway; one that
// is no host name ends the start before the node.
TEST(RoleStartup, AllowedHostsReachBothServers) {
  Harness h;
  // With a token set the requests below must carry it, so that the 200 and the 403 reflect the
  // Host check and not a missing token.
  h.env["VELTHORNE_STATUS_TOKEN"] = "tok";
  auto node = h.node_args("127.0.0.1:0");
  // The first name mixes letter case and carries a port, the second is a bracketed address without
  // one. Names are expected in lower case with the port split off and the brackets kept.
  node.allowed_hosts = {"Proxy.Example:8443", "[::1]"};
  ServeArgs args;
  args.bind = "127.0.0.1:0";
  auto s = h.startup();
  std::optional<std::uint16_t> status_port;
  // The status requests are made from inside the role, while the run is still in progress. This
  // lambda is itself a coroutine, so its captures live in the lambda object and not in the
  // coroutine's frame; that object has to last until the coroutine ends.
  s.roles.serve = [&](RoleContext, GatewaySettings g, GatewayListening) -> asio::awaitable<base::Result<void, std::string>> {
    h.seen_settings = g;
    for (const auto& l : h.lines()) {
      if (l.find("status endpoint at") != std::string::npos) status_port = port_in(l.substr(0, l.size() - 7));
    }
    if (status_port) {
      const std::string auth = "Authorization: Bearer tok\r\n";
      // http_get is not awaited and holds up the role's thread until the answer arrives, so the
      // status endpoint has to be served from another thread.
      EXPECT_EQ(http_get(*status_port, "/healthz", "Host: proxy.example:8443\r\n" + auth).rfind("HTTP/1.1 200 ", 0), 0u);
      // A port given with an allowed name is part of the match: 8444 is refused although the name
      // is the same.
      EXPECT_EQ(http_get(*status_port, "/healthz", "Host: proxy.example:8444\r\n" + auth).rfind("HTTP/1.1 403 ", 0), 0u);
    }
    co_return base::Result<void, std::string>{};
  };
  auto r = run_serve_role(node, args, s);
  ASSERT_TRUE(r) << r.error().message;
  // The two Host checks sit behind a condition. This assertion makes sure the status line was
  // found and they really ran.
  ASSERT_TRUE(status_port);
  ASSERT_TRUE(h.seen_settings);
  ASSERT_EQ(h.seen_settings->allowed_hosts.size(), 2u);
  EXPECT_EQ(h.seen_settings->allowed_hosts[0].name, "proxy.example");
  EXPECT_EQ(h.seen_settings->allowed_hosts[0].port, 8443);
  EXPECT_EQ(h.seen_settings->allowed_hosts[1].name, "[::1]");

  Harness bad;
  node = bad.node_args();
  // The space makes this an invalid host name. The error repeats the name as typed, and the start
  // count of 0 shows that options are checked before the node starts.
  node.allowed_hosts = {"proxy example"};
  r = run_serve_role(node, args, bad.startup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "--allowed-host proxy example: not a host name (a name, name:port, an IPv4 address or a bracketed IPv6 one)");
  EXPECT_EQ(bad.starts, 0);
}

}  // namespace
}  // namespace agent::cli
