// `velthorne-agent provide` as a process, with a fake engine on 127.0.0.1
// and a probe peer (a whole node of our own) sending raw payloads on the
// inference channel. Each test runs inside a network namespace it makes
// with only loopback (a node multicasts at start); without root the tests
// skip.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "agent/src/main/role_links.hpp"
#include "agent/src/provider/clock.hpp"
#include "agent/src/provider/share_policy.hpp"
#include "agent/src/serve/formats.hpp"
#include "agent/tests/fakes/fake_http.hpp"
#include "agent/tests/fakes/files.hpp"
#include "agent/tests/fakes/process.hpp"
#include "agent/tests/fakes/provider_node.hpp"
#include "agent/tests/fakes/receipts.hpp"
#include "agent/tests/fakes/swarm.hpp"
#include "network/src/handle/handle.hpp"
#include "network/tests/netns.hpp"
#include "protocol/src/remote_scope.hpp"
#include "protocol/tests/store_test_util.hpp"

#ifndef VELTHORNE_AGENT_BIN
#error "VELTHORNE_AGENT_BIN must name the program under test"
#endif

namespace VELTHORNE_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::serve::ServeChunk;

// Enters a fresh loopback-only namespace for the rest of the test.
class InNamespace : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running. The order matters: the
  // interface must be up before the route is added, and multicast needs both the flag and the
  // route, since a loopback interface has neither by default.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ns_ = std::make_unique<network::test::Netns>("prov");
    ASSERT_TRUE(ns_->ok);
    ASSERT_TRUE(ns_->run("link set lo up"));
    ASSERT_TRUE(ns_->run("link set lo multicast on"));
    ASSERT_TRUE(ns_->run("route add 224.0.0.0/4 dev lo"));
    ASSERT_TRUE(ns_->enter());  // threads and children started from here on live in it
  }
  // Owned by the fixture, so it outlives the agents and servers that are locals of the test body.
  // It stays null when the test is skipped.
  std::unique_ptr<network::test::Netns> ns_;
};

// A free TCP port of the namespace (nothing else binds in it).
int free_port() {
  fakes::Server s;
  // The number must be read before the server stops and releases the port.
  const int p = s.port();
  s.stop();
  return p;
}

// An Ollama that lists "m" and streams "Hel", "lo" with 2 tokens; it answers
// only while `up()` says so.
struct FakeOllama {
  fakes::Server server;
  // Asked again on each request, so a test can put in its own condition after construction.
  std::function<bool()> up = [] { return true; };
  FakeOllama() {
    // The handler captures this, so the object must stay where it was built. While up() is false
    // it returns without responding, which is how the engine plays dead although its port is open.
    server.route("GET", "/api/tags", [this](const fakes::Request&, fakes::Conn& c) {
      if (up()) c.respond(200, "application/json", R"({"models":[{"name":"m"}]})");
    });
    server.route("POST", "/api/show", [](const fakes::Request&, fakes::Conn& c) { c.respond(200, "application/json", "{}"); });
    // Three lines for two pieces of text: the last has empty content and brings the token count,
    // which later limits what a receipt may claim.
    server.route("POST", "/api/chat", [](const fakes::Request&, fakes::Conn& c) {
      fakes::stream_lines(c, {R"({"message":{"content":"Hel"}})", R"({"message":{"content":"lo"}})",
                              R"({"message":{"content":""},"done":true,"eval_count":2})"},
                          "application/x-ndjson");
    });
  }
  std::string url() const { return server.url(); }
};

struct Agent {
  // Declared before proc, so it is destroyed after it: the directory outlasts the child process
  // object that uses it.
  fakes::TempDir home{"provide-proc"};
  std::unique_ptr<fakes::ChildProcess> proc;
  // Chosen before the start, so a probe can be told where to dial. The object has to be built
  // inside the test body, when the namespace has already been entered.
  int port = free_port();

  void start(std::vector<std::string> provide_args, std::map<std::string, std::string> env = {}) {
    // The identity and listen options belong to the program and stand before the word "provide";
    // the caller's arguments follow it.
    std::vector<std::string> args{"--identity", (home.path / "id.key").string(), "--listen",
                                  "/ip4/127.0.0.1/tcp/" + std::to_string(port), "provide"};
    args.insert(args.end(), provide_args.begin(), provide_args.end());
    // emplace does not overwrite, so a HOME given by the caller wins over the temporary one.
    env.emplace("HOME", home.path.string());
    proc = std::make_unique<fakes::ChildProcess>(VELTHORNE_AGENT_BIN, args, env);
  }
  // Waits for the start line and takes the first id from it. It returns an empty string on a
  // timeout, so callers must check before they dial.
  std::string peer_id() {
    auto m = proc->wait_line(std::regex("velthorne-agent: node up — libp2p=(\\w+) velthorne=\\w+"), 20s);
    return m ? (*m)[1].str() : "";
  }
  bool serving() { return proc->saw("velthorne-agent: serving inbound requests, re-announcing every 120s (Ctrl-C to stop)", 30s); }
  // Goes through all lines and keeps the last that starts with the program's prefix, so other log
  // output does not hide the reason for an exit. Tests call it after wait_exit or as a failure
  // message.
  std::string last_operator_line() {
    std::string last;
    for (const auto& l : proc->lines()) {
      if (l.rfind("velthorne-agent: ", 0) == 0) last = l;
    }
    return last;
  }
};

// A whole node of our own that talks to the provider as a consumer would.
struct Probe {
  fakes::TempDir dir{"probe"};
  network::NodeHandle node;
  network::IdentityPtr identity;
  // An ASSERT cannot be used in a constructor, so a failed start only leaves this false, and the
  // test must check it before using the node.
  bool ok = false;

  Probe() {
    network::NodeConfig cfg;
    cfg.identity_path = dir.path / "id.key";
    // Port 0 lets the system choose, so the probe cannot clash with the provider.
    cfg.listen = {"/ip4/127.0.0.1/tcp/0"};
    auto started = network::start_node(cfg, agent::cli::linked_node_options());
    if (!started) return;
    node = std::move(*started);
    identity = node.identity;
    ok = true;
  }
  std::string id() const { return node.libp2p_peer_id; }
  void dial(int port, const std::string& peer) {
    // Waits until the dial has been answered but ignores the outcome; if the connection is not
    // ready, the retries in send() cover it.
    auto [tx, rx] = network::oneshot<network::UnitResult>();
    node.commands.send(network::SwarmCommand{
        network::cmd::DialAddress{"/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + peer, std::move(tx)}});
    (void)rx.wait();
  }
  // One exchange; retried while the connection is still being set up. The
  // last error is kept in `error`.
  base::Bytes send(const std::string& peer, base::Bytes payload) {
    // The payload is passed as a copy each time, because a failed attempt must leave it intact for
    // the next. Fast failures give about 5 s of retries. An empty result means that no reply came,
    // and `error` then tells why.
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto r = network::node_proxy_forward_timeout(node.commands, peer, payload, 10s);
      if (r) return std::move(*r);
      error = r.error();
      if (error == network::kReplyDropped) break;  // the node lost the exchange: retrying will not mend it
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  std::string error;
};

// Returns the text only if the body decodes to a single error chunk. Everything else gives an
// empty string, so comparing with an expected message also rejects a normal answer or a mixed one.
std::string error_text(const base::Bytes& body) {
  auto chunks = agent::serve::decode_serve_response(body);
  if (!chunks || chunks->size() != 1 || !std::holds_alternative<agent::serve::ErrorChunk>(chunks->front())) return "";
  return std::get<agent::serve::ErrorChunk>(chunks->front()).text;
}

std::string text_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(InNamespace, ProbePeerPayloadsThroughARunningProvider) {
  FakeOllama engine;
  Agent a;
  fakes::TestSwarm swarm;
  fs::create_directories(a.home.path / "swarms");
  // The swarm's owner files and the policy must be on disk before the provider starts with those
  // paths.
  swarm.save_owner(a.home.path / "swarms");
  const fs::path policy = a.home.path / "share-policy.json";
  std::ofstream(policy) << agent::provider::share_policy_to_json(agent::provider::share_policy_default());
  const std::string db = (a.home.path / "ledger.db").string();
  a.start({"--engine-kind", "ollama", "--engine", engine.url(), "--db", db, "--swarms-dir", (a.home.path / "swarms").string(),
           "--share-policy-file", policy.string()});
  const std::string provider = a.peer_id();
  ASSERT_FALSE(provider.empty());
  ASSERT_TRUE(a.serving()) << a.last_operator_line();
  // The zero wait is deliberate: the announcement has to be in the output already when the serving
  // line appears.
  EXPECT_TRUE(a.proc->saw("velthorne-agent: announced 1 model(s) from " + engine.url(), 0ms));

  Probe probe;
  ASSERT_TRUE(probe.ok);
  probe.dial(a.port, provider);
  auto send = [&](base::Bytes p) { return probe.send(provider, std::move(p)); };

  // Kinds the provider does not know, and fixed-size kinds of the wrong size.
  const auto unknown = send({0x42, 1, 2});
  ASSERT_FALSE(unknown.empty()) << "no reply: " << probe.error;
  EXPECT_EQ(error_text(unknown), "unsupported method");
  // The first byte is the kind and the others are filler, so these are kinds 0x11 and 0x14 with 16
  // and 20 bytes in all. Each has its own one-byte refusal, unlike the error chunk for an unknown
  // kind.
  EXPECT_EQ(send(base::Bytes(16, 0x11)), base::Bytes{0x03});
  EXPECT_EQ(send(base::Bytes(20, 0x14)), base::Bytes{0xF2});

  // A stream for ourselves: the 6-byte acknowledgement, then polls to the end.
  auto req = fakes::serve_request(probe.id(), "m", 3);
  EXPECT_EQ(send(fakes::serve_payload(0x13, req)), (base::Bytes{0xF1, 0, 0, 0, 0, 0}));
  std::vector<ServeChunk> chunks;
  std::uint32_t index = 0;
  // Each poll asks from `index` and gets the chunks since then plus the index to ask for next.
  // Taking over next_index is what keeps chunks from being collected twice. The bound of 200
  // rounds, with 20 ms between them, ends the test if the stream never finishes.
  for (int i = 0; i < 200; ++i) {
    auto reply = agent::serve::decode_stream_frame(send(agent::serve::encode_stream_poll(req.nonce, index)));
    ASSERT_TRUE(reply.has_value());
    const auto& c = std::get<agent::serve::StreamChunks>(*reply);
    auto got = agent::serve::decode_serve_response(c.body);
    chunks.insert(chunks.end(), got->begin(), got->end());
    index = c.next_index;
    if (c.done) break;
    std::this_thread::sleep_for(20ms);
  }
  // "Hel", "lo" and the closing chunk; the engine's empty last message adds no text chunk.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(std::get<agent::serve::TextChunk>(chunks[0]).text, "Hel");
  EXPECT_EQ(std::get<agent::serve::DoneChunk>(chunks[2]).tokens, 2u);

  // Asking for the answer to go to another peer: refused and logged.
  auto foreign = fakes::serve_request(provider, "m", 4);
  // The request names the provider as receiver while the probe is the one sending. The refusal
  // arrives as a stream frame, so it is unpacked like a normal poll reply.
  const auto refused = agent::serve::decode_stream_frame(send(fakes::serve_payload(0x13, foreign)));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(error_text(std::get<agent::serve::StreamChunks>(*refused).body), "reply_to must equal the authenticated sender");
  EXPECT_TRUE(a.proc->wait_line(std::regex(".*serve_stream: reply_to does not match the authenticated sender.*"), 5s));

  // Receipts: each bad one refused, then the right one co-signed and ledgered.
  const auto own = fakes::key_of(*probe.identity);
  // The nonce and the 2 tokens are those of the stream just served, because the provider checks a
  // receipt against what it really delivered.
  fakes::ReceiptFields f{{}, "m", 2, req.nonce, agent::provider::now_unix_ms()};
  // The provider's key: its libp2p id embeds it (an identity multihash).
  const auto pid = p2p::PeerId::parse(provider);
  ASSERT_TRUE(pid.has_value());
  const auto pk = pid->public_key();
  ASSERT_TRUE(pk.has_value());
  std::copy(pk->bytes.begin(), pk->bytes.end(), f.provider_key.begin());
  // Copies the good receipt, applies one change and only then signs it, so a changed field is
  // still covered by a valid signature and the refusal comes from the rule under test. `corrupt`
  // is for the case where the signature itself must be wrong.
  auto with = [&](auto change, bool corrupt = false) {
    auto g = f;
    change(g);
    return fakes::receipt_payload(*probe.identity, g, corrupt);
  };
  // The age of 300,001 ms is just past five minutes, and 3 tokens is one more than was served.
  const std::vector<std::pair<base::Bytes, std::string>> bad{
      {with([](auto&) {}, true), "BadConsumerSig"},
      {with([&](auto& g) { g.provider_key = own; }), "receipt names a different provider"},
      {with([](auto& g) { g.timestamp_ms -= 300'001; }), "receipt timestamp outside freshness window"},
      {with([](auto& g) { g.tokens = 3; }), "receipt tokens exceed tokens actually served"},
  };
  // A refusal is the byte 0x01 followed by the reason. All of these carry the same nonce as the
  // good receipt sent next, so a refused receipt must not use the nonce up.
  for (const auto& [payload, text] : bad) EXPECT_EQ(text_of(send(payload)), "\x01" + text);
  const auto cosigned = send(with([](auto&) {}));
  // One 0x00 status byte and 64 bytes of signature.
  ASSERT_EQ(cosigned.size(), 65u);
  EXPECT_EQ(cosigned[0], 0x00);
  EXPECT_TRUE(a.proc->saw("velthorne-agent: ledgered receipt (2 tokens)", 5s));
  protocol::testing::RawDb raw(db);
  // Exactly one row: the four refused receipts left nothing in the ledger.
  ASSERT_EQ(raw.rows("SELECT key, value FROM receipts").size(), 1u);

  // Remote scope: the wrong sender, a schema-1 credential, an expired one.
  const network::IdentityPtr other = fakes::make_identity(a.home.path.string());
  // Taken once, so that the issue time and the credential windows below are all measured from the
  // same moment.
  const std::uint64_t now = agent::provider::now_unix_ms();
  // Fills in the whole command before signing it with the seed of `by`, then puts the kind byte
  // 0x15 in front of the JSON. Signer and credential holder can thus differ from the peer that
  // sends it, which the first check needs.
  auto command = [&](const network::NodeIdentity& by, protocol::MembershipCredential cred) {
    protocol::RemoteScopeSet c;
    c.model_id = "m";
    c.scope = "private";
    c.issued_at_ms = now;
    c.credential = std::move(cred);
    auto seed = by.seed_array();
    auto s = protocol::sign_remote_scope_set(std::move(c), seed);
    base::Bytes p{0x15};
    const auto json = protocol::remote_scope_set_to_json(*s);
    p.insert(p.end(), json.begin(), json.end());
    return p;
  };
  const auto& me = *probe.identity;
  // This command is consistent in itself: `other` signed it and holds the control credential. It
  // is refused only because it arrives over the probe's connection, so a command cannot be passed
  // on by another peer.
  EXPECT_EQ(text_of(send(command(*other, swarm.credential(*other, 2, protocol::CAP_CONTROL, now - 1000, now + 60'000)))),
            R"({"Refused":"credential authorises )" + other->peer_id.to_string() + " but the request came from " +
                probe.id() + "\"}");
  // Signer and sender agree here, but the credential grants serving (0x1) where control (0x2) is
  // needed.
  EXPECT_EQ(text_of(send(command(me, swarm.credential(me, 1, protocol::CAP_SERVE, now - 1000, now + 60'000)))),
            R"J({"Refused":"credential lacks the required capability (need 0x2, have 0x1)"})J");
  // The window ended a second before `now`. Only the start of the message is compared, since the
  // detail after the colon is not fixed here.
  EXPECT_EQ(text_of(send(command(me, swarm.credential(me, 2, protocol::CAP_CONTROL, now - 2000, now - 1000))))
                .rfind(R"({"Refused":"not authorised for this swarm: )", 0),
            0u);
  // The policy file replaced by rename is announced again within about a second.
  const fs::path tmp = a.home.path / "share-policy.json.tmp";
  // Written in full under another name in the same directory, so the rename swaps it in at one
  // stroke and a watcher cannot read half a file. The policy also differs from the default one
  // used at the start.
  std::ofstream(tmp) << agent::provider::share_policy_to_json(agent::provider::share_policy_from_models({"m"}));
  const auto t0 = std::chrono::steady_clock::now();
  fs::rename(tmp, policy);
  // The "(watcher)" part is optional: the change may be noticed in either way, as long as it is
  // within the time.
  EXPECT_TRUE(a.proc->wait_line(std::regex("velthorne-agent: share policy changed( \\(watcher\\))? — re-announcing"), 1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(InNamespace, AutoModeWithNothingListeningExitsWithTheTip) {
  // No engine is started, and the namespace has nothing else listening, so an engine running on
  // the host cannot be detected by mistake.
  Agent a;
  a.start({});
  ASSERT_EQ(a.proc->wait_exit(60s), std::optional<int>(1));
  EXPECT_EQ(a.last_operator_line(),
            "velthorne-agent: no local engine detected on the standard ports (ollama :11434, llama.cpp :8080, LM "
            "Studio :1234, vLLM :8000, Exo :52415). Start your engine's server, or pass --engine-kind/--engine to "
            "target one. Tip: pass --engine-autostart to have Velthorne start Ollama / LM Studio for you");
}

TEST_F(InNamespace, ASecondProviderOnTheSameDbExits) {
  FakeOllama engine;
  fakes::TempDir dir("provide-db");
  const std::string db = (dir.path / "ledger.db").string();
  const std::string locked = "velthorne-agent: open ledger " + db + ": store error: Database already open. Cannot acquire lock.";
  {
    // Whoever holds the ledger (here this test) keeps a provider off it.
    auto holder = protocol::open_ledger_store(db);
    ASSERT_TRUE(holder.has_value());
    Agent a;
    a.start({"--engine-kind", "ollama", "--engine", engine.url(), "--db", db});
    ASSERT_EQ(a.proc->wait_exit(30s), std::optional<int>(1));
    EXPECT_EQ(a.last_operator_line(), locked);
  }
  Agent first;
  first.start({"--engine-kind", "ollama", "--engine", engine.url(), "--db", db});
  // Waiting until it serves makes sure that the ledger is open before the second one tries.
  ASSERT_TRUE(first.serving()) << first.last_operator_line();
  // It has its own home, identity and port, so the ledger is the only thing the two share.
  Agent second;
  second.start({"--engine-kind", "ollama", "--engine", engine.url(), "--db", db});
  ASSERT_EQ(second.proc->wait_exit(30s), std::optional<int>(1));
  EXPECT_EQ(second.last_operator_line(), locked);
}

TEST_F(InNamespace, AutostartStartsTheEngineThroughItsLauncher) {
  FakeOllama engine;
  fakes::TempDir bin("provide-bin");
  const fs::path marker = bin.path / "started";
  // Set before the agent starts. The fake listens all along but stays silent until the launcher
  // has made the marker file.
  engine.up = [marker] { return fs::exists(marker); };
  // The script makes the marker only when its first argument is "serve", so the test also fixes
  // how the launcher is called. It uses shell built-ins, because PATH will hold nothing but this
  // directory.
  std::ofstream(bin.path / "ollama") << "#!/bin/sh\n[ \"$1\" = serve ] && : > '" << marker.string() << "'\n";
  ::chmod((bin.path / "ollama").c_str(), 0755);
  Agent a;
  // With PATH cut down to the temporary directory, the script is the only "ollama" to be found,
  // even on a machine that has a real one.
  a.start({"--engine-kind", "ollama", "--engine", engine.url(), "--engine-autostart"}, {{"PATH", bin.path.string()}});
  // The launch comes before the node is needed: these lines come either way.
  EXPECT_TRUE(a.proc->saw("velthorne-agent: Ollama not reachable at " + engine.url() + " — launching `" +
                              (bin.path / "ollama").string() + " serve`",
                          30s));
  EXPECT_TRUE(a.proc->saw("velthorne-agent: Ollama is up", 30s));
  EXPECT_TRUE(fs::exists(marker));
  // After the launch the provider must go on as usual and announce the engine's model, not merely
  // report that it came up.
  ASSERT_TRUE(a.serving()) << a.last_operator_line();
  EXPECT_TRUE(a.proc->saw("velthorne-agent: announced 1 model(s) from " + engine.url(), 0ms));
}

}  // namespace
