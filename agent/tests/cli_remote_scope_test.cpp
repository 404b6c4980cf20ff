// `swarm remote-scope`: the signed command a control device sends, the
// checks made before any node starts, and the exchange with a rig (a stand-in
// node that checks the command as a provider would and answers it).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "agent/src/serve/formats.hpp"
#include "agent/src/swarms/membership.hpp"
#include "agent/src/swarms/remote_scope.hpp"
#include "agent/src/swarms/store.hpp"
#include "agent/tests/fakes/files.hpp"
#include "network/testing/fake_node.hpp"
#include "protocol/src/credential.hpp"

namespace fs = std::filesystem;
namespace sw = agent::swarms;
using namespace std::chrono_literals;

namespace VELTHORNE_UNITY_ID {

// Fixed time in milliseconds passed to enrollment, command and rig check alike, so expiry and the
// timestamp window come out the same on each run.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// An owner swarm and a control device enrolled in it; `grant` picks the
// credential the device holds.
struct Enrolled {
  fakes::TempDir dir{"remote-scope"};
  fs::path owner_dir = dir.path / "owner";
  fs::path member_dir = dir.path / "member";
  fs::path identity_path = dir.path / "id.key";
  network::IdentityPtr id;
  std::string swarm;

  explicit Enrolled(std::uint32_t grant = protocol::CAP_CONTROL) {
    // Identities are cached for the whole process; starting from an empty cache keeps a key loaded
    // by an earlier fixture out of this one.
    network::identity_cache_clear();
    id = *network::load_or_create_identity(identity_path);
    auto view = sw::swarm_create(owner_dir, "team", kNow);
    // Cuts the key out of the JSON text without parsing it: the searched literal is 20 characters
    // long and the key after it 64 hex digits. This relies on the view being compact, with no
    // space after the colon.
    swarm = view->substr(view->find("\"swarm_public_key\":\"") + 20, 64);
    auto request = sw::swarm_request(*id, "laptop", swarm, kNow);
    // The credential lasts 3600 s from kNow, well past the kNow + 5000 ms at which the rig checks
    // it. The grant also decides which slot swarm_accept fills in the member's record.
    auto issued = sw::approve_enrollment(owner_dir, swarm, *request, "laptop", 3600, grant, kNow);
    EXPECT_TRUE(issued) << issued.error().message;
    auto accepted = sw::swarm_accept(member_dir, *id, issued->second, "", kNow);
    EXPECT_TRUE(accepted) << accepted.error().message;
  }

  // The swarm, provider, model and scope carry stray blanks, and the scope a capital letter, so a
  // run that succeeds also shows that they are normalised: " Private " must come out as "private".
  sw::RemoteScopeArgs args(std::string provider = "12D3KooWRig") const {
    sw::RemoteScopeArgs a;
    a.swarms_dir = member_dir;
    a.identity_path = identity_path;
    a.swarm = "  " + swarm + " ";
    a.provider = " " + provider;
    a.model = " llama/8b/int4/abc ";
    a.scope = " Private ";
    a.timeout_secs = 5;
    a.now_ms = kNow;
    a.settle = 0ms;
    return a;
  }
};

// Checks an inbound 0x15 request the way a rig does and answers it.
std::string rig_answer(const network::cmd::ProxyForward& f, std::uint64_t now, const std::string& owner_swarm) {
  // The emptiness test has to come first, since the kind byte is read from index 0. This answer is
  // plain text and not an ack, unlike the refusals below.
  if (f.payload.empty() || f.payload[0] != sw::kRemoteScopeSetKind) return "not a remote-scope request";
  // The kind byte is not part of the JSON, so decoding starts at the second byte.
  auto c = protocol::remote_scope_set_from_json(base::BytesView(f.payload).subspan(1));
  if (!c) return protocol::remote_scope_ack_to_json(protocol::RemoteScopeRefused{c.error()});
  if (!protocol::remote_scope_timestamp_ok(c->issued_at_ms, now)) {
    return protocol::remote_scope_ack_to_json(protocol::RemoteScopeRefused{"command timestamp is outside the accepted window"});
  }
  // The credential names its own swarm and the verification below is not told which one to expect,
  // so a valid credential of another swarm has to be turned away by this comparison.
  if (c->credential.swarm_public_key != owner_swarm) return protocol::remote_scope_ack_to_json(protocol::RemoteScopeRefused{"other swarm"});
  if (auto v = protocol::verify_membership_credential(c->credential, now, {}); !v) {
    return protocol::remote_scope_ack_to_json(protocol::RemoteScopeRefused{v.error().to_string()});
  }
  // The credential says nothing about the command it travels with. This signature is what ties the
  // model id, scope and issue time to the holder of the control key.
  if (auto s = protocol::check_remote_scope_signature(*c); !s) {
    return protocol::remote_scope_ack_to_json(protocol::RemoteScopeRefused{"bad command signature: " + s.error()});
  }
  // The ack repeats the values decoded from the payload, so a mistake in encoding would show up in
  // the text the test compares.
  return protocol::remote_scope_ack_to_json(protocol::RemoteScopeApplied{c->model_id, c->scope});
}

TEST(RemoteScope, CommandIsSignedByTheControlKeyOverTheCredentialsSwarm) {
  Enrolled e;
  auto cred = sw::load_control_credential(e.member_dir, e.swarm);
  ASSERT_TRUE(cred) << cred.error().message;
  // Issue time 42 lies long before the credential was issued at kNow, and the command is still
  // built: judging the timestamp is left to the receiving side. The blank and slash in the model
  // id must survive unescaped.
  auto c = sw::remote_scope_command("a b/c", "device", 42, *cred, *e.id);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->schema_version, 1u);
  EXPECT_EQ(c->model_id, "a b/c");
  EXPECT_EQ(c->issued_at_ms, 42u);
  EXPECT_EQ(c->credential, *cred);
  // A 64-byte signature in base64 is 21 full groups of three bytes plus one byte left over, so 22
  // groups of four characters: 88, the last group ending in "==".
  EXPECT_EQ(c->command_sig.size(), 88u);
  EXPECT_EQ(c->command_sig.substr(86), "==");
  EXPECT_TRUE(protocol::check_remote_scope_signature(*c));
  // Signer and checker must build this text byte for byte alike, so field order, separators and
  // the absence of a final newline are part of the format. Of the credential, just the swarm key
  // enters the text.
  EXPECT_EQ(protocol::remote_scope_signing_text(*c),
            "velthorne-remote-scope-set-v1\nschema_version=1\nswarm_public_key=" + e.swarm +
                "\nmodel_id=a b/c\nscope=device\nissued_at_ms=42");
  // Deterministic for fixed inputs; any other field breaks the signature.
  EXPECT_EQ(sw::remote_scope_command("a b/c", "device", 42, *cred, *e.id)->command_sig, c->command_sig);
  // The copy keeps the signature made for scope=device, so changing the scope alone must make the
  // check fail.
  auto other = *c;
  other.scope = "global";
  EXPECT_FALSE(protocol::check_remote_scope_signature(other));
  // The payload is the kind byte and the compact JSON.
  const auto payload = sw::remote_scope_payload(*c);
  ASSERT_FALSE(payload.empty());
  EXPECT_EQ(payload[0], 0x15);
  EXPECT_EQ(*protocol::remote_scope_set_from_json(base::BytesView(payload).subspan(1)), *c);
}

TEST(RemoteScope, ExchangeWithARig) {
  Enrolled e;
  std::mutex mu;
  std::string seen_peer;
  network::testing::FakeNode rig([&](network::SwarmCommand cmd) {
    // The node may be sent other kinds of command; those are ignored here and get no answer.
    if (auto* f = std::get_if<network::cmd::ProxyForward>(&cmd)) {
      std::lock_guard lock(mu);
      // Written before the reply is sent, so the value is in place by the time run_remote_scope
      // returns with that reply.
      seen_peer = f->peer_id;
      // The rig's clock runs 5 s ahead of the device's, a difference the timestamp window has to
      // accept.
      const std::string answer = rig_answer(*f, kNow + 5000, e.swarm);
      f->reply.send(base::Bytes(answer.begin(), answer.end()));
    }
  });
  int starts = 0;
  std::ostringstream err;
  // The node is started through a callback, which lets the test count starts and hand in the fake.
  // The return type is spelled out because the lambda returns a bare handle that must convert to a
  // Result.
  auto out = sw::run_remote_scope(e.args(), [&]() -> base::Result<network::NodeHandle, base::Error> {
    ++starts;
    return rig.handle();
  }, err);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "applied: llama/8b/int4/abc -> private");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(seen_peer, "12D3KooWRig");  // trimmed
  // Progress goes to the stream while the outcome is the return value, so the two can be checked
  // apart. The line already shows the trimmed provider and the lower-case scope.
  EXPECT_EQ(err.str(), "velthorne-agent: node up — libp2p=" + rig.handle().libp2p_peer_id +
                           "; dialing rig 12D3KooWRig to set llama/8b/int4/abc -> private\n");
}

TEST(RemoteScope, RigAnswers) {
  Enrolled e;
  // The replies cover a well-formed refusal, text that is not JSON, and valid JSON that is still
  // no ack because the variant has no content. The last case sends nothing at all.
  struct Case {
    const char* name;
    std::string reply;  // empty: hold the request until the time-out
    // A trailing '*' asks for a match of the text before it, as the decoder's own wording follows
    // there.
    std::string error;
  } cases[] = {
      {"refused", R"({"Refused":"model not served here"})", "rig refused: model not served here"},
      {"garbage", "nope", "unexpected reply from rig: decode ack: *"},
      {"bare variant", R"("Applied")", "unexpected reply from rig: decode ack: *"},
      {"no answer", "", "proxy_forward timed out after 1s"},
  };
  for (const auto& c : cases) {
    // Keeps unanswered replies alive, because destroying one could end the wait before the
    // time-out does. It is declared ahead of the rig, whose handler fills it, and so is destroyed
    // after the rig.
    std::vector<network::Reply<network::BytesResult>> held;
    std::mutex mu;
    network::testing::FakeNode rig([&](network::SwarmCommand cmd) {
      if (auto* f = std::get_if<network::cmd::ProxyForward>(&cmd)) {
        std::lock_guard lock(mu);
        if (c.reply.empty()) {
          held.push_back(std::move(f->reply));
        } else {
          f->reply.send(base::Bytes(c.reply.begin(), c.reply.end()));
        }
      }
    });
    auto args = e.args();
    // Keeps the silent case short, and is the figure quoted in its expected message, "timed out
    // after 1s".
    args.timeout_secs = 1;
    std::ostringstream err;
    auto out = sw::run_remote_scope(args, [&]() -> base::Result<network::NodeHandle, base::Error> { return rig.handle(); }, err);
    ASSERT_FALSE(out) << c.name;
    if (c.error.back() == '*') {
      // rfind with start position 0 can match nowhere but at the front, so a result of 0 means
      // "starts with".
      EXPECT_EQ(out.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << out.error().message;
    } else {
      EXPECT_EQ(out.error().message, c.error) << c.name;
    }
    rig.stop();
  }
}

// A rig with no room for the command turns it away unread, in the ack's
// own form (or, from an earlier rig, as a buffered body): the same command
// is sent again after a pause, a bounded number of times.
TEST(RemoteScope, AnOverloadedRigIsAskedAgain) {
  Enrolled e;
  const std::string own_form = R"({"Refused":"provider overloaded, retry"})";
  const base::Bytes legacy = agent::serve::error_body(agent::serve::kProviderOverloaded);
  for (const bool recovers : {true, false}) {
    SCOPED_TRACE(recovers ? "recovers" : "stays overloaded");
    std::mutex mu;
    int forwards = 0;
    network::testing::FakeNode rig([&](network::SwarmCommand cmd) {
      if (auto* f = std::get_if<network::cmd::ProxyForward>(&cmd)) {
        std::lock_guard lock(mu);
        ++forwards;
        // If the rig recovers, try 1 gets the ack form, try 2 the legacy body and try 3 the real
        // answer. If it does not, the two forms keep alternating, so both must be taken as
        // overload for the count to reach kRemoteScopeTries.
        if (recovers && forwards == 3) {
          const std::string answer = rig_answer(*f, kNow + 5000, e.swarm);
          f->reply.send(base::Bytes(answer.begin(), answer.end()));
        } else if (forwards % 2 == 0) {
          f->reply.send(legacy);
        } else {
          f->reply.send(base::Bytes(own_form.begin(), own_form.end()));
        }
      }
    });
    auto args = e.args();
    args.retry_pause = 1ms;
    std::ostringstream err;
    auto out = sw::run_remote_scope(args, [&]() -> base::Result<network::NodeHandle, base::Error> { return rig.handle(); }, err);
    // Stopped before forwards is read without the lock, so that the handler is out of the way.
    rig.stop();
    if (recovers) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(*out, "applied: llama/8b/int4/abc -> private");
      // Exactly three: the retries end with the first answer that is not an overload.
      EXPECT_EQ(forwards, 3);
    } else {
      ASSERT_FALSE(out);
      // Once the tries are used up, the overload is reported like any other refusal by the rig.
      EXPECT_EQ(out.error().message, "rig refused: provider overloaded, retry");
      EXPECT_EQ(forwards, sw::kRemoteScopeTries);
    }
  }
}

TEST(RemoteScope, LocalRefusalsNeverStartTheNode) {
  Enrolled control;
  // A second swarm with its own directories. Its credential sits in the serve slot, so the lookup
  // for a control credential finds the swarm but nothing to sign with.
  Enrolled serve_only(protocol::CAP_SERVE);
  struct Case {
    const char* name;
    sw::RemoteScopeArgs args;
    std::string error;
  };
  auto bad_scope = control.args();
  // The expected message quotes 'everyone', which shows that the value is trimmed and lower-cased
  // before it is judged.
  bad_scope.scope = " Everyone ";
  auto unknown = control.args();
  // 64 hex digits form a valid key, so this case gets past the format check and fails at the
  // lookup; "xyz" below fails at the format itself.
  unknown.swarm = std::string(64, 'a');
  auto bad_key = control.args();
  bad_key.swarm = "xyz";
  auto bad_identity = control.args();
  bad_identity.identity_path = control.identity_path / "id.key";  // under a file
  // With the cache emptied, the broken identity path has to be read from disk and cannot be met by
  // a key loaded earlier.
  network::identity_cache_clear();
  // Each entry spoils one thing in otherwise good arguments, so the error can be traced to a
  // single check.
  Case cases[] = {
      {"scope", bad_scope, "invalid --scope 'everyone' (expected global|private|device)"},
      {"serve-only credential", serve_only.args(),
       "no control credential stored for swarm " + serve_only.swarm +
           " (enroll a control device: the owner runs `swarm approve --grant control`)"},
      {"unknown swarm", unknown, "no swarm " + std::string(64, 'a') + " on this node"},
      {"bad swarm key", bad_key, "invalid swarm public key: xyz"},
      {"identity", bad_identity, "load identity: *"},
  };
  for (const auto& c : cases) {
    bool started = false;
    std::ostringstream err;
    auto out = sw::run_remote_scope(c.args, [&]() -> base::Result<network::NodeHandle, base::Error> {
      started = true;
      // Were the starter called after all, this text would also turn up in place of the expected
      // error.
      return base::err_text("must not start");
    }, err);
    ASSERT_FALSE(out) << c.name;
    if (c.error.back() == '*') {
      EXPECT_EQ(out.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << out.error().message;
    } else {
      EXPECT_EQ(out.error().message, c.error) << c.name;
    }
    EXPECT_FALSE(started) << c.name;
    EXPECT_EQ(err.str(), "") << c.name;  // no "node up" line
  }
  // A node that fails to start passes its error through.
  std::ostringstream err;
  // These arguments pass the local checks, so the starter does run here; its error must come back
  // without a prefix.
  auto out = sw::run_remote_scope(control.args(), [] { return base::Result<network::NodeHandle, base::Error>(base::err_text("startup failed: boom")); }, err);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "startup failed: boom");
}

TEST(RemoteScope, ScopeNames) {
  // Case and surrounding white space, tabs included, do not matter, but the whole word must match:
  // "devices" is refused although it begins with a valid name. Empty text is refused too and does
  // not stand for a default.
  for (const char* ok : {"global", "PRIVATE", " device\t"}) EXPECT_TRUE(sw::parse_scope(ok)) << ok;
  for (const char* bad : {"", "public", "devices"}) EXPECT_FALSE(sw::parse_scope(bad)) << bad;
}

}  // namespace
