// The remote-scope command: who may send it (a control member of a swarm we
// own, from its own peer), when (within 300 s, newer than the last one of
// that member), what it may change, and the write into the policy file.
#include <gtest/gtest.h>

#include "agent/src/provider/jobs.hpp"
#include "agent/src/provider/remote_scope.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/log_capture.hpp"
#include "agent/tests/fakes/provider_rig.hpp"
#include "agent/tests/fakes/swarm.hpp"

namespace agent::provider {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;
// Fixed time in milliseconds that the test clocks return. Issue times and expiry dates are offsets
// from it, so a test can land exactly on a limit or 1 ms past it.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// A provider context put together by hand on temp files, with no loop running; send() calls the
// handler directly. Members are built in declaration order, which matters here: the identities
// need dir.path and node needs own.
struct Rig {
  fakes::TempDir dir{"remote-scope"};
  network::IdentityPtr own = fakes::make_identity(dir.path.string());
  network::IdentityPtr member = fakes::make_identity(dir.path.string());
  network::IdentityPtr member2 = fakes::make_identity(dir.path.string());
  network::IdentityPtr stranger = fakes::make_identity(dir.path.string());
  fakes::RecordingNode node{own};
  fakes::TestSwarm swarm;
  std::filesystem::path policy = dir.path / "share-policy.json";
  ContextPtr ctx;

  explicit Rig(bool allow_remote_publish = true) {
    SharePolicy p = share_policy_from_models({"m", "n"});
    p.allow_remote_publish = allow_remote_publish;
    // The temporary stream closes at the end of this statement, so the whole policy is on disk
    // before share_policy_load reads it below.
    std::ofstream(policy) << share_policy_to_json(p);
    std::filesystem::create_directories(dir.path / "swarms");
    swarm.save_owner(dir.path / "swarms");
    ctx = std::make_shared<ProviderContext>(ProviderEngine(std::make_shared<fakes::ScriptedEngine>()), node.handle());
    ctx->policy = share_policy_load(policy);
    ctx->swarms = swarms_dir_handle_new(dir.path / "swarms");
    ctx->clock = [] { return kNow; };
  }
  std::string peer(const network::IdentityPtr& id) const { return id->peer_id.to_string(); }

  // Builds a command that passes with the defaults: issued at kNow, schema 2, control capability,
  // credential expiring 60 s after kNow. Credential and signature both come from `by`, so a test
  // that needs a mismatch alters the result afterwards or sends it under another peer id.
  protocol::RemoteScopeSet command(const network::IdentityPtr& by, std::string model, std::string scope,
                                   std::uint64_t issued = kNow, std::uint32_t schema = 2,
                                   std::uint32_t caps = protocol::CAP_CONTROL, std::uint64_t expires = kNow + 60'000) {
    protocol::RemoteScopeSet c;
    c.schema_version = 1;
    c.model_id = std::move(model);
    c.scope = std::move(scope);
    c.issued_at_ms = issued;
    c.credential = swarm.credential(*by, schema, caps, kNow - 1000, expires);
    auto seed = by->seed_array();
    // Signing comes last because the signature covers the fields set above; a field changed after
    // this point makes the command fail verification.
    auto s = protocol::sign_remote_scope_set(std::move(c), seed);
    return *s;
  }
  // Frames the command as the byte 0x15 followed by its JSON and hands the handler the whole
  // frame, tag included. The sender is a separate argument, so a test can deliver one member's
  // command as if it came from another peer.
  std::string send(const protocol::RemoteScopeSet& c, const std::string& sender) {
    base::Bytes p{0x15};
    const auto json = protocol::remote_scope_set_to_json(c);
    p.insert(p.end(), json.begin(), json.end());
    const auto ack = handle_remote_scope(*ctx, p, sender);
    return std::string(ack.begin(), ack.end());
  }
};

// Expected acks go through the protocol's own encoder, so the tests compare the complete reply
// text, including the exact reason.
std::string refused(const std::string& reason) { return protocol::remote_scope_ack_to_json(protocol::RemoteScopeRefused{reason}); }
std::string applied(const std::string& model, const std::string& scope) {
  return protocol::remote_scope_ack_to_json(protocol::RemoteScopeApplied{model, scope});
}

// The refusals share one rig, and the accepted command at the end depends on that. It is issued at
// kNow - 300'000, older than the refused ones stamped kNow, so it passes only if a refused command
// leaves the member's last time alone.
TEST(RemoteScope, WhoMaySendIt) {
  Rig rig;
  const std::string m = rig.peer(rig.member);
  struct Case {
    std::string what;
    protocol::RemoteScopeSet cmd;
    std::string sender;
    std::string ack;
  };
  auto tampered = rig.command(rig.member, "m", "private");
  tampered.scope = "device";  // signed text no longer matches
  auto unsigned_cmd = rig.command(rig.member, "m", "private");
  // An empty signature has its own reason, distinct from one that is present but does not verify.
  unsigned_cmd.command_sig.clear();
  // The two window cases miss the limit by a single millisecond, 300'001 against 300'000. The
  // expired case has an empty ack because the loop checks just the start of that reply.
  const std::vector<Case> cases{
      {"another peer with the member's command", rig.command(rig.member, "m", "private"), rig.peer(rig.stranger),
       refused("credential authorises " + m + " but the request came from " + rig.peer(rig.stranger))},
      {"schema-1 credential (serve only)", rig.command(rig.member, "m", "private", kNow, 1, protocol::CAP_SERVE), m,
       refused("credential lacks the required capability (need 0x2, have 0x1)")},
      {"serve credential at schema 2", rig.command(rig.member, "m", "private", kNow, 2, protocol::CAP_SERVE), m,
       refused("credential lacks the required capability (need 0x2, have 0x1)")},
      {"expired credential", rig.command(rig.member, "m", "private", kNow, 2, protocol::CAP_CONTROL, kNow - 1), m, ""},
      {"tampered command", tampered, m,
       refused("bad command signature: command signature does not verify against the credential's member key")},
      {"unsigned command", unsigned_cmd, m, refused("bad command signature: missing command signature")},
      {"301 s old", rig.command(rig.member, "m", "private", kNow - 300'001), m,
       refused("command timestamp is outside the accepted window")},
      {"301 s ahead", rig.command(rig.member, "m", "private", kNow + 300'001), m,
       refused("command timestamp is outside the accepted window")},
      {"capital scope", rig.command(rig.member, "m", "Global"), m, refused("unknown scope 'Global'")},
      {"model not shared", rig.command(rig.member, "x", "global"), m, refused("model 'x' is not shared by this rig")},
  };
  // Taken before the first send, so a change made by any case shows up in the comparison after the
  // loop.
  const auto before = fakes::read_file(rig.policy);
  for (const auto& c : cases) {
    const auto ack = rig.send(c.cmd, c.sender);
    if (c.what == "expired credential") {
      // rfind with position 0 can match only at the start, which makes it a starts-with test.
      EXPECT_EQ(ack.rfind(R"({"Refused":"not authorised for this swarm: )", 0), 0u) << ack;
    } else {
      EXPECT_EQ(ack, c.ack) << c.what;
    }
  }
  EXPECT_EQ(fakes::read_file(rig.policy), before);  // nothing applied
  // The ±300 s bounds themselves are accepted.
  EXPECT_EQ(rig.send(rig.command(rig.member, "m", "private", kNow - 300'000), m), applied("m", "private"));
  EXPECT_EQ(rig.send(rig.command(rig.member2, "n", "device", kNow + 300'000), rig.peer(rig.member2)),
            applied("n", "device"));
}

// Follows the last applied time of two members. After kNow - 10 from the first, an equal time is
// refused, while kNow - 20 from the second still passes because times are kept per member.
TEST(RemoteScope, AppliedScopeIsWrittenAndEachMemberOnlyMovesForward) {
  Rig rig;
  fakes::LogCapture log("velthorne_agent::provider");
  const std::string m = rig.peer(rig.member);
  EXPECT_EQ(rig.send(rig.command(rig.member, "m", "private", kNow - 10), m), applied("m", "private"));
  // Read back from disk rather than from the context, to show that the new scope reached the file.
  auto p = share_policy_read_file(rig.policy);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->scopes.at("m"), ShareScope::kPrivate);
  EXPECT_TRUE(log.contains("remote-scope-set applied (M5)"));
  // Same time again: not newer. Another member with an older time: fine.
  EXPECT_EQ(rig.send(rig.command(rig.member, "m", "global", kNow - 10), m),
            refused("command is not newer than the last applied for this member"));
  EXPECT_EQ(rig.send(rig.command(rig.member2, "m", "global", kNow - 20), rig.peer(rig.member2)), applied("m", "global"));
  p = share_policy_read_file(rig.policy);
  EXPECT_EQ(p->scopes.at("m"), ShareScope::kGlobal);
  // The consent time comes from the provider's clock, kNow, and not from the command, which was
  // issued at kNow - 20.
  EXPECT_EQ(p->global_consent.at("m"), kNow);
  EXPECT_TRUE(log.contains("remote-scope-set refused (M5)"));

  // A save that fails still advances the member's time.
  std::filesystem::remove(rig.policy);
  // This command passes the checks and fails only at the save, so kNow now counts as the member's
  // last time.
  EXPECT_EQ(rig.send(rig.command(rig.member, "m", "device", kNow), m).rfind(R"({"Refused":"could not apply scope: )", 0),
            0u);
  // With the file back and m shared again, the time rule is what remains to refuse the same
  // command.
  std::ofstream(rig.policy) << share_policy_to_json(share_policy_from_models({"m"}));
  EXPECT_EQ(rig.send(rig.command(rig.member, "m", "device", kNow), m),
            refused("command is not newer than the last applied for this member"));
}

// Here the command is in order and the provider's own state causes the refusal, apart from the
// undecodable body at the end. Each rig has one thing taken away.
TEST(RemoteScope, WhatTheProviderRefusesOutright) {
  Rig no_global(false);
  EXPECT_EQ(no_global.send(no_global.command(no_global.member, "m", "global"), no_global.peer(no_global.member)),
            refused("remote publish to Global is disabled on this rig (allow_remote_publish=false)"));

  Rig fixed;
  // A fixed policy has no file behind it, so there is nowhere to write the new scope.
  fixed.ctx->policy = SharePolicySource::fixed(share_policy_default());
  EXPECT_EQ(fixed.send(fixed.command(fixed.member, "m", "device"), fixed.peer(fixed.member)),
            refused("provider share policy is not file-backed"));

  Rig none;
  none.ctx->swarms.reset();
  EXPECT_EQ(none.send(none.command(none.member, "m", "device"), none.peer(none.member)),
            refused("this provider is not a swarm owner (no rig control)"));
  // Sent to the rig with the fixed policy, yet the reply is about decoding: the body is parsed
  // before the policy source is looked at. In the literal, the brace ends the \x15 escape because
  // it is not a hex digit.
  const auto junk = handle_remote_scope(*fixed.ctx, base::to_bytes("\x15{\"x\":1}"), fixed.peer(fixed.member));
  EXPECT_EQ(std::string(junk.begin(), junk.end()).rfind(R"({"Refused":"undecodable command: decode remote-scope-set: )", 0), 0u);
}

// A policy edit that a command's refresh installs first is still announced:
// the loop's own refresh no longer sees a changed file.
TEST(RemoteScope, ChangeInstalledByACommandIsAnnouncedByTheLoop) {
  Rig setup;  // the file lists m and n
  fakes::LoopRig rig;
  // The engine offers both models, so m can be missing from the announcements only because of the
  // policy.
  rig.engine->set_models({fakes::model("m"), fakes::model("n")});
  rig.ctx->policy = setup.ctx->policy;
  rig.ctx->swarms = setup.ctx->swarms;
  // The command is stamped kNow; against the real clock it would fall outside the 300 s window.
  rig.ctx->clock = [] { return kNow; };
  std::this_thread::sleep_for(20ms);  // a modification time of its own
  std::ofstream(setup.policy) << share_policy_to_json(share_policy_from_models({"n"}));
  // The command reads the new file, then is refused: nothing written.
  base::Bytes p{0x15};
  // Model x is in neither the old nor the new policy, so the command gets as far as the refreshed
  // model list and is refused there without a save.
  const auto json = protocol::remote_scope_set_to_json(setup.command(setup.member, "x", "device"));
  p.insert(p.end(), json.begin(), json.end());
  const auto ack = handle_remote_scope(*rig.ctx, p, setup.peer(setup.member));
  EXPECT_EQ(std::string(ack.begin(), ack.end()), refused("model 'x' is not shared by this rig"));
  // Started after the command, so that the loop's first refresh finds the edited file already
  // installed.
  rig.start(2, 3600);
  ASSERT_TRUE(rig.node.wait_announces(1, 3s));
  EXPECT_EQ(rig.node.announces()[0].model_id, "n");
  EXPECT_TRUE(rig.said("share policy changed — re-announcing"));
}

// The same refusals reach a remote peer through the loop.
TEST(RemoteScope, ThroughTheProviderLoop) {
  Rig setup;
  fakes::LoopRig rig;
  rig.ctx->policy = setup.ctx->policy;
  rig.ctx->swarms = setup.ctx->swarms;
  rig.start();
  const std::uint64_t now = now_unix_ms();  // the loop's context reads the real clock
  // Issue and expiry times are passed explicitly because the defaults hang on kNow, which the real
  // clock has left far behind.
  const auto cmd = setup.command(rig.consumer_id, "m", "private", now, 2, protocol::CAP_CONTROL, now + 60'000);
  base::Bytes p{0x15};
  const auto json = protocol::remote_scope_set_to_json(cmd);
  p.insert(p.end(), json.begin(), json.end());
  // The same bytes are sent twice. The refusal for the wrong peer must not use up the command's
  // time, or the member's own delivery below would be refused as not newer.
  const auto wrong = rig.node.exchange(rig.other(), p);
  EXPECT_EQ(std::string(wrong.begin(), wrong.end()),
            refused("credential authorises " + rig.consumer() + " but the request came from " + rig.other()));
  const auto ok = rig.node.exchange(rig.consumer(), p);
  EXPECT_EQ(std::string(ok.begin(), ok.end()), applied("m", "private"));
}

}  // namespace
}  // namespace agent::provider
