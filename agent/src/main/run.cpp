/*
 * Dispatches a parsed Cli to the code that carries out its command and returns that command's
 * result. run_cli visits the command variant; the long-running roles get the node arguments as
 * parsed, while the peer id, card and swarm commands derive a NodeConfig from them first. Card and
 * swarm actions are variants themselves and are unpacked a second time by run_card and run_swarm.
 * Those two write results to standard output with a newline and a flush, and hand failures back as
 * errors rather than printing them.
 */
#include "agent/src/main/run.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "agent/src/adapter/detect.hpp"
#include "agent/src/cards/cards.hpp"
#include "agent/src/connect/connect.hpp"
#include "network/src/identity/identity.hpp"
#include "agent/src/launch/launch.hpp"
#include "agent/src/main/roles.hpp"
#include "agent/src/swarms/membership.hpp"
#include "agent/src/swarms/remote_scope.hpp"
#include "base/os_error.hpp"
#include "protocol/src/conventions.hpp"

namespace agent::cli {
namespace {

using VoidResult = base::Result<void, base::Error>;

// Joins lambdas into one callable for std::visit. A variant alternative that no lambda accepts is
// a compile error, so a new command cannot be forgotten.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

VoidResult print_line(const base::Result<std::string, base::Error>& r) {
  if (!r) return base::err(r.error());
  std::cout << *r << "\n" << std::flush;
  return {};
}

protocol::PricingMode pricing_of(PricingArg p) {
  switch (p) {
    case PricingArg::Reciprocal: return protocol::PricingMode::Reciprocal;
    case PricingArg::Paid: return protocol::PricingMode::Paid;
    case PricingArg::AdSupported: return protocol::PricingMode::AdSupported;
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when an enumerator is added.
  return protocol::PricingMode::Reciprocal;
}

VoidResult run_card(const CardAction& action, const NodeConfig& node) {
  if (const auto* ex = std::get_if<CardExport>(&action)) {
    const auto& a = ex->args;
    cards::CardExportInput in;
    in.model = a.model;
    in.share_policy_file = a.share_policy_file;
    in.ttl_secs = a.ttl_secs;
    in.pricing = pricing_of(a.pricing);
    in.region = a.region;
    in.swarm = a.swarm;
    in.swarms_dir = a.swarms_dir;
    in.identity_path = node.identity_path;
    in.now_ms = now_ms();
    // Engine detection is handed over as a function, so build_card_export decides whether and when
    // it runs.
    auto out = cards::build_card_export(in, [] { return detect_engines(); });
    if (!out) return base::err(out.error());
    std::cout << cards::card_export_json(*out) << "\n" << std::flush;
    return {};
  }
  // The action has two alternatives, so after the branch above this is the other one; a third
  // would need a branch of its own.
  const auto& v = std::get<CardVerify>(action).args;
  // Taken before the input is read, so time spent waiting on standard input does not move the
  // moment the card is checked against.
  const std::uint64_t now = now_ms();
  std::string text;
  // The magnet wins over the file when both are given, and standard input is read to its end when
  // neither is.
  if (v.magnet) {
    text = *v.magnet;
  } else if (v.file) {
    std::ifstream in(*v.file, std::ios::binary);
    if (!in) return base::err_text("read " + v.file->string() + ": " + base::os_error_text(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return base::err_text("read stdin: " + base::os_error_text(errno));
  }
  return print_line(cards::verify_card_text(text, now));
}

VoidResult run_swarm(const SwarmAction& action, const NodeConfig& node) {
  const std::uint64_t now = now_ms();
  // Called only by the request and accept handlers; the other handlers do not load the identity
  // through it.
  auto identity = [&]() -> base::Result<network::IdentityPtr, base::Error> {
    auto id = network::load_or_create_identity(node.identity_path);
    if (!id) return base::err_text("load identity: " + id.error().message);
    return id;
  };
  // Returns an owned copy. It is applied to the swarm, request and label for approve and to the
  // swarm for revoke; accept passes its credential and label on unchanged.
  auto trim = [](const std::string& s) { return std::string(protocol::trim_unicode(s)); };
  return std::visit(
      Overloaded{
          [&](const SwarmCreate& c) { return print_line(swarms::swarm_create(default_swarms_dir(c.args.dir.swarms_dir), c.args.label, now)); },
          [&](const SwarmRequest& c) -> VoidResult {
            auto id = identity();
            if (!id) return base::err(id.error());
            return print_line(swarms::swarm_request(**id, c.args.label, c.args.swarm.value_or(""), now));
          },
          [&](const SwarmApprove& c) -> VoidResult {
            // Checked first, so a grant that does not parse fails before approve_enrollment is
            // called.
            auto grant = swarms::parse_grant(c.args.grant);
            if (!grant) return base::err(grant.error());
            auto out = swarms::approve_enrollment(default_swarms_dir(c.args.dir.swarms_dir), trim(c.args.swarm),
                                                  trim(c.args.request), trim(c.args.label), c.args.ttl_secs,
                                                  grant->capabilities, now);
            if (!out) return base::err(out.error());
            // The notice goes to standard error so that standard output carries just the issued
            // text and can be piped or captured.
            std::cerr << "velthorne-agent: issued a " << grant->name << " credential\n" << std::flush;
            std::cout << out->second << "\n" << std::flush;
            return {};
          },
          [&](const SwarmAccept& c) -> VoidResult {
            auto id = identity();
            if (!id) return base::err(id.error());
            return print_line(
                swarms::swarm_accept(default_swarms_dir(c.args.dir.swarms_dir), **id, c.args.credential, c.args.label, now));
          },
          [&](const SwarmList& c) { return print_line(swarms::swarm_list(default_swarms_dir(c.dir.swarms_dir))); },
          [&](const SwarmRevoke& c) {
            return print_line(swarms::swarm_revoke(default_swarms_dir(c.args.dir.swarms_dir), trim(c.args.swarm), c.args.member));
          },
          [&](const SwarmRemoteScope& c) -> VoidResult {
            swarms::RemoteScopeArgs a;
            a.swarms_dir = default_swarms_dir(c.args.dir.swarms_dir);
            a.identity_path = node.identity_path;
            a.swarm = c.args.swarm;
            a.provider = c.args.provider;
            a.model = c.args.model;
            a.scope = c.args.scope;
            a.timeout_secs = c.args.timeout_secs;
            a.now_ms = now;
            const auto startup = default_role_startup();
            // The node start is wrapped in a callback that converts the error type, so no node is
            // started here until run_remote_scope calls it. It captures startup and node by
            // reference, and both outlive that call.
            auto start = [&]() -> base::Result<network::NodeHandle, base::Error> {
              auto h = startup.start_node(to_network_config(node));
              if (!h) return base::err_text(h.error());
              return std::move(*h);
            };
            return print_line(swarms::run_remote_scope(a, start, std::cerr));
          },
      },
      action);
}

}  // namespace

std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The handlers move cli.node while visiting cli.command. That works because they are separate
// members: the visited alternative is untouched, and just one handler runs, so node is moved at
// most once.
base::Result<void, base::Error> run_cli(Cli cli) {
  return std::visit(
      Overloaded{
          [&](Provide& p) -> VoidResult { return run_provide_role(std::move(cli.node), std::move(p.args), default_role_startup()); },
          [&](Serve& sv) -> VoidResult { return run_serve_role(std::move(cli.node), std::move(sv.args), default_role_startup()); },
          [&](const PeerId&) -> VoidResult {
            const NodeConfig config = node_config_from_args(std::move(cli.node));
            auto id = network::load_or_create_identity(config.identity_path);
            if (!id) return base::err_text("load identity: " + id.error().message);
            std::cout << (*id)->peer_id.to_string() << "\n" << std::flush;
            return {};
          },
          [&](const Launch& l) -> VoidResult { return launch::run_launch(l.args); },
          [&](const Connect& c) -> VoidResult {
            return connect::run_connect(c.args.tool, c.args.list, c.args.gateway, c.args.dry_run, c.args.models);
          },
          [&](const Disconnect& d) -> VoidResult { return connect::run_disconnect(d.args.tool); },
          [&](const Card& c) -> VoidResult { return run_card(c.action, node_config_from_args(std::move(cli.node))); },
          [&](const Swarm& s) -> VoidResult { return run_swarm(s.action, node_config_from_args(std::move(cli.node))); },
      },
      cli.command);
}

}  // namespace agent::cli
