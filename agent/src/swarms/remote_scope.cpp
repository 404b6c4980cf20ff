/*
 * Carries a scope change for one model from raw arguments to the single text the action prints.
 * run_remote_scope drives the other functions in a fixed order: the scope word, the stored
 * credential, the identity and the signature are settled locally, then a node is started and the
 * payload sent. The first step that fails ends the run with its error. remote_scope_overloaded
 * decides whether to try again, and remote_scope_outcome asks it once more for the final text, so
 * both agree on what counts as overload.
 */
#include "agent/src/swarms/remote_scope.hpp"

#include <ostream>
#include <thread>

#include "agent/src/console/operator_line.hpp"
#include "agent/src/serve/formats.hpp"
#include "agent/src/swarms/store.hpp"
#include "base/secret.hpp"
#include "protocol/src/conventions.hpp"

namespace agent::swarms {
namespace {

std::string trimmed_copy(std::string_view s) { return std::string(protocol::trim_unicode(s)); }

}  // namespace

base::Result<std::string, base::Error> parse_scope(std::string_view text) {
  // Trimming and folding come first, so " Global " passes as "global", and the error text shows
  // the folded form rather than the raw input.
  const std::string s = lower_ascii(trimmed_copy(text));
  if (s == "global" || s == "private" || s == "device") return s;
  return base::err_text("invalid --scope '" + s + "' (expected global|private|device)");
}

base::Result<protocol::MembershipCredential, base::Error> load_control_credential(const std::filesystem::path& dir,
                                                                                  std::string_view swarm) {
  auto loaded = swarm_load(dir, swarm);
  if (!loaded) return base::err(loaded.error());
  // An empty optional means there is no file for this swarm; a malformed key or an unreadable file
  // was already returned as an error above.
  if (!*loaded) return base::err_text("no swarm " + std::string(swarm) + " on this node");
  // The store falls back to the ordinary credential if that one grants control, so a record
  // without control_credential can still pass.
  auto cred = control_credential_of(**loaded);
  if (!cred) {
    return base::err_text("no control credential stored for swarm " + std::string(swarm) +
                          " (enroll a control device: the owner runs `swarm approve --grant control`)");
  }
  return *cred;
}

base::Result<protocol::RemoteScopeSet, base::Error> remote_scope_command(std::string_view model_id,
                                                                         std::string_view scope,
                                                                         std::uint64_t issued_at_ms,
                                                                         const protocol::MembershipCredential& credential,
                                                                         const network::NodeIdentity& identity) {
  protocol::RemoteScopeSet c;
  c.schema_version = 1;
  c.model_id = std::string(model_id);
  c.scope = std::string(scope);
  c.issued_at_ms = issued_at_ms;
  c.credential = credential;
  auto seed = identity.seed_array();
  auto signed_command = protocol::sign_remote_scope_set(std::move(c), seed);
  // The seed copy is wiped before the result is looked at, so a failed signing clears it too.
  base::secure_zero(seed.data(), seed.size());
  if (!signed_command) return base::err_text(signed_command.error());  // already "sign command: {}"
  return std::move(*signed_command);
}

base::Bytes remote_scope_payload(const protocol::RemoteScopeSet& command) {
  // The kind byte must stay first; the JSON follows with no length or separator, so a payload
  // starts 0x15 0x7B, the second byte being the opening brace.
  base::Bytes payload{kRemoteScopeSetKind};
  const base::Bytes json = protocol::remote_scope_set_to_json(command);
  payload.insert(payload.end(), json.begin(), json.end());
  return payload;
}

bool remote_scope_overloaded(base::BytesView reply) {
  // A reply that parses as an acknowledgement is settled here: an applied one, or a refusal for
  // another reason, gives false and is not tried as a serve body.
  if (auto ack = protocol::remote_scope_ack_from_json(reply)) {
    const auto* refused = std::get_if<protocol::RemoteScopeRefused>(&*ack);
    return refused != nullptr && refused->reason == serve::kProviderOverloaded;
  }
  auto chunks = serve::decode_serve_response(reply);
  if (!chunks || chunks->size() != 1) return false;
  const auto* e = std::get_if<serve::ErrorChunk>(&chunks->front());
  return e != nullptr && e->text == serve::kProviderOverloaded;
}

base::Result<std::string, base::Error> remote_scope_outcome(base::BytesView reply) {
  // This test has to precede the parse: the buffered form is not an acknowledgement and would
  // otherwise be reported as an unexpected reply.
  if (remote_scope_overloaded(reply)) return base::err_text("rig refused: " + std::string(serve::kProviderOverloaded));
  auto ack = protocol::remote_scope_ack_from_json(reply);
  if (!ack) return base::err_text("unexpected reply from rig: " + ack.error());
  if (const auto* refused = std::get_if<protocol::RemoteScopeRefused>(&*ack)) {
    return base::err_text("rig refused: " + refused->reason);
  }
  const auto& applied = std::get<protocol::RemoteScopeApplied>(*ack);
  return "applied: " + applied.model_id + " -> " + applied.scope;
}

base::Result<std::string, base::Error> run_remote_scope(const RemoteScopeArgs& args, const StartNodeFn& start_node,
                                                        std::ostream& err) {
  // Every local check comes before the node starts: a refusal here never
  // touches the network.
  auto scope = parse_scope(args.scope);
  if (!scope) return base::err(scope.error());
  const std::string swarm = trimmed_copy(args.swarm);
  auto cred = load_control_credential(args.swarms_dir, swarm);
  if (!cred) return base::err(cred.error());
  // The same rule as in control_credential_of, where schema_version > 1 matches < 2 here. Change
  // both together, or a credential picked there is refused here.
  if (cred->schema_version < 2 || (cred->capabilities & protocol::CAP_CONTROL) == 0) {
    return base::err_text(
        "this swarm credential does not grant CAP_CONTROL — ask the owner to approve your control device with "
        "`swarm approve --grant control`");
  }
  // Comes after the credential checks because it may create the identity file; a command refused
  // for its swarm leaves none behind.
  auto identity = network::load_or_create_identity(args.identity_path);
  if (!identity) return base::err_text("load identity: " + identity.error().message);
  const std::string model = trimmed_copy(args.model);
  const std::string provider = trimmed_copy(args.provider);
  // Signed once: each retry below resends the same bytes with the same issue time.
  auto command = remote_scope_command(model, *scope, args.now_ms, *cred, **identity);
  if (!command) return base::err(command.error());

  auto node = start_node();
  if (!node) return base::err(node.error());
  network::NodeShutdownAtExit node_down(*node);
  console::OperatorLine(err) << "node up — libp2p=" << node->libp2p_peer_id << "; dialing rig " << provider
                             << " to set " << model << " -> " << *scope;
  // The node needs a moment to meet its peers (mDNS, bootstrap) before the rig can be reached.
  if (args.settle.count() > 0) std::this_thread::sleep_for(args.settle);

  // A time-out beyond what the clock can hold waits without limit.
  constexpr std::uint64_t kMaxSecs = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  // With a 64-bit count, nanoseconds::max() is a little over 9223372036 s. That many whole seconds
  // still convert; 9223372037 would overflow and takes the maximum instead.
  const auto timeout = args.timeout_secs > kMaxSecs ? std::chrono::nanoseconds::max()
                                                    : std::chrono::nanoseconds(std::chrono::seconds(args.timeout_secs));
  const base::Bytes payload = remote_scope_payload(*command);
  for (int tries = 1;; ++tries) {
    // Each try gets the whole timeout, not a share of it. A failed exchange ends the action at
    // once; only an overload reply leads to another try.
    auto reply = network::node_proxy_forward_timeout(node->commands, provider, payload, timeout);
    if (!reply) return base::err_text(reply.error());
    // With kRemoteScopeTries at 4 there are at most four sends and three pauses. The fourth reply
    // is final even if it still reports overload, and then comes out as a refusal.
    if (tries == kRemoteScopeTries || !remote_scope_overloaded(*reply)) return remote_scope_outcome(*reply);
    std::this_thread::sleep_for(args.retry_pause);
  }
}

}  // namespace agent::swarms
