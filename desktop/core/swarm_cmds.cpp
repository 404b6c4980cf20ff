/*
 * Carries out the desktop's swarm actions by checking the page's text input, calling the agent's
 * store and membership code on the swarms directory, and turning results into JSON or an error
 * string. An enrollment request is built from a local key file, approved on the owner's machine
 * into a credential, then accepted back on the requesting machine under that same key. Two key
 * files split the work: control-only credentials bind to one, the rest to the other. Setting a
 * remote scope needs a stored control credential whose matching key is still on disk, and is done
 * by a child process.
 */
#include "desktop/core/swarm_cmds.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agent/src/swarms/membership.hpp"
#include "agent/src/swarms/store.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "desktop/core/programs.hpp"
#include "desktop/core/supervisor.hpp"
#include "network/src/identity/identity.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/credential.hpp"
#include "protocol/src/swarm_view.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace sw = agent::swarms;

namespace {

constexpr const char* kConsumerKey = "desktop-consumer.key";
constexpr const char* kControlKey = "desktop-control.key";

std::string trimmed(std::string_view s) { return std::string(protocol::trim_unicode(s)); }

Json view_value(const protocol::SwarmView& v) {
  std::string text;
  protocol::swarm_view_to_json(v, text);
  return Json::parse(text);
}

// Joins a decoded record with its `magnet` text, so the page can show the fields and hand on the
// shareable form from one reply.
Json pair_value(const char* key, Json record, const std::string& magnet) {
  Json j = Json::object();
  j[key] = std::move(record);
  j["magnet"] = magnet;
  return j;
}

// Both members are present in the reply; the side that was not asked for is null.
Json consume_control(Json consume, Json control) {
  Json j = Json::object();
  j["consume"] = std::move(consume);
  j["control"] = std::move(control);
  return j;
}

// Decides which local key a credential belongs to. One carrying both capabilities is not
// control-only, nor is a control credential with a schema version below 2; both go to the consumer
// key.
bool control_only(const protocol::MembershipCredential& c) {
  return (c.capabilities & protocol::CAP_CONTROL) != 0 && (c.capabilities & protocol::CAP_SERVE) == 0 &&
         c.schema_version >= 2;
}

// Decodes and checks one credential text on its own at `now`.
base::Result<protocol::MembershipCredential, std::string> checked_credential(std::string_view text,
                                                                            std::uint64_t now) {
  // The size limit comes before decoding, so oversized text is refused without being parsed.
  if (auto too_big = protocol::magnet_size_error(text, false)) return base::err(*too_big);
  auto cred = sw::membership_credential_from_text(text);
  if (!cred) return base::err(cred.error().to_string());
  auto ok = protocol::verify_membership_credential(*cred, now, {});
  if (!ok) return base::err(ok.error().to_string());
  return std::move(*cred);
}

// Shared by both halves of an acceptance. It takes no lock itself, so the caller must hold
// `swarm_mu`. One clock reading serves the check here and the store's acceptance, so both judge
// expiry at the same instant.
CmdResult accept_one(std::string_view text, std::string_view label) {
  const std::uint64_t now = now_ms();
  auto cred = checked_credential(text, now);
  if (!cred) return base::err(cred.error());
  // Control-only credentials belong to this machine's control identity,
  // every other one to the gateway's.
  if (auto d = ensure_data_dir(); !d) return base::err("load identity: " + d.error());
  // A key file created at this point cannot match a credential issued earlier, so accepting on a
  // machine that never enrolled ends in the member check below.
  auto id = network::load_or_create_identity(data_dir() / (control_only(*cred) ? kControlKey : kConsumerKey));
  if (!id) return base::err("load identity: " + id.error().message);
  // A credential is bound to one public key. Checking it before `swarm_accept` turns one issued
  // for another machine into a clear message.
  if (auto m = protocol::check_credential_member(*cred, (*id)->public_key_hex()); !m)
    return base::err("credential not valid for this node: " + m.error().to_string());
  auto view = sw::swarm_accept(swarms_dir(), **id, text, label, now);
  if (!view) return base::err(view.error().message);
  return Json::parse(*view);
}

}  // namespace

CmdResult list_swarms_cmd() {
  auto views = sw::list_swarm_views(swarms_dir());
  if (!views) return base::err(views.error().message);
  // Starts as an array so that a node without swarms yields `[]`, not null.
  Json out = Json::array();
  for (const auto& v : *views) out.push_back(view_value(v));
  return out;
}

CmdResult create_swarm_cmd(AppState& state, std::string_view label) {
  std::lock_guard lock(state.swarm_mu);
  if (auto d = ensure_data_dir(); !d) return base::err("create swarms dir: " + d.error());
  auto view = sw::swarm_create(swarms_dir(), label, now_ms());
  if (!view) return base::err(view.error().message);
  return Json::parse(*view);
}

// Builds one request per wanted role, each from its own key file, so `both` yields two requests
// with different member keys for the owner to approve. An absent or blank `swarm` is passed on as
// an empty key.
CmdResult swarm_enroll_request_cmd(const std::optional<std::string>& swarm, std::string_view label,
                                   const std::optional<std::string>& role) {
  const std::string key = trimmed(swarm.value_or(""));
  const std::string name = trimmed(label);
  const std::uint64_t now = now_ms();
  // An absent or empty role means consume. The text is matched exactly, so `Control` or a padded
  // value is rejected.
  const std::string r = role.value_or("consume");
  const bool consume = r.empty() || r == "consume" || r == "both";
  const bool control = r == "control" || r == "both";
  if (!consume && !control) return base::err("invalid role '" + r + "' (expected consume|control|both)");
  if (auto d = ensure_data_dir(); !d) return base::err("load identity: " + d.error());
  Json consume_pair(nullptr), control_pair(nullptr);
  auto build = [&](const char* key_file) -> CmdResult {
    auto built = sw::build_enrollment_request(data_dir() / key_file, key, name, now);
    if (!built) return base::err(built.error().message);
    return pair_value("request", Json::parse(protocol::enrollment_request_to_json(built->request)), built->magnet);
  };
  // A failed build ends the command with its error, so for `both` the reply holds two requests or
  // none.
  if (consume) consume_pair = VEL_TRY(build(kConsumerKey));
  if (control) control_pair = VEL_TRY(build(kControlKey));
  return consume_control(std::move(consume_pair), std::move(control_pair));
}

CmdResult preview_enroll_request_cmd(std::string_view request) {
  if (auto too_big = protocol::magnet_size_error(request, true)) return base::err(*too_big);
  auto req = protocol::enrollment_request_from_text(request);
  if (!req) return base::err(req.error().to_string());
  // Decoding only proves the text is well formed; this check must also pass before the fields are
  // shown to the owner.
  if (auto ok = protocol::verify_enrollment_request(*req); !ok) return base::err(ok.error().to_string());
  return Json::parse(protocol::enrollment_request_to_json(*req));
}

CmdResult swarm_approve_member_cmd(AppState& state, std::string_view swarm, std::string_view request,
                                   const std::optional<std::string>& control_request, std::string_view member_label,
                                   std::optional<std::uint64_t> ttl_secs, const std::optional<std::string>& grant) {
  std::lock_guard lock(state.swarm_mu);
  // Only an absent value takes the 90-day default (90 * 86400 = 7776000); an explicit 0 is passed
  // on as 0.
  const std::uint64_t ttl = ttl_secs.value_or(kDefaultMemberTtlSecs);
  const std::string label = trimmed(member_label);
  const std::string g = grant.value_or("");
  const bool both = g == "both";
  if (!(g.empty() || g == "consume" || g == "control" || both))
    return base::err("invalid grant '" + g + "' (expected consume|control|both)");
  const std::string control_text = trimmed(control_request.value_or(""));
  // Checked before anything is issued, so a `both` call lacking its second request does not leave
  // a consume credential approved.
  if (both && control_text.empty())
    return base::err(std::string("grant 'both' needs the member's control request too (control_request)"));
  // Each credential gets exactly one capability, which is what lets `control_only` tell the two
  // apart on the accepting machine.
  auto issue = [&](std::string_view text, std::uint32_t caps) -> CmdResult {
    auto issued = sw::approve_enrollment(swarms_dir(), swarm, text, label, ttl, caps, now_ms());
    if (!issued) return base::err(issued.error().message);
    return pair_value("credential", Json::parse(protocol::membership_credential_to_json(issued->first)),
                      issued->second);
  };
  Json consume(nullptr), control(nullptr);
  // For `control` alone the request comes from `request`, and `control_request` is ignored. For
  // `both`, `request` becomes the serve credential and `control_request` the control one.
  if (g == "control") {
    control = VEL_TRY(issue(request, protocol::CAP_CONTROL));
  } else {
    consume = VEL_TRY(issue(request, protocol::CAP_SERVE));
    if (both) control = VEL_TRY(issue(control_text, protocol::CAP_CONTROL));
  }
  return consume_control(std::move(consume), std::move(control));
}

// A read, change and save of one record; the lock must span all three, or a concurrent approval
// could be overwritten.
CmdResult swarm_revoke_member_cmd(AppState& state, std::string_view swarm, std::string_view member) {
  std::lock_guard lock(state.swarm_mu);
  auto loaded = sw::swarm_load(swarms_dir(), swarm);
  if (!loaded) return base::err(loaded.error().message);
  if (!*loaded) return base::err("no swarm " + std::string(swarm) + " on this node");
  sw::SwarmRecord rec = std::move(**loaded);
  if (rec.role != protocol::SwarmRole::Owner) return base::err(std::string("only the swarm owner can revoke members"));
  // The key is recorded as revoked even when no member entry has it. It is compared as given,
  // without trimming, and nothing reaches the disk until the save below.
  rec.revoked.insert(std::string(member));
  std::erase_if(rec.members, [&](const sw::MemberRecord& m) { return m.member_public_key == member; });
  if (auto s = sw::swarm_save(swarms_dir(), rec); !s) return base::err(s.error().message);
  return Json(nullptr);
}

// Runs the same checks as acceptance except the binding to a local key, so a credential can
// preview well and still be refused here as issued to another node.
CmdResult preview_swarm_credential_cmd(std::string_view credential) {
  auto cred = checked_credential(credential, now_ms());
  if (!cred) return base::err(cred.error());
  return Json::parse(protocol::membership_credential_to_json(*cred));
}

CmdResult swarm_accept_credential_cmd(AppState& state, std::string_view credential,
                                      const std::optional<std::string>& control_credential,
                                      const std::optional<std::string>& label) {
  std::lock_guard lock(state.swarm_mu);
  const std::string name = trimmed(label.value_or(""));
  Json view = VEL_TRY(accept_one(trimmed(credential), name));
  const std::string control = trimmed(control_credential.value_or(""));
  // A blank control credential counts as absent. When both are given, the reply is the view
  // returned by the second acceptance.
  if (!control.empty()) view = VEL_TRY(accept_one(control, name));
  return view;
}

CmdResult forget_swarm_cmd(AppState& state, std::string_view swarm) {
  std::lock_guard lock(state.swarm_mu);
  auto path = sw::swarm_file_path(swarms_dir(), swarm);
  if (!path) return base::err(path.error().message);
  std::error_code ec;
  // `fs::remove` returns false with no error for a file that does not exist, so forgetting an
  // unknown swarm succeeds; only a real failure is reported.
  if (!fs::remove(*path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return base::err("remove swarm file: " + base::os_error_text(ec.value()));
  return Json(nullptr);
}

// Validates the scope, finds the agent and the control credential, then the key file it is bound
// to, and only then starts the child. It runs without the swarm lock, so a slow child does not
// hold up the other swarm commands.
CmdResult swarm_remote_scope_cmd(AppState& state, std::string_view swarm, std::string_view provider,
                                 std::string_view model, std::string_view scope) {
  const std::string sc = sw::lower_ascii(trimmed(scope));
  if (sc != "global" && sc != "private" && sc != "device")
    return base::err("invalid scope '" + sc + "' (expected global|private|device)");
  const std::string program = locate_agent(state);
  if (program.empty()) return base::err(std::string(kAgentNotFoundShort));
  const std::string key = trimmed(swarm);
  auto loaded = sw::swarm_load(swarms_dir(), key);
  if (!loaded) return base::err(loaded.error().message);
  if (!*loaded) return base::err("no swarm " + key + " on this node");
  auto control = sw::control_credential_of(**loaded);
  if (!control) {
    return base::err("no control credential stored for swarm " + key +
                     " (enroll a control device: the owner runs `swarm approve --grant control`)");
  }
  std::optional<fs::path> identity;
  // The control key is tried first, but the consumer key must be tried too, since `accept_one`
  // binds credentials that are not control-only to it.
  for (const char* file : {kControlKey, kConsumerKey}) {
    const fs::path p = data_dir() / file;
    std::error_code ec;
    // Needed because the loader creates missing identities; a mere lookup must not leave a new key
    // file behind.
    if (!fs::exists(p, ec)) continue;
    auto id = network::load_or_create_identity(p);
    if (!id) return base::err("load identity " + p.string() + ": " + id.error().message);
    if ((*id)->public_key_hex() == control->member_public_key) {
      identity = p;
      break;
    }
  }
  if (!identity) {
    return base::err("no local identity matches the control credential for swarm " + key + " (bound to " +
                     control->member_velthorne_peer_id + ") \u2014 enroll a control device");
  }
  std::vector<std::string> argv = {program, "--identity", identity->string()};
  // Settings are read afresh on each call, so edited bootstraps apply at once. Blank entries are
  // skipped, as each would otherwise become an empty `--bootstrap` value.
  for (const auto& b : load_settings(state.log).bootstraps) {
    const std::string t = trimmed(b);
    if (t.empty()) continue;
    argv.push_back("--bootstrap");
    argv.push_back(t);
  }
  argv.insert(argv.end(), {"swarm", "remote-scope", "--swarm", key, "--provider", trimmed(provider), "--model",
                           trimmed(model), "--scope", sc, "--swarms-dir", swarms_dir().string()});
  // The program is passed apart from its arguments, hence the copy from the second element on. The
  // configured limit bounds how long the call may take.
  auto run = collect_within(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                            state.config.limits.remote_scope);
  if (!run) return base::err("run remote-scope: " + run.error());
  // Child output may hold any bytes; lossy decoding makes it valid text for a JSON string. On
  // failure its standard error becomes the message, with a fixed text when that is blank.
  if (run->status.success()) return Json(trimmed(base::utf8::lossy(run->out)));
  const std::string err = trimmed(base::utf8::lossy(run->err));
  return base::err(err.empty() ? std::string("remote-scope failed") : err);
}

}  // namespace desktop
