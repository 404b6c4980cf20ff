/*
 * Runs `provide` and `serve` from parsed arguments to a final result. Both go through
 * common_start, which checks the allowed hosts, starts the node and, if asked, binds the status
 * endpoint; the resulting RoleContext shares its metrics and economy cell with that endpoint. The
 * provider role is then called directly on the calling thread, while the gateway runs as a
 * coroutine on an io_context driven by the calling thread and its workers. A NodeShutdownAtExit
 * taken right after the common start covers the later returns of both roles.
 */
#include "agent/src/main/roles.hpp"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/src/console/operator_line.hpp"
#include "agent/src/listen/host_check.hpp"
#include "agent/src/main/role_links.hpp"
#include "agent/src/status/server.hpp"
#include "base/utf8.hpp"
#include "network/src/node/start.hpp"

namespace agent::cli {
namespace {

namespace ip = boost::asio::ip;

using console::OperatorLine;

constexpr const char* kWarning = "velthorne-agent: WARNING — ";

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A variable that is set but empty comes back as an empty string, not nullopt, and run_serve_role
// relies on the difference to warn about an empty API key.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// The host of a literal socket address ("127.0.0.1:16527", "[::1]:16527");
// nullopt for anything else, a host name included.
std::optional<ip::address> literal_socket_host(const std::string& text) {
  auto hp = status::split_host_port(text);
  if (!hp) return std::nullopt;
  boost::system::error_code ec;
  if (text.front() == '[') {
    auto a = ip::make_address_v6(hp->host, ec);
    if (ec) return std::nullopt;
    return ip::address(a);
  }
  auto a = ip::make_address_v4(hp->host, ec);
  if (ec) return std::nullopt;
  return ip::address(a);
}

// What both roles have once the common start is done.
struct Started {
  RoleContext ctx;
  std::unique_ptr<status::StatusServer> status;
  std::vector<listen::HostName> allowed_hosts;  // from --allowed-host
};

// The order matters: the allowed hosts are parsed before the node starts, so a mistyped
// --allowed-host ends the command with nothing running.
base::Result<Started, base::Error> common_start(NodeArgs node, const char* role, const RoleStartup& s,
                                                std::ostream& err) {
  const std::optional<std::string> status_bind = node.status_bind;
  std::vector<listen::HostName> allowed_hosts;
  for (const auto& text : node.allowed_hosts) {
    auto h = listen::parse_allowed_host(text);
    if (!h) {
      return base::err_text("--allowed-host " + text +
                            ": not a host name (a name, name:port, an IPv4 address or a bracketed IPv6 one)");
    }
    allowed_hosts.push_back(std::move(*h));
  }
  const NodeConfig config = node_config_from_args(std::move(node));
  auto handle = s.start_node(to_network_config(config));
  if (!handle) return base::err_text(handle.error());
  OperatorLine(s.out ? *s.out : std::cout) << "node up — libp2p=" << handle->libp2p_peer_id
                                           << " velthorne=" << handle->velthorne_peer_id;

  Started out;
  out.allowed_hosts = allowed_hosts;
  out.ctx.node = *handle;
  out.ctx.metrics = std::make_shared<metrics::AgentMetrics>();
  out.ctx.economy = std::make_shared<status::EconomyCell>();
  const std::uint64_t start_ms = unix_now_ms();
  // Without --status-bind the status pointer stays null and the role runs without the endpoint;
  // the metrics and economy objects exist either way.
  if (!status_bind) return out;

  auto state = std::make_shared<status::StatusState>();
  state->libp2p_peer_id = handle->libp2p_peer_id;
  state->velthorne_peer_id = handle->velthorne_peer_id;
  state->bearer_token = s.env("VELTHORNE_STATUS_TOKEN");  // set, even empty: required
  state->role = role;
  state->node = *handle;
  state->metrics = out.ctx.metrics;
  state->economy = out.ctx.economy;
  state->start_ms = start_ms;
  state->allowed_hosts = std::move(allowed_hosts);
  auto server = status::StatusServer::bind(*status_bind, state);
  if (!server) return base::err(server.error());
  // The address is read back from the bound socket rather than taken from the option, so a
  // requested port 0 is reported as the port the system chose.
  auto ep = (*server)->local_endpoint();
  if (!ep) return base::err(ep.error());
  const std::string where = status::endpoint_text(*ep);
  if (!status::is_loopback(ep->address())) {
    OperatorLine(err, kWarning) << "status endpoint bound to non-loopback " << where
                                << "; anyone who can reach it can read peer/DHT state";
  }
  (*server)->start();
  OperatorLine(err) << "status endpoint at http://" << where << "/status";
  out.status = std::move(*server);
  return out;
}

std::ostream& err_stream(const RoleStartup& s) { return s.err ? *s.err : std::cerr; }

// The first present value of an option and its environment fallback.
std::optional<std::string> option_or_env(const std::optional<std::string>& option, const RoleStartup& s,
                                         const char* name) {
  // Presence decides, not content: an option given as an empty string still hides the environment
  // variable.
  if (option) return option;
  return s.env(name);
}

}  // namespace

network::NodeConfig to_network_config(const NodeConfig& c) {
  network::NodeConfig n;
  n.identity_path = c.identity_path;
  n.listen = c.listen;
  n.bootstrap = c.bootstrap;
  n.peer_relay = c.peer_relay;
  n.connection_reversal = c.connection_reversal;
  if (c.pcp_gateway) {
    boost::system::error_code ec;
    auto a = ip::make_address(c.pcp_gateway->text, ec);  // the parser validated it
    // The error-code overload does not throw; text that fails to parse leaves the gateway unset.
    if (!ec) n.pcp_gateway = a;
  }
  return n;
}

RoleStartup default_role_startup() {
  RoleStartup s;
  s.start_node = [](const network::NodeConfig& c) { return network::start_node(c, linked_node_options()); };
  s.roles = linked_role_entries();
  s.env = process_env;
  return s;
}

base::Result<void, base::Error> run_provide_role(NodeArgs node, ProvideArgs args, const RoleStartup& s) {
  std::ostream& err = err_stream(s);
  auto started = common_start(std::move(node), status::kRoleProvider, s, err);
  if (!started) return base::err(started.error());
  // The node is stopped and its thread joined before this returns, whatever
  // the provider's outcome: nothing of it may run on into the process exit.
  network::NodeShutdownAtExit node_down(started->ctx.node);
  if (!s.roles.provide) return base::err_text("the provider role is not part of this build");
  auto r = s.roles.provide(started->ctx, std::move(args));
  if (!r) return base::err_text(r.error());
  return {};
}

base::Result<void, base::Error> run_serve_role(NodeArgs node, ServeArgs args, const RoleStartup& s) {
  std::ostream& err = err_stream(s);
  auto started = common_start(std::move(node), status::kRoleGateway, s, err);
  if (!started) return base::err(started.error());
  // Declared after `started`, so it is destroyed first, while the status server and the shared
  // cells still exist. It also covers the early returns below, such as a ledger that fails to
  // open.
  network::NodeShutdownAtExit node_down(started->ctx.node);

  GatewaySettings g;
  g.bind = args.bind;
  // An empty key would let any client that sends an empty key in: it counts as none.
  if (args.api_key && args.api_key->empty()) {
    OperatorLine(err, kWarning) << "--api-key is empty; ignoring it (an empty key would admit any client)";
  } else if (args.api_key) {
    // The option ends the search even when empty: the branch above leaves the gateway without a
    // key and VELTHORNE_API_KEY is not read. Only an absent option reaches the variable.
    g.api_key = args.api_key;
  } else if (auto env_key = s.env("VELTHORNE_API_KEY")) {
    if (env_key->empty()) {
      OperatorLine(err, kWarning)
          << "VELTHORNE_API_KEY is set but empty; treating it as unset (an empty key would admit any client)";
    } else {
      g.api_key = std::move(env_key);
    }
  }

  if (args.db) {
    auto store = protocol::open_ledger_store(args.db->string());
    if (!store) return base::err_text("open reputation db " + args.db->string() + ": " + store.error().to_string());
    g.ledger = std::move(*store);
    OperatorLine(err) << "reputation persisted at " << args.db->string();
  }

  const auto& byok = args.byok;
  const bool has_byok =
      !byok.byok_anthropic_model.empty() || !byok.byok_gemini_model.empty() || !byok.byok_embedding_model.empty();
  const auto host = literal_socket_host(args.bind);
  const bool loopback = host && status::is_loopback(*host);
  if (!loopback && !g.api_key) {
    OperatorLine(err, kWarning)
        << "gateway bound to a non-loopback address (" << args.bind
        << ") with NO API key: /v1/* is OPEN to anyone who can reach it. Set --api-key (or VELTHORNE_API_KEY).";
    if (has_byok) {
      OperatorLine(err, kWarning)
          << "BYOK models are mapped on this OPEN gateway: an unauthenticated caller who sends no X-Provider-Api-Key "
             "will spend YOUR operator key on paid APIs. Require auth before exposing BYOK.";
    }
  }

  // The key variables are read whether or not a BYOK model is configured.
  g.anthropic_key = option_or_env(byok.anthropic_key, s, "ANTHROPIC_API_KEY");
  g.gemini_key = option_or_env(byok.gemini_key, s, "GEMINI_API_KEY");
  g.embedding_key = option_or_env(byok.embedding_key, s, "OPENAI_API_KEY");
  if (byok.anthropic_url) g.anthropic_url = *byok.anthropic_url;
  if (byok.gemini_url) g.gemini_url = *byok.gemini_url;
  if (byok.embedding_url) g.embedding_url = *byok.embedding_url;
  g.byok_anthropic_models = byok.byok_anthropic_model;
  g.byok_gemini_models = byok.byok_gemini_model;
  // Building the set sorts the names and drops duplicates: b, a, b becomes a, b.
  g.byok_embedding_models = {byok.byok_embedding_model.begin(), byok.byok_embedding_model.end()};
  if (args.cards_file) {
    OperatorLine(err) << "card imports at " << args.cards_file->string();
    g.cards_file = args.cards_file;
  }
  if (args.swarms_dir) {
    OperatorLine(err) << "swarm credentials from " << args.swarms_dir->string();
    g.swarms_dir = args.swarms_dir;
  }
  g.self_provider = args.self_provider;
  g.allowed_hosts = started->allowed_hosts;
  g.rate_limit = args.rate_limit;
  g.aup = args.aup;
  const std::string bind_text = args.bind;
  if (!s.roles.serve) return base::err_text("gateway on " + bind_text + ": the gateway is not part of this build");
  // Decided before g is moved into the role below. It points to a string literal, so the listening
  // callback can keep the pointer.
  const char* auth = g.api_key ? "API key required on /v1/*" : "open";
  GatewayListening listening = [&err, auth](const boost::asio::ip::tcp::endpoint& bound) {
    OperatorLine(err) << "gateway listening on http://" << status::endpoint_text(bound) << " (auth: " << auth << ")";
  };

  // hardware_concurrency may return 0 when the count is unknown; max turns that into one thread.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(threads));
  std::optional<base::Result<void, std::string>> outcome;
  // This only queues the coroutine; it starts once io.run() is called below. The context is
  // copied, which leaves `started` intact. The completion handler stores the result in `outcome`,
  // and an exception is replaced by a fixed text, so its own message is not passed on.
  boost::asio::co_spawn(io, s.roles.serve(started->ctx, std::move(g), std::move(listening)),
                        [&](std::exception_ptr e, base::Result<void, std::string> r) {
                          outcome = e ? base::Result<void, std::string>(base::err(std::string("gateway task failed")))
                                      : std::move(r);
                          io.stop();  // tasks the gateway left behind end with the runtime
                        });
  std::vector<std::thread> workers;
  // Counting from 1 leaves a place for the calling thread, which runs io itself: with 8 threads, 7
  // workers are started.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  // The joins come before `outcome` is read, so the handler's write, which may have happened on a
  // worker, is complete and visible here.
  for (auto& t : workers) t.join();
  if (!outcome) return base::err_text("gateway on " + bind_text + ": the gateway stopped without a result");
  if (!*outcome) return base::err_text("gateway on " + bind_text + ": " + outcome->error());
  return {};
}

}  // namespace agent::cli
