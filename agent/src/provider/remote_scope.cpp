/*
 * Lets a swarm member change, from a remote peer, how widely one of this rig's models is shared. A
 * command passes through decoding, a time window, credential and signature checks, then the rig's
 * own policy, and last a per-member ordering check before the policy file is written. Each step
 * answers its own refusal, so nothing is written unless all of them pass. The order matters: the
 * member key that indexes last_applied is used only after the credential and signature have been
 * accepted.
 */
#include "agent/src/provider/remote_scope.hpp"

#include "agent/src/provider/context.hpp"
#include "base/log.hpp"
#include "agent/src/provider/log.hpp"

namespace agent::provider {
namespace {


// Takes a refusal or an applied answer alike, as both convert to RemoteScopeAck.
base::Bytes ack_bytes(const protocol::RemoteScopeAck& ack) { return base::to_bytes(protocol::remote_scope_ack_to_json(ack)); }

}  // namespace

base::Result<void, std::string> verify_remote_scope_signature(const protocol::RemoteScopeSet& cmd) {
  return protocol::check_remote_scope_signature(cmd);
}

base::Bytes refuse_remote_scope(std::string_view sender, std::string_view reason) {
  log()->warn("remote-scope-set refused (M5) peer={} msg={}", sender, reason);
  return ack_bytes(protocol::RemoteScopeRefused{std::string(reason)});
}

// Drops the leading kind byte before decoding; an empty payload is passed on as it is, because
// subspan(1) on it would be out of range. The clock is read once, so the window, the credential
// and the policy write all use the same time.
base::Bytes handle_remote_scope(ProviderContext& ctx, base::BytesView payload, std::string_view sender) {
  if (!ctx.swarms) return refuse_remote_scope(sender, "this provider is not a swarm owner (no rig control)");
  auto decoded = protocol::remote_scope_set_from_json(payload.empty() ? payload : payload.subspan(1));
  if (!decoded) return refuse_remote_scope(sender, "undecodable command: " + decoded.error());
  const protocol::RemoteScopeSet& cmd = *decoded;
  const std::uint64_t now = ctx.now_ms();
  if (!protocol::remote_scope_timestamp_ok(cmd.issued_at_ms, now)) {
    return refuse_remote_scope(sender, "command timestamp is outside the accepted window");
  }
  if (auto a = authorize_control_credential(*ctx.swarms, cmd.credential, sender, now); !a) {
    return refuse_remote_scope(sender, a.error().to_string());
  }
  if (auto s = verify_remote_scope_signature(cmd); !s) {
    return refuse_remote_scope(sender, "bad command signature: " + s.error());
  }
  ShareScope scope;
  // Matching is exact, so "Global" with a capital is refused as unknown rather than mapped to a
  // default.
  if (cmd.scope == "device") {
    scope = ShareScope::kDevice;
  } else if (cmd.scope == "private") {
    scope = ShareScope::kPrivate;
  } else if (cmd.scope == "global") {
    scope = ShareScope::kGlobal;
  } else {
    return refuse_remote_scope(sender, "unknown scope '" + cmd.scope + "'");
  }
  // A change this refresh installs is the loop's to announce.
  if (share_policy_changed(ctx)) ctx.policy_changed_elsewhere = true;
  // Runs after the refresh above, so an edit to the policy file that was just picked up already
  // counts here.
  if (!share_policy_is_shared(*ctx.policy, cmd.model_id)) {
    return refuse_remote_scope(sender, "model '" + cmd.model_id + "' is not shared by this rig");
  }
  // Only widening to global needs this permission; device and private go through without it.
  if (scope == ShareScope::kGlobal && !share_policy_snapshot(*ctx.policy).allow_remote_publish) {
    return refuse_remote_scope(sender, "remote publish to Global is disabled on this rig (allow_remote_publish=false)");
  }
  {
    // Compare and record share one lock, so two workers cannot both accept the same command. Equal
    // stamps are refused too: after 5000 was recorded, another 5000 is turned down and 5001 is
    // accepted.
    std::lock_guard<std::mutex> lock(ctx.last_applied_mu);
    auto it = ctx.last_applied.find(cmd.credential.member_public_key);
    if (it != ctx.last_applied.end() && it->second >= cmd.issued_at_ms) {
      return refuse_remote_scope(sender, "command is not newer than the last applied for this member");
    }
    ctx.last_applied[cmd.credential.member_public_key] = cmd.issued_at_ms;
  }
  const auto& path = ctx.policy->path();
  if (!path) return refuse_remote_scope(sender, "provider share policy is not file-backed");
  // The scope goes to the file, not to the policy in memory; the change takes effect and is
  // announced once a later share_policy_changed re-reads that file.
  if (auto w = share_policy_set_scope(*path, cmd.model_id, scope, now); !w) {
    return refuse_remote_scope(sender, "could not apply scope: " + w.error().to_string());
  }
  log()->info("remote-scope-set applied (M5) model={} scope={} peer={}", cmd.model_id, cmd.scope, sender);
  return ack_bytes(protocol::RemoteScopeApplied{cmd.model_id, cmd.scope});
}

}  // namespace agent::provider
