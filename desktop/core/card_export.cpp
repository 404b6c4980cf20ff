/*
 * Exports a signed model card by running the agent program once and reading its standard output.
 * export_card_cmd finds the agent, builds the arguments, waits within the configured limit, then
 * parses the output into a CardExport and turns that back into JSON for the reply. Each stage that
 * fails ends the command with its own error text.
 */
#include "desktop/core/card_export.hpp"

#include "base/utf8.hpp"
#include "desktop/core/cards_store.hpp"
#include "desktop/core/programs.hpp"
#include "desktop/core/supervisor.hpp"
#include "protocol/src/conventions.hpp"

namespace desktop {
namespace bj = base::json;

namespace {

// Built on first use and shared by later calls; it holds only field names and readers, no parse
// state.
const bj::StructSpec<CardExport>& export_spec() {
  static const bj::StructSpec<CardExport> spec{
      "CardExport",
      {
          {"card", bj::Presence::kRequired, [](bj::Reader& r, CardExport& e) { return protocol::read_card(r, e.card); }},
          {"magnet", bj::Presence::kRequired, [](bj::Reader& r, CardExport& e) { return bj::read_string(r, e.magnet); }},
      }};
  return spec;
}

}  // namespace

bj::Res<CardExport> card_export_from_json(std::string_view text) { return bj::struct_from_json(text, export_spec()); }

Json card_export_value(const CardExport& e) {
  Json j = Json::object();
  j["card"] = card_value(e.card);
  j["magnet"] = e.magnet;
  return j;
}

// A missing lifetime becomes 2592000 seconds, but an explicit 0 is passed on as 0. An empty region
// or swarm counts as not given, and the swarms directory is sent only along with a swarm.
std::vector<std::string> card_export_args(std::string_view model, std::optional<std::uint64_t> ttl_secs,
                                          const std::optional<std::string>& region,
                                          const std::optional<std::string>& swarm) {
  std::vector<std::string> a = {"--identity",
                                (data_dir() / "desktop-provider.key").string(),
                                "card",
                                "export",
                                "--model",
                                std::string(model),
                                "--share-policy-file",
                                share_policy_path().string(),
                                "--ttl-secs",
                                std::to_string(ttl_secs.value_or(kDefaultCardTtlSecs))};
  if (region && !region->empty()) a.insert(a.end(), {"--region", *region});
  if (swarm && !swarm->empty()) a.insert(a.end(), {"--swarm", *swarm, "--swarms-dir", swarms_dir().string()});
  return a;
}

base::Result<Json, std::string> export_card_cmd(AppState& state, std::string_view model,
                                                std::optional<std::uint64_t> ttl_secs,
                                                const std::optional<std::string>& region,
                                                const std::optional<std::string>& swarm) {
  const std::string program = locate_agent(state);
  if (program.empty()) return base::err(std::string(kAgentNotFoundShort));
  auto run = collect_within(program, card_export_args(model, ttl_secs, region, swarm), state.config.limits.card_export);
  if (!run) return base::err("run card export: " + run.error());
  if (!run->status.success()) {
    // The agent's own stderr text becomes the error. It is decoded leniently, as a child process
    // may write bytes that are not UTF-8, and a fixed message stands in when nothing but white
    // space was written.
    const std::string err(protocol::trim_unicode(base::utf8::lossy(run->err)));
    return base::err(err.empty() ? std::string("card export failed") : err);
  }
  auto parsed = card_export_from_json(run->out);
  if (!parsed) return base::err("parse card export output: " + parsed.error().to_string());
  // The reply is rebuilt from the parsed value instead of forwarding the raw output, so it holds
  // just card and magnet.
  return card_export_value(*parsed);
}

}  // namespace desktop
