// The loop's record, gossip, registry and proxy layers on a fake swarm:
// what an announcement publishes, which records from other peers are
// believed (and which hostile inputs change nothing), how discoveries
// complete, and the proxy path with its caps and the shared queue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "network/src/event_loop/records.hpp"
#include "network/src/proxy/budget.hpp"
#include "network/tests/support/core_fixture.hpp"
#include "network/tests/support/signer.hpp"

namespace VELTHORNE_UNITY_ID {

namespace el = network::event_loop;
namespace act = el::act;
namespace in = el::in;
namespace cmd = network::cmd;
using network::SwarmCommand;
using network::test::ma;
using network::test::peer;

using network::test::Signer;
using namespace std::chrono_literals;

// Raw octets of the text with no terminator added, so a literal can stand for a key, a payload or
// a gossip body. text() below is the inverse and lets byte buffers be compared with readable
// strings.
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Base fixture. Each test drives the core with events and commands, then reads three things: the
// actions the fake swarm recorded (sw), the core's own state (st()) and the log lines (logs). The
// derived fixtures add helpers for one layer each.
class LayersTest : public network::test::CoreTest {
 protected:
  // Two nodes with their own keys, each built from a fixed seed byte. Nearly every authenticity
  // case sets one against the other, such as a record of b arriving under a's name.
  Signer a{0xA1}, b{0xB2};
  // Held by the test as well as by the core's inputs, so a test can pop requests from the
  // provider's side of the queue while the core pushes into it.
  std::shared_ptr<network::SharedProxyQueue> queue;

  void SetUp() override { make_with_queue({}); }
  // The queue has to be in the inputs before make() builds the core from them. Clearing the swarm
  // afterwards drops what construction recorded, so the counts in a test start at zero. Calling
  // this again inside a test replaces both the queue and the core, which is how the overflow test
  // gets its small limits.
  void make_with_queue(network::ProxyQueueLimits limits) {
    queue = std::make_shared<network::SharedProxyQueue>(limits);
    inputs.proxy_queue = queue;
    make();
    sw.clear();
  }
  // Spells out the cache key by hand: the node's libp2p id, the separator 0x1F, then the model id.
  // It has to match el::known_peer_key; one test below seeds through that function and looks the
  // entry up through this one. With the node in the key, two nodes serving one model are two
  // entries.
  std::string key(const std::string& libp2p, const std::string& model) { return libp2p + '\x1F' + model; }
  bool cached(const Signer& s, const std::string& model) { return st().known_peers.contains(key(s.libp2p(), model)); }
  // The author is the peer that signed the message, while peer(7) is the neighbour that passed it
  // on. The two differ in every call here, so a check made against the forwarder by mistake would
  // fail these tests.
  void gossip(std::optional<p2p::PeerId> author, std::string_view body) {
    event(in::GossipMessage{std::move(author), peer(7), bytes(body)});
  }
  std::string advert(const protocol::PeerRecord& r) { return el::provider_announce_body(r); }
};

// ---------------------------------------------------------------- announce

class AnnounceTest : public LayersTest {
 protected:
  // The identity and the swarm's own peer id are set to the same signer before the base SetUp
  // runs, because that call already builds the core. Set any later, they would miss the first
  // core.
  void SetUp() override {
    inputs.identity = a.id;
    sw.self = a.pid();
    LayersTest::SetUp();
  }
  // Sends the command and folds a missing reply into an ordinary error, "(no answer)". A caller
  // can then test one result, and a command left unanswered fails the test without an empty
  // optional being read.
  network::UnitResult announce(protocol::PeerRecord r) {
    auto rx = ask<network::UnitResult>([&](auto tx) { return SwarmCommand{cmd::Announce{std::move(r), std::move(tx)}}; });
    auto v = network::test::answer(rx);
    return v ? std::move(*v) : base::err(std::string("(no answer)"));
  }
};

TEST_F(AnnounceTest, SignsStoresProvidesCachesAndGossipsTheRecord) {
  auto r = a.unsigned_record("m", 1'700'000'000'000);
  // Wrong values on purpose in the three fields that say who signed and how. The checks on the
  // stored record show that the announcement overwrites them from the node's own key, so a caller
  // cannot announce under another name.
  r.libp2p_peer_id = "caller's value";
  r.public_key = "caller's key";
  r.sig_alg = 3;
  ASSERT_TRUE(announce(r));

  const auto puts = sw.of<act::KadPutRecord>();
  ASSERT_EQ(puts.size(), 1u);
  // The record key names the model and the node, so each node has a slot of its own. The provider
  // key checked further down names only the model, and that shared key is what a discovery looks
  // up.
  EXPECT_EQ(text(puts[0].key), "/velthorne/model/m/" + a.libp2p());
  EXPECT_EQ(puts[0].ttl, std::chrono::seconds(300));
  auto stored = protocol::peer_record_from_cbor(puts[0].value);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(protocol::verify_peer_record(*stored));
  EXPECT_EQ(stored->libp2p_peer_id, a.libp2p());
  EXPECT_EQ(stored->public_key, a.id->public_key_hex());
  EXPECT_EQ(stored->sig_alg, 1);
  // Padded base64 turns 64 bytes into 22 groups of four characters, which is 88, with the last
  // group padded.
  EXPECT_EQ(stored->signature.size(), 88u);
  EXPECT_EQ(stored->signature.back(), '=');
  EXPECT_EQ(stored->host, r.host);  // other fields as given
  EXPECT_EQ(stored->updated_unix_ms, now.unix_ms());  // the announcement's time, signed

  ASSERT_EQ(sw.count<act::KadStartProviding>(), 1u);
  EXPECT_EQ(text(sw.of<act::KadStartProviding>()[0].key), "/velthorne/model/m");
  ASSERT_TRUE(cached(a, "m"));
  // The cache holds exactly the record that went to the DHT, signature included. The gossip body
  // below is compared with the same object, so all three places must carry one signed version.
  EXPECT_EQ(st().known_peers.at(key(a.libp2p(), "m")), *stored);

  const auto pubs = sw.of<act::Publish>();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic, "velthorne/swarm/v1/events");
  EXPECT_EQ(text(pubs[0].data), R"({"type":"PROVIDER_ANNOUNCE","record":)" + protocol::peer_record_to_json(*stored) + "}");
  EXPECT_TRUE(logs.has("announced to kademlia (provider + record) model_id=m peer_id=" + r.peer_id));

  // A second model: a second record, provider entry and cache entry.
  ASSERT_TRUE(announce(a.unsigned_record("n", 1)));
  // The swarm was not cleared in between, so these counts are running totals: one from "m" and one
  // from "n".
  EXPECT_EQ(sw.count<act::KadPutRecord>(), 2u);
  EXPECT_EQ(sw.count<act::KadStartProviding>(), 2u);
  EXPECT_TRUE(cached(a, "n"));
}

// Each row breaks one step of the announcement. Signing and the local store are required: a
// failure there ends the announcement with an error. The provider entry and the gossip are best
// effort: a refusal is only logged, and the caller still gets success with the record cached.
TEST_F(AnnounceTest, FailuresOfEachStep) {
  struct Case {
    const char* name;
    bool identity;
    const char* refuse;  // the action kind the swarm refuses
    const char* want_error;  // empty: success
    const char* log;
  };
  const Case cases[] = {
      {"no key to sign with", false, "", "sign failed: ", "announce sign failed: sign failed: "},
      {"store refuses", true, "put", "kademlia put_record: MaxRecords", ""},
      {"provider entry refused", true, "provide", "", "start_providing failed: MaxProvidedKeys model_id=m"},
      {"gossip refused", true, "publish", "", "provider_pex: gossip publish skipped e=InsufficientPeers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null identity means there is no key to sign with. It is set again for each row, before
    // make(), so the row without a key does not leak into the next one.
    inputs.identity = c.identity ? a.id : nullptr;
    // A std::string copy, so the comparisons in the lambda compare text and not pointers. The
    // lambda captures it by value because the swarm keeps the function after this statement ends.
    const std::string refuse = c.refuse;
    sw.refuse = [refuse](const el::Action& x) -> std::optional<std::string> {
      if (refuse == "put" && std::holds_alternative<act::KadPutRecord>(x)) return "MaxRecords";
      if (refuse == "provide" && std::holds_alternative<act::KadStartProviding>(x)) return "MaxProvidedKeys";
      if (refuse == "publish" && std::holds_alternative<act::Publish>(x)) return "InsufficientPeers";
      return std::nullopt;
    };
    make();
    sw.clear();
    logs.clear();
    auto r = announce(a.unsigned_record("m", 1));
    if (std::string(c.want_error).empty()) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(cached(a, "m"));
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 is a prefix test: the row gives the start of the message, and
      // whatever follows it may vary.
      EXPECT_EQ(r.error().rfind(c.want_error, 0), 0u) << r.error();
      // Nothing of a failed announcement reaches the network or the cache.
      EXPECT_EQ(sw.count<act::Publish>(), 0u);
      EXPECT_EQ(sw.count<act::KadStartProviding>(), 0u);
      EXPECT_TRUE(st().known_peers.empty());
      // Only without a key is the put count zero. When the store refuses, the put was still
      // attempted, and the swarm records attempts whether or not they succeed.
      if (!c.identity) {
        EXPECT_EQ(sw.count<act::KadPutRecord>(), 0u);
      }
    }
    if (std::string(c.want_error).empty()) {
      EXPECT_EQ(sw.count<act::Publish>(), 1u);  // attempted, refused or not
    }
    if (*c.log) {
      EXPECT_TRUE(logs.has(c.log)) << c.log;
    }
  }
}

// An advert published to nobody is sent again when a peer joins the topic:
// own announced models only, withdrawn ones and other nodes' records not.
TEST_F(AnnounceTest, APeerJoiningTheTopicGetsTheAdvertsAgain) {
  event(in::GossipPeerSubscribed{peer(3)});
  EXPECT_EQ(sw.count<act::Publish>(), 0u);  // nothing announced yet

  ASSERT_TRUE(announce(a.unsigned_record("m", 1)));
  ASSERT_TRUE(announce(a.unsigned_record("n", 1)));
  // Three kinds of cached record are set up before the peer joins: "m", announced and still
  // offered; "n", announced and then withdrawn; and b's "m", which belongs to another node. Only
  // the first may be sent again.
  auto w = ask<network::UnitResult>([](auto tx) { return SwarmCommand{cmd::WithdrawModel{"n", std::move(tx)}}; });
  ASSERT_TRUE(network::test::answer(w).value());
  ASSERT_TRUE(core->accept_peer_record(b.record("m"), now));
  ASSERT_TRUE(cached(b, "m"));
  sw.clear();

  event(in::GossipPeerSubscribed{peer(3)});
  const auto pubs = sw.of<act::Publish>();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(text(pubs[0].data), advert(st().known_peers.at(key(a.libp2p(), "m"))));
}

TEST_F(AnnounceTest, WithdrawGossipsATombstoneInSecondsAndLeavesTheRest) {
  ASSERT_TRUE(announce(a.unsigned_record("m", 1)));
  sw.clear();
  // This model was never announced, yet the withdrawal is published all the same. The quote in its
  // name checks that the id is escaped in the JSON body and cannot break out of its string.
  auto rx = ask<network::UnitResult>([](auto tx) { return SwarmCommand{cmd::WithdrawModel{"m\"x", std::move(tx)}}; });
  ASSERT_TRUE(network::test::answer(rx).value());
  const auto pubs = sw.of<act::Publish>();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(text(pubs[0].data),
            R"({"type":"MODEL_WITHDRAWN","libp2p_peer_id":")" + a.libp2p() + R"(","model_id":"m\"x","timestamp":1700000000})");
  EXPECT_TRUE(cached(a, "m"));
  // The tombstone is the only action. A withdrawal issues no DHT action, and "m", a different
  // model, stays cached.
  EXPECT_EQ(sw.actions.size(), 1u);

  // Without mesh peers: still a success.
  sw.refuse = [](const el::Action& x) -> std::optional<std::string> {
    if (std::holds_alternative<act::Publish>(x)) return "InsufficientPeers";
    return std::nullopt;
  };
  auto rx2 = ask<network::UnitResult>([](auto tx) { return SwarmCommand{cmd::WithdrawModel{"m", std::move(tx)}}; });
  EXPECT_TRUE(network::test::answer(rx2).value());
  EXPECT_TRUE(logs.has("MODEL_WITHDRAWN publish skipped (no mesh peers) e=InsufficientPeers model_id=m"));
}

// Shutdown publishes one withdrawal for each announced model and the departure last. Both models
// were announced, so three bodies are expected: "m", "n", then PEER_DEPARTED. The caller is
// acknowledged and the loop has ended by the time the command returns.
TEST_F(AnnounceTest, ShutdownWithdrawsWhatItAnnouncedThenDepartsAndEnds) {
  ASSERT_TRUE(announce(a.unsigned_record("m", 1)));
  ASSERT_TRUE(announce(a.unsigned_record("n", 1)));
  sw.clear();
  auto rx = ask<network::Ack>([](auto tx) { return SwarmCommand{cmd::Shutdown{std::move(tx)}}; });
  EXPECT_TRUE(network::test::answer(rx).has_value());
  EXPECT_TRUE(core->ended());
  EXPECT_TRUE(core->drain_before_exit());

  std::vector<std::string> bodies;
  for (const auto& p : sw.of<act::Publish>()) bodies.push_back(text(p.data));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[0].find(R"("type":"MODEL_WITHDRAWN")"), std::string::npos);
  EXPECT_NE(bodies[0].find(R"("model_id":"m")"), std::string::npos);
  EXPECT_NE(bodies[1].find(R"("model_id":"n")"), std::string::npos);
  EXPECT_EQ(bodies[2], R"({"type":"PEER_DEPARTED","libp2p_peer_id":")" + a.libp2p() + R"(","timestamp":1700000000})");
  // The own records leave the local store, so nothing republishes them.
  const auto forgets = sw.of<act::KadForgetOwn>();
  // One forget per announced model. Each carries both keys, the node's own record key and the
  // shared provider key, so the value and the provider entry are dropped together.
  ASSERT_EQ(forgets.size(), 2u);
  EXPECT_EQ(text(forgets[0].record_key), "/velthorne/model/m/" + a.libp2p());
  EXPECT_EQ(text(forgets[0].provider_key), "/velthorne/model/m");
  EXPECT_TRUE(sw.store.empty());
}

// The provider hands its records over undated; the announcement dates them.
// A record learned from gossip then lives as long as its node keeps
// re-announcing, whether or not we are connected to it, and an older copy
// replayed later does not take the newer one's place.
TEST_F(AnnounceTest, AnnouncementsDateTheRecordAndReceiversAgeItByThatDate) {
  ASSERT_TRUE(announce(a.unsigned_record("m", 0)));
  // The raw body is kept because it is played back to another node at the end of this test. At
  // that point it is the older of two validly signed adverts.
  const auto first_pub = text(sw.of<act::Publish>().at(0).data);
  const auto first = st().known_peers.at(key(a.libp2p(), "m"));
  EXPECT_EQ(first.updated_unix_ms, now.unix_ms());
  EXPECT_TRUE(protocol::verify_peer_record(first));
  advance(120s);
  sw.clear();
  ASSERT_TRUE(announce(a.unsigned_record("m", 0)));
  const auto second_pub = text(sw.of<act::Publish>().at(0).data);
  EXPECT_EQ(st().known_peers.at(key(a.libp2p(), "m")).updated_unix_ms, now.unix_ms());
  auto put = protocol::peer_record_from_cbor(sw.of<act::KadPutRecord>().at(0).value);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->updated_unix_ms, now.unix_ms());

  // Our own announced models stay listed between announcements, however
  // far apart; a withdrawn one ages out.
  ASSERT_TRUE(announce(a.unsigned_record("n", 0)));
  // Ten steps of 60 s make 600 s, twice the 300 s after which a learned record is dropped at the
  // end of this test. Surviving that shows that a node's own announced models are exempt from
  // ageing.
  for (int i = 0; i < 10; ++i) {
    advance(60s);
    timer(el::Branch::kSweep);
  }
  EXPECT_TRUE(cached(a, "m"));
  EXPECT_TRUE(cached(a, "n"));
  auto w = ask<network::UnitResult>([](auto tx) { return SwarmCommand{cmd::WithdrawModel{"n", std::move(tx)}}; });
  ASSERT_TRUE(network::test::answer(w).value());
  // "n" is already 600 s old, and only its being announced kept it listed. Once withdrawn it loses
  // that exemption and goes at the very next sweep, while "m" of the same age stays.
  timer(el::Branch::kSweep);
  EXPECT_FALSE(cached(a, "n"));
  EXPECT_TRUE(cached(a, "m"));

  // Node B, not connected to A, hears A's adverts relayed by another peer.
  inputs.identity = b.id;
  // From here the same fixture plays node B. Identity, swarm id and clock are switched first, and
  // make() then builds a core with none of A's state.
  sw.self = b.pid();
  // The wall clock is set in nanoseconds to 120 s after the start of the test, the moment A signed
  // its second advert. That advert is therefore of age zero when B receives it.
  now = {p2p::test::t0(), 1'700'000'000'000'000'000ull + 120'000'000'000ull};  // A's second announcement
  make();
  event(in::GossipMessage{a.pid(), peer(7), bytes(second_pub)});
  ASSERT_TRUE(cached(a, "m"));
  for (int i = 0; i < 4; ++i) {  // 240 s without a connection to A
    advance(60s);
    timer(el::Branch::kSweep);
  }
  // 240 s after the second advert the record is still listed, although B has had no connection to
  // A. Its age counts from the signed date and not from any contact.
  EXPECT_TRUE(cached(a, "m"));
  // The first advert, replayed: B keeps the newer record.
  event(in::GossipMessage{a.pid(), peer(7), bytes(first_pub)});
  EXPECT_EQ(st().known_peers.at(key(a.libp2p(), "m")).updated_unix_ms, 1'700'000'120'000u);
  for (const auto& l : logs.lines())  // not news: at debug
    if (l.text.rfind("provider_pex: advert not cached", 0) == 0) {
      EXPECT_EQ(l.level, spdlog::level::debug) << l.text;
    }
  EXPECT_FALSE(core->accept_peer_record(first, now));        // nor from the DHT or a registry
  // 240 s plus these 60 s puts the record at 300 s, which is enough for the sweep to drop it. The
  // replay and the refused accept above have not renewed it.
  advance(60s);  // 300 s after A's last announcement
  timer(el::Branch::kSweep);
  EXPECT_FALSE(cached(a, "m"));
}

// ------------------------------------------------------ inbound DHT writes

TEST_F(LayersTest, InboundStoresAreCheckedBeforeTheyReachTheStore) {
  // The one valid record the rows are built around: a's record for "m". A row fails when the key,
  // the signature or the date does not fit it.
  const auto good = a.record("m");
  auto forged = good;
  forged.host = "10.6.6.6";  // signature no longer covers it
  struct Case {
    const char* name;
    std::string key;
    base::Bytes value;
    const char* log;  // empty: stored
    base::Bytes held = {};  // already in the store under the key
  };
  // Also validly signed by a, only with an earlier date. It serves both ways round: as the replay
  // that must not replace the good record, and as the held copy that the good record does replace.
  const auto older = protocol::peer_record_to_cbor(a.record("m", 1'600'000'000'000));
  const Case cases[] = {
      {"not CBOR", text(protocol::dht_record_key("m", a.libp2p())), bytes("\xff\x00junk"),
       "kad_put_rejected: undecodable inbound record source="},
      {"bad signature", text(protocol::dht_record_key("m", a.libp2p())), protocol::peer_record_to_cbor(forged),
       "kad_put_rejected: inbound record failed verification (poison?) source="},
      {"other model's key", text(protocol::dht_record_key("x", a.libp2p())), protocol::peer_record_to_cbor(good),
       "kad_put_rejected: record key not bound to its (model_id, libp2p_peer_id) source="},
      {"other peer's key", text(protocol::dht_record_key("m", b.libp2p())), protocol::peer_record_to_cbor(good),
       "kad_put_rejected: record key not bound to its (model_id, libp2p_peer_id) source="},
      {"bound and signed", text(protocol::dht_record_key("m", a.libp2p())), protocol::peer_record_to_cbor(good), ""},
      {"older copy over a newer one", text(protocol::dht_record_key("m", a.libp2p())), older,
       "kad_put_rejected: older than the stored record (replay?) source=", protocol::peer_record_to_cbor(good)},
      {"newer copy over an older one", text(protocol::dht_record_key("m", a.libp2p())),
       protocol::peer_record_to_cbor(good), "", older},
      {"dated beyond the clock window", text(protocol::dht_record_key("m", a.libp2p())),
       protocol::peer_record_to_cbor(a.record("m", now.unix_ms() + 200'000)),
       "kad_put_rejected: record dated 200000 ms ahead of our clock source="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sw.clear();
    sw.store.clear();
    // Puts a copy in the store under the same key before the write arrives, which is what the two
    // age rows need. Rows without a held value start from an empty store.
    if (!c.held.empty()) sw.store[bytes(c.key)] = c.held;
    logs.clear();
    event(in::KadInboundPut{peer(3), bytes(c.key), c.value});
    if (*c.log) {
      EXPECT_TRUE(logs.has(std::string(c.log) + peer(3).to_string()));
      // A refused write must leave the store as it was: empty, or holding the earlier copy byte
      // for byte.
      EXPECT_EQ(sw.store.size(), c.held.empty() ? 0u : 1u);
      if (!c.held.empty()) {
        EXPECT_EQ(sw.store.at(bytes(c.key)), c.held);
      }
    } else {
      // An accepted write is stored by an explicit action of the loop and with the bytes received,
      // not a re-encoded form.
      ASSERT_EQ(sw.count<act::KadStoreRecord>(), 1u);
      EXPECT_EQ(sw.store.at(bytes(c.key)), c.value);
    }
    // A stored record is not a cached provider.
    EXPECT_TRUE(st().known_peers.empty());
  }
  // The store's own refusal is reported, not retried.
  sw.refuse = [](const el::Action& x) -> std::optional<std::string> {
    if (std::holds_alternative<act::KadStoreRecord>(x)) return "MaxRecords";
    return std::nullopt;
  };
  event(in::KadInboundPut{peer(3), protocol::dht_record_key("m", a.libp2p()), protocol::peer_record_to_cbor(good)});
  EXPECT_TRUE(logs.has("kad_put: store rejected verified record (capacity?) source=" + peer(3).to_string() + " e=MaxRecords"));
}

TEST_F(LayersTest, InboundProviderEntriesOnlyFromTheProviderItself) {
  const auto k = protocol::dht_provider_key("m");
  // Peer 3 sends an entry that names peer 4 as the provider. Were it accepted, any peer could list
  // others as providers of a model. The same entry sent by peer 4 itself is stored just below.
  event(in::KadInboundProvider{peer(3), k, peer(4), {ma("/ip4/10.0.0.4/tcp/1")}});
  EXPECT_EQ(sw.count<act::KadStoreProvider>(), 0u);
  EXPECT_TRUE(logs.has("kad_add_provider_rejected: provider is not the sending peer source=" + peer(3).to_string() +
                       " provider=" + peer(4).to_string()));

  event(in::KadInboundProvider{peer(4), k, peer(4), {ma("/ip4/10.0.0.4/tcp/1")}});
  ASSERT_EQ(sw.count<act::KadStoreProvider>(), 1u);
  EXPECT_EQ(sw.of<act::KadStoreProvider>()[0].provider, peer(4));

  sw.refuse = [](const el::Action& x) -> std::optional<std::string> {
    if (std::holds_alternative<act::KadStoreProvider>(x)) return "MaxProvidersPerKey";
    return std::nullopt;
  };
  event(in::KadInboundProvider{peer(5), k, peer(5), {}});
  EXPECT_TRUE(logs.has("kad_add_provider: store rejected (capacity?) e=MaxProvidersPerKey"));
}

// -------------------------------------------------------------- discovery

class DiscoveryTest : public LayersTest {
 protected:
  // Starts a discovery and hands back the receiving end. The answer arrives only after the test
  // has fed in the swarm's reports, so the test reads it later through answer().
  network::OneShotReceiver<network::CandidatesResult> discover(const std::string& model) {
    return ask<network::CandidatesResult>([&](auto tx) { return SwarmCommand{cmd::DiscoverProviders{model, std::move(tx)}}; });
  }
  // The swarm numbers its requests from one counter, so the newest has the id next_id - 1. This
  // holds only while the provider query is the latest request, and it gives 0 if no query is
  // recorded. Read it before sw.clear(), which removes the recorded query.
  el::QueryId last_query() { return sw.of<act::KadGetProviders>().size() ? sw.next_id - 1 : 0; }
  // Expects a successful result, as value() is taken unchecked. The order is kept so that tests
  // can also check in which order the candidates were gathered.
  std::vector<std::string> peers_of(const network::CandidatesResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.value()) out.push_back(c.libp2p_peer_id);
    return out;
  }
};

TEST_F(DiscoveryTest, CacheLocalStoreAndFetchEachAnswerOneProvider) {
  Signer c{0xC3};
  st().known_peers[key(a.libp2p(), "m")] = a.record("m");
  st().known_peers[key(b.libp2p(), "other")] = b.record("other");  // another model does not count
  // b's record is put only in the local DHT store, a's only in the cache, and c's nowhere. The
  // three providers reported next therefore take three different routes.
  sw.store[protocol::dht_record_key("m", b.libp2p())] = protocol::peer_record_to_cbor(b.record("m"));

  auto rx = discover("m");
  const auto q = last_query();
  ASSERT_NE(q, 0u);
  sw.clear();
  event(in::KadProvidersFound{q, {a.pid(), b.pid(), c.pid()}});
  // a from the cache, b from the store, c fetched.
  const auto fetches = sw.of<act::KadGetRecord>();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(text(fetches[0].key), "/velthorne/model/m/" + c.libp2p());
  EXPECT_TRUE(cached(b, "m"));
  EXPECT_EQ(st().pending_discoveries.size(), 1u);  // waits for the fetch

  // The id belongs to the single fetch just started for c. No KadProvidersDone follows: once the
  // last fetch has ended and there are candidates, the discovery answers without waiting for the
  // query to finish.
  event(in::KadRecordFetched{sw.next_id - 1, fetches[0].key, protocol::peer_record_to_cbor(c.record("m"))});
  auto got = network::test::answer(rx);
  ASSERT_TRUE(got.has_value());
  // The answers that were at hand come first, a from the cache and b from the store, and the
  // fetched c comes last.
  EXPECT_EQ(peers_of(*got), (std::vector<std::string>{a.libp2p(), b.libp2p(), c.libp2p()}));
  EXPECT_TRUE(st().discover_cache.contains("m"));
  EXPECT_TRUE(cached(c, "m"));
}

TEST_F(DiscoveryTest, AFetchedRecordMustBeTheOneItsKeyNames) {
  // The value served under b's key is a record of a, validly signed; and
  // under c's key a record of c's for another model. Neither is an answer.
  Signer c{0xC3};
  auto rx = discover("m");
  const auto q = last_query();
  sw.clear();
  event(in::KadProvidersFound{q, {b.pid(), c.pid()}});
  const auto fetches = sw.of<act::KadGetRecord>();
  ASSERT_EQ(fetches.size(), 2u);
  // The fetches were started in the order the providers were reported, so b's has the second
  // newest id and c's the newest.
  const auto fb = sw.next_id - 2, fc = sw.next_id - 1;
  event(in::KadRecordFetched{fb, fetches[0].key, protocol::peer_record_to_cbor(a.record("m"))});
  event(in::KadRecordFetched{fc, fetches[1].key, protocol::peer_record_to_cbor(c.record("other"))});
  EXPECT_EQ(logs.count("dht_record_rejected: fetched record not bound to its key"), 2u);
  EXPECT_TRUE(st().known_peers.empty());
  // Both fetches ended; the query is not done yet.
  EXPECT_EQ(st().pending_discoveries.size(), 1u);
  // The two fetches ended without a usable record, so there was nothing to answer with, and more
  // providers could still have been reported. Only the end of the query settles it, with an empty
  // list that counts as success and not as an error.
  event(in::KadProvidersDone{q});
  auto got = network::test::answer(rx);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->value().empty());
  EXPECT_FALSE(st().discover_cache.contains("m"));  // an empty answer is not cached
}

TEST_F(DiscoveryTest, CompletionRules) {
  // Pre-seeded: the first batch that starts no fetch completes it.
  st().known_peers[key(a.libp2p(), "m")] = a.record("m");
  auto rx = discover("m");
  // The same provider is reported twice in one batch and must appear once in the answer. Its
  // record is already cached, so no fetch starts and the batch completes the discovery by itself.
  event(in::KadProvidersFound{last_query(), {a.pid(), a.pid()}});
  auto got = network::test::answer(rx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(peers_of(*got), std::vector<std::string>{a.libp2p()});

  // A fetch that finds nothing or a record failing verification still ends.
  auto rx2 = discover("q");
  const auto q2 = last_query();
  event(in::KadProvidersFound{q2, {b.pid()}});
  auto bad = b.record("q");
  // Changing a signed field after signing makes the signature invalid while the record still
  // decodes and still fits its key. The refusal therefore comes from verification.
  bad.port = 1;
  event(in::KadRecordFetched{sw.next_id - 1, protocol::dht_record_key("q", b.libp2p()), protocol::peer_record_to_cbor(bad)});
  EXPECT_TRUE(logs.has("record_rejected: verify failed e="));
  EXPECT_EQ(st().pending_discoveries.size(), 1u);
  event(in::KadProvidersDone{q2});
  ASSERT_TRUE(network::test::answer(rx2).has_value());

  // Reports for queries that are not ours change nothing.
  const auto before = st().known_peers;
  // The record itself is valid and bound to its key. Only the unknown query id keeps it out, so an
  // unrequested answer cannot fill the cache.
  event(in::KadRecordFetched{999999, protocol::dht_record_key("m", b.libp2p()), protocol::peer_record_to_cbor(b.record("m"))});
  event(in::KadProvidersFound{999998, {b.pid()}});
  EXPECT_EQ(st().known_peers, before);
}

// ------------------------------------------------------------ record rules

TEST(RelayAddressRule, OnlyCircuitsThroughTrustedRelaysToTheRecordsOwnPeer) {
  // Four roles: the relay we trust, one we do not, the node whose record carries the address, and
  // an unrelated node. An address passes when its circuit runs through the trusted relay and its
  // destination is either absent or the record's own node.
  const auto relay = peer(1), other = peer(2), self = peer(3), stranger = peer(4);
  const std::set<p2p::PeerId> trusted{relay};
  const std::string r = relay.to_string(), o = other.to_string(), s = self.to_string(), x = stranger.to_string();
  struct Case {
    std::string addr;
    bool accepted;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + r + "/p2p-circuit", true},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + s, true},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + x, false},  // someone else's destination
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + o + "/p2p-circuit", false},           // untrusted relay
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + r, false},                            // no circuit: a direct address
      {"/ip4/1.2.3.4/tcp/4001", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    // The rule returns the parsed address on success and nothing otherwise. An accepted address
    // must print exactly as it came in, so no part of it is rewritten on the way.
    auto got = el::relay_address_injectable(c.addr, self, trusted);
    EXPECT_EQ(got.has_value(), c.accepted) << c.addr;
    if (got) {
      EXPECT_EQ(got->to_string(), c.addr);
    }
  }
  // Trusted: the bootstrap peers and the built-in list's peers.
  auto t = el::trusted_relay_peers({network::BootstrapPeer{other, ma("/ip4/1.1.1.1/tcp/1")}},
                                   {"/ip4/2.2.2.2/tcp/4001/p2p/" + r, "garbage", "/ip4/3.3.3.3/tcp/1"});
  // The configured bootstrap peer counts by its peer id, and the built-in list counts through the
  // id at the end of each address. "garbage" does not parse and the last address names no peer, so
  // neither adds anything to the set.
  EXPECT_EQ(t, (std::set<p2p::PeerId>{relay, other}));
}

TEST_F(LayersTest, CacheEntriesAreBoundToTheSigningNode) {
  // b signs a record that names a's product id: refused, and a's entry stays.
  const auto mine = a.record("m");
  st().known_peers[el::known_peer_key(mine)] = mine;
  auto r = b.unsigned_record("m", 1);
  // The signature is b's own and valid, and the libp2p id is b's too. Only the product id belongs
  // to a. The refusal shows that this id is also checked against the signing node and not taken on
  // the record's word.
  r.peer_id = a.id->velthorne_peer_id;
  const auto impostor = b.sign(r);
  EXPECT_FALSE(core->accept_peer_record(impostor, now));
  EXPECT_EQ(st().known_peers.size(), 1u);
  EXPECT_EQ(st().known_peers.begin()->second, mine);
  // Two nodes serving one model are two entries.
  EXPECT_TRUE(core->accept_peer_record(b.record("m"), now));
  EXPECT_TRUE(cached(a, "m"));
  EXPECT_TRUE(cached(b, "m"));

  // A relay address through a built-in peer reaches the routing table; any other is refused.
  settings.builtin_bootstrap = {"/ip4/9.9.9.9/tcp/4001/p2p/" + peer(1).to_string()};
  // Rebuilds the core so that the new built-in list takes effect, and with it the set of trusted
  // relays. The clear keeps startup actions out of the address count below.
  make();
  sw.clear();
  auto via = b.unsigned_record("m", 1);
  via.relay_address = "/ip4/9.9.9.9/tcp/4001/p2p/" + peer(1).to_string() + "/p2p-circuit";
  EXPECT_TRUE(core->accept_peer_record(b.sign(via), now));
  ASSERT_EQ(sw.count<act::KadAddAddress>(), 1u);
  EXPECT_EQ(sw.of<act::KadAddAddress>()[0].peer, b.pid());
  // The same circuit through peer(2), which is on no trusted list. The record remains usable, so
  // it is accepted, but the count of added addresses must stay at one.
  via.relay_address = "/ip4/9.9.9.9/tcp/4001/p2p/" + peer(2).to_string() + "/p2p-circuit";
  EXPECT_TRUE(core->accept_peer_record(b.sign(via), now));  // cached, not routed
  EXPECT_EQ(sw.count<act::KadAddAddress>(), 1u);
  EXPECT_TRUE(logs.has("record: rejected non-injectable relay_address (D-S5) pid=" + b.libp2p()));
}

// ------------------------------------------------------------------ gossip

TEST_F(LayersTest, AdvertsAreBelievedOnlyFromTheirOwnNode) {
  const auto rec = b.record("m");
  auto forged = rec;
  forged.port = 1;
  struct Case {
    const char* name;
    std::optional<p2p::PeerId> author;
    std::string body;
    const char* log;
  };
  // Five ways an advert can fail, the last being the subtle one: the record and its signature are
  // b's and valid, but the gossip message was signed by a. The record's node and the message's
  // author must be the same.
  const Case cases[] = {
      {"no author", std::nullopt, advert(rec), "provider_pex: dropping advert with no signed author"},
      {"no record", b.pid(), R"({"type":"PROVIDER_ANNOUNCE"})", "provider_pex: advert missing record field"},
      {"malformed record", b.pid(), R"({"type":"PROVIDER_ANNOUNCE","record":[1]})", "provider_pex: malformed record in advert"},
      {"bad signature", b.pid(), advert(forged), "provider_pex: rejected advert (failed authenticity)"},
      {"relayed under another author", a.pid(), advert(rec),
       "provider_pex: rejected advert (failed authenticity) source_str="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    gossip(c.author, c.body);
    EXPECT_TRUE(logs.has(c.log)) << c.log;
    EXPECT_TRUE(st().known_peers.empty());
  }
  // Logs are cleared at the start of each row, so this reads what the last row left behind. The
  // row with the foreign author has to stay last in the table for this check to hold.
  EXPECT_NE(logs.first("provider_pex: rejected advert").find("e=pex author mismatch: record=" + b.libp2p() +
                                                                " gossip_source=" + a.libp2p()),
            std::string::npos);

  // The same record that failed under the wrong author is accepted under b's own, although peer(7)
  // forwarded it. Being relayed is fine as long as the signed author is the record's node.
  gossip(b.pid(), advert(rec));
  EXPECT_TRUE(cached(b, "m"));
  EXPECT_TRUE(logs.has("provider_pex: learned new provider via gossip model_id=m"));
  gossip(b.pid(), advert(b.record("m", 1'700'000'001'000)));
  EXPECT_TRUE(logs.has("provider_pex: refreshed cached provider"));
  EXPECT_EQ(st().known_peers.at(key(b.libp2p(), "m")).updated_unix_ms, 1'700'000'001'000u);
  EXPECT_TRUE(st().gossip_queue.empty());  // adverts are never queued
  // A record learned from gossip goes to the cache only. It is not written to the DHT store, and
  // no address is added to the routing table.
  EXPECT_EQ(sw.count<act::KadStoreRecord>() + sw.count<act::KadAddAddress>(), 0u);

  // Forgotten (its connection closed) and learned again: news once only.
  connect(b.pid(), 1, "/ip4/10.0.0.2/tcp/1");
  // Closing b's only connection drops its cached entries, which sets up the second learning.
  disconnect(b.pid(), 1, "/ip4/10.0.0.2/tcp/1");
  ASSERT_FALSE(cached(b, "m"));
  gossip(b.pid(), advert(b.record("m", 1'700'000'002'000)));
  EXPECT_TRUE(cached(b, "m"));
  std::vector<spdlog::level::level_enum> levels;
  for (const auto& l : logs.lines())
    if (l.text.rfind("provider_pex: learned new provider via gossip model_id=m", 0) == 0) levels.push_back(l.level);
  // The first time the model is learned from b is logged at info, the second time at debug, so a
  // peer that comes and goes does not flood the log.
  EXPECT_EQ(levels, (std::vector{spdlog::level::info, spdlog::level::debug}));
}

TEST_F(LayersTest, WithdrawalsAndDeparturesFromTheirNodeWithinTheWindow) {
  const std::uint64_t now_s = 1'700'000'000;
  // The timestamp is passed as raw JSON text, so a row can supply forms that a number could not
  // carry: a negative value, a fraction, or a quoted string.
  auto withdrawal = [&](const Signer& s, const std::string& ts) {
    return R"({"type":"MODEL_WITHDRAWN","libp2p_peer_id":")" + s.libp2p() + R"(","model_id":"m","timestamp":)" + ts + "}";
  };
  auto departure = [&](const Signer& s, std::uint64_t ts) { return el::peer_departed_body(s.libp2p(), ts); };
  // Two models for each of two nodes give four entries. A withdrawal by b removes one and leaves
  // 3, a departure of b removes both of its entries and leaves 2, and a refused message leaves 4.
  auto seed = [&] {
    st().known_peers.clear();
    for (const char* m : {"m", "n"}) {
      st().known_peers[key(b.libp2p(), m)] = b.record(m);
      st().known_peers[key(a.libp2p(), m)] = a.record(m);
    }
  };
  struct Case {
    const char* name;
    std::optional<p2p::PeerId> author;
    std::string body;
    std::size_t left;    // entries of the four left after it
    bool queued;
    const char* log;     // empty: nothing logged
  };
  // Seconds relative to now. The sum is done in signed arithmetic so that negative offsets work:
  // ts(-121) gives 1699999879.
  const auto ts = [&](std::int64_t d) { return std::to_string(static_cast<std::int64_t>(now_s) + d); };
  // The window is 120 s in both directions, with the limits included: an offset of 120 is accepted
  // and 121 is refused. Departures go on to the gossip queue whether or not they are believed;
  // withdrawals do not. A timestamp that is not a non-negative integer drops a withdrawal without
  // a log line, while a departure with no timestamp is treated as stale.
  const Case cases[] = {
      {"withdrawal", b.pid(), withdrawal(b, ts(0)), 3, false, "evicted model via MODEL_WITHDRAWN gossip"},
      {"withdrawal at exactly 120 s", b.pid(), withdrawal(b, ts(-120)), 3, false, "evicted model via MODEL_WITHDRAWN"},
      {"withdrawal 120 s ahead", b.pid(), withdrawal(b, ts(120)), 3, false, "evicted model via MODEL_WITHDRAWN"},
      {"withdrawal 121 s old", b.pid(), withdrawal(b, ts(-121)), 4, false, "ignored stale MODEL_WITHDRAWN (replay?)"},
      {"withdrawal 121 s ahead", b.pid(), withdrawal(b, ts(121)), 4, false, "ignored stale MODEL_WITHDRAWN (replay?)"},
      {"withdrawal by another", a.pid(), withdrawal(b, ts(0)), 4, false,
       "rejected MODEL_WITHDRAWN: author does not match subject"},
      {"withdrawal without author", std::nullopt, withdrawal(b, ts(0)), 4, false,
       "rejected MODEL_WITHDRAWN: author does not match subject message.source=None"},
      {"negative timestamp", b.pid(), withdrawal(b, "-5"), 4, false, ""},
      {"fractional timestamp", b.pid(), withdrawal(b, "1.5"), 4, false, ""},
      {"string timestamp", b.pid(), withdrawal(b, "\"1700000000\""), 4, false, ""},
      {"departure", b.pid(), departure(b, now_s), 2, true, "evicted departed peer via PEER_DEPARTED gossip"},
      {"departure by another", a.pid(), departure(b, now_s), 4, true,
       "rejected PEER_DEPARTED: author does not match subject"},
      // A recorded departure replayed later must not evict a node that is back.
      {"departure 121 s old", b.pid(), departure(b, now_s - 121), 4, true, "ignored stale PEER_DEPARTED (replay?)"},
      {"departure without timestamp", b.pid(), R"({"type":"PEER_DEPARTED","libp2p_peer_id":")" + b.libp2p() + "\"}", 4,
       true, "ignored stale PEER_DEPARTED (replay?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    logs.clear();
    sw.clear();
    // seed() resets only the cached records, so the queue has to be emptied here for the row's own
    // message to be counted.
    st().gossip_queue.clear();
    gossip(c.author, c.body);
    EXPECT_EQ(st().known_peers.size(), c.left);
    EXPECT_EQ(st().gossip_queue.size(), c.queued ? 1u : 0u);
    if (*c.log) {
      EXPECT_TRUE(logs.has(c.log)) << c.log;
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
    // The other node's entries are never touched.
    EXPECT_TRUE(cached(a, "m") && cached(a, "n"));
    // Only a believed departure, the one row that leaves 2, also removes the peer from the DHT
    // routing table. Withdrawing a model says nothing about whether the node is still there.
    EXPECT_EQ(sw.count<act::KadRemovePeer>(), c.left == 2 ? 1u : 0u);
  }
}

TEST_F(LayersTest, OtherMessagesAreQueuedUpTo256) {
  gossip(peer(1), "not json");
  gossip(peer(1), "[1,2]");
  gossip(peer(1), R"({"type":"SOMETHING_ELSE"})");
  gossip(peer(1), R"({"type":"provider_announce"})");  // case matters
  ASSERT_EQ(st().gossip_queue.size(), 4u);
  EXPECT_EQ(text(st().gossip_queue[0].data), "not json");
  EXPECT_EQ(st().gossip_queue[0].source, peer(7).to_string());  // the forwarder
  // With the four messages above this makes exactly 256, so the queue is full but nothing has been
  // dropped yet.
  for (int i = 0; i < 252; ++i) gossip(peer(1), "x" + std::to_string(i));
  EXPECT_EQ(st().gossip_queue.size(), 256u);
  EXPECT_FALSE(logs.has("gossipsub_queue_overflow"));
  // The 257th message pushes out the oldest, "not json", and "[1,2]" moves to the front. The
  // newest message is kept at the expense of the oldest.
  gossip(peer(1), "last");
  EXPECT_EQ(st().gossip_queue.size(), 256u);
  EXPECT_EQ(logs.count("gossipsub_queue_overflow: dropped oldest message"), 1u);
  EXPECT_EQ(text(st().gossip_queue.front().data), "[1,2]");
  EXPECT_EQ(text(st().gossip_queue.back().data), "last");
}

// ---------------------------------------------------------------- registry

TEST_F(LayersTest, RegistryInboundQueriesAreAnsweredEmpty) {
  // A matching record is in the cache on purpose. The empty reply thus shows that an ordinary node
  // does not serve its cache to others, not that it had nothing to give.
  st().known_peers[key(a.libp2p(), "m")] = a.record("m");
  event(in::RegistryInbound{peer(3), "m", 41});
  ASSERT_EQ(sw.count<act::SendRegistryReply>(), 1u);
  EXPECT_EQ(sw.of<act::SendRegistryReply>()[0], (act::SendRegistryReply{41, {}}));
}

// The relaying node is the bootstrap peer others ask: it answers from the
// records it holds and serves the DHT from the start, whatever reachability
// its peers report.
TEST_F(LayersTest, ARelayingNodeAnswersRegistryQueriesAndServesTheDhtFromTheStart) {
  // The flag is an input, so it has to be set before start(), which builds on it. The first mode
  // change to server is expected among the startup actions.
  inputs.peer_relay = true;
  start();
  ASSERT_GE(sw.count<act::KadSetMode>(), 1u);
  EXPECT_EQ(sw.of<act::KadSetMode>().back().mode, el::KadMode::kServer);
  EXPECT_TRUE(st().kad_server_mode);
  // A stale external address expires and AutoNAT says private: still a server.
  st().external_addrs = {ma("/ip4/8.8.8.8/tcp/1")};
  event(in::ExpiredListenAddr{ma("/ip4/192.168.1.2/tcp/4001")});
  event(in::AutonatTested{ma("/ip4/8.8.8.8/tcp/1"), peer(5), false, "no dial back"});
  EXPECT_TRUE(st().kad_server_mode);
  EXPECT_EQ(sw.of<act::KadSetMode>().back().mode, el::KadMode::kServer);

  const std::uint64_t t = now.unix_ms();
  // Three records in the cache: two for "m", a's being 10 ms older than b's, and one for another
  // model. The query for "m" must leave out the third and put b before a.
  for (const auto& r : {a.record("m", t - 10), b.record("m", t), a.record("other", t)})
    st().known_peers[el::known_peer_key(r)] = r;
  sw.clear();
  event(in::RegistryInbound{peer(3), "m", 41});
  ASSERT_EQ(sw.count<act::SendRegistryReply>(), 1u);
  const auto reply = sw.of<act::SendRegistryReply>()[0];
  EXPECT_EQ(reply.channel, 41u);
  EXPECT_EQ(reply.records, (std::vector{b.record("m", t), a.record("m", t - 10)}));  // newest first
  // A model nobody serves still gets a reply, with no records in it, so the asking side is not
  // left waiting.
  event(in::RegistryInbound{peer(3), "nobody/serves", 42});
  EXPECT_TRUE(sw.of<act::SendRegistryReply>().back().records.empty());
}

TEST_F(LayersTest, RegistryRepliesKeepOnlyVerifiedRecordsOfTheModelOnce) {
  Signer c{0xC3};
  auto bad = c.record("m");
  bad.port = 9;
  st().bootstrap_peers = {network::BootstrapPeer{peer(1), ma("/ip4/1.1.1.1/tcp/4001")}};
  // The registry query needs someone to ask: here a bootstrap peer that is also connected. Both
  // are set up before the command is sent.
  connect(peer(1), 1, "/ip4/1.1.1.1/tcp/4001");
  auto rx = ask<network::CandidatesResult>([](auto tx) { return SwarmCommand{cmd::QueryRegistry{"m", std::move(tx)}}; });
  const auto req = sw.next_id - 1;
  ASSERT_EQ(sw.count<act::SendRegistryQuery>(), 1u);
  // Of the five records two survive: a's first one and b's "m". One of c's fails its signature,
  // b's "other" is for a different model, and a's second copy is a duplicate. The peer's answer is
  // thus filtered before it reaches the caller or the cache.
  event(in::RegistryResponse{peer(1), req, {a.record("m"), bad, b.record("other"), a.record("m"), b.record("m")}});
  auto got = network::test::answer(rx);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got);
  std::vector<std::string> ids;
  for (const auto& x : got->value()) ids.push_back(x.libp2p_peer_id);
  EXPECT_EQ(ids, (std::vector<std::string>{a.libp2p(), b.libp2p()}));
  EXPECT_TRUE(logs.has("registry: query answered peer=" + peer(1).to_string() + " returned=2"));
  EXPECT_TRUE(logs.has("registry: dropped records not answering the query"));
  EXPECT_FALSE(cached(b, "other"));
  EXPECT_FALSE(cached(c, "m"));
  // A second response for the same request is ignored.
  event(in::RegistryResponse{peer(1), req, {c.record("m")}});
  // The first response used up the request id, so a later one with the same id has nothing to
  // attach to, even though c's record would pass verification.
  EXPECT_FALSE(cached(c, "m"));

  auto rx2 = ask<network::CandidatesResult>([](auto tx) { return SwarmCommand{cmd::QueryRegistry{"m", std::move(tx)}}; });
  // A transport failure reaches the caller as an error that names the peer and the reason. It is
  // not turned into an empty list, which would read as "no providers".
  event(in::RegistryOutboundFailure{peer(1), sw.next_id - 1, "DialFailure"});
  auto failed = network::test::answer(rx2);
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), "registry query to " + peer(1).to_string() + " failed: DialFailure");
}

// ------------------------------------------------------------------- proxy

class ProxyTest : public LayersTest {
 protected:
  // Starts a forward to any peer, the node itself included, and returns the receiver. The reply
  // depends on the events the test feeds in afterwards.
  network::OneShotReceiver<network::BytesResult> forward(const p2p::PeerId& to, base::Bytes payload) {
    return ask<network::BytesResult>([&](auto tx) {
      return SwarmCommand{cmd::ProxyForward{to.to_string(), std::move(payload), std::nullopt, std::move(tx)}};
    });
  }
  // Plays the provider's side: it answers a queued request by the id it was popped with.
  void respond(const std::string& id, std::string_view body) { command(SwarmCommand{cmd::ProxyRespond{id, bytes(body)}}); }
  // Two layers: the outer optional says whether a reply has come at all, the inner result whether
  // it is a payload or an error. Hence the double value() calls in the tests.
  std::optional<network::BytesResult> got(network::OneShotReceiver<network::BytesResult>& rx) {
    return network::test::answer(rx);
  }
};

TEST_F(ProxyTest, LocalForwardsGoThroughTheQueueAndShareOneSequence) {
  // The network request takes number 1 and the local forward number 2 from one counter, so no
  // number is used twice. The "local" in the id tells the two kinds apart.
  event(in::ProxyInbound{peer(2), bytes("net"), 7});
  auto rx = forward(sw.self, bytes("local"));
  auto first = queue->pop(std::chrono::milliseconds(0));
  auto second = queue->pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->request_id, "proxy-1");
  EXPECT_EQ(first->peer_id, peer(2).to_string());
  EXPECT_EQ(second->request_id, "proxy-local-2");
  EXPECT_EQ(second->peer_id, sw.self.to_string());
  EXPECT_EQ(text(second->payload), "local");
  EXPECT_TRUE(st().local_proxy_replies.contains("proxy-local-2"));

  respond("proxy-local-2", "answer");
  ASSERT_EQ(text(got(rx).value().value()), "answer");
  // The first answer removed the pending entry, so a second one finds no caller and is only
  // logged.
  respond("proxy-local-2", "again");
  EXPECT_TRUE(logs.has("proxy respond: unknown request_id=proxy-local-2"));

  // The request id leads back to channel 7, on which the request came in. The entry goes with the
  // answer, which also frees the peer's slot.
  respond("proxy-1", "to the network");
  ASSERT_EQ(sw.count<act::SendProxyResponse>(), 1u);
  EXPECT_EQ(sw.of<act::SendProxyResponse>()[0], (act::SendProxyResponse{7, bytes("to the network")}));
  EXPECT_TRUE(st().inbound_proxy_channels.empty());

  auto bad = ask<network::BytesResult>(
      [](auto tx) { return SwarmCommand{cmd::ProxyForward{"not-a-peer", {}, std::nullopt, std::move(tx)}}; });
  EXPECT_EQ(got(bad).value().error().rfind("invalid peer_id: ", 0), 0u);
}

TEST_F(ProxyTest, ConnectedForwardsAndTheFailureStreak) {
  const auto p = peer(2);
  connected_now({p});  // connected, but no connection seen: no path counted
  auto rx = forward(p, bytes("q"));
  ASSERT_EQ(sw.count<act::SendProxyRequest>(), 1u);
  EXPECT_TRUE(logs.has("proxy_forward dispatch peer_id=" + p.to_string() + " path=unknown direct_conns=0 relay_conns=0 failure_streak=0 bytes=1"));
  event(in::ProxyResponse{p, sw.next_id - 1, bytes("a")});
  EXPECT_EQ(text(got(rx).value().value()), "a");

  // failure, response, failure: no eviction; two in a row: one eviction.
  auto send_and_fail = [&](bool unsupported) {
    // One forward and its failure in a single step. next_id - 1 is the request just sent, so
    // nothing that takes an id may come between the two lines. It returns the caller's result,
    // which is an error.
    auto r = forward(p, bytes("q"));
    event(in::ProxyOutboundFailure{p, sw.next_id - 1, unsupported ? "UnsupportedProtocols" : "Timeout", unsupported});
    return got(r).value();
  };
  EXPECT_EQ(send_and_fail(false).error(), "proxy outbound: Timeout");
  // The success in between clears the streak of one. The failure after it therefore counts as the
  // first again and evicts nothing.
  auto ok = forward(p, bytes("q"));
  event(in::ProxyResponse{p, sw.next_id - 1, bytes("a")});
  EXPECT_FALSE(st().proxy_failure_streaks.contains(p));
  EXPECT_FALSE(send_and_fail(false));
  EXPECT_EQ(logs.count("zombie_evict: consecutive proxy path failures"), 0u);
  // An unsupported protocol says that the peer lacks the feature, not that the path is dead. It
  // neither raises the streak nor clears it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send_and_fail(true).error(), "proxy outbound: UnsupportedProtocols");  // never counts
  EXPECT_EQ(logs.count("zombie_evict: consecutive proxy path failures"), 0u);
  // The streak has stood at 1 since before the five unsupported answers. This failure makes it 2,
  // which triggers the one eviction and clears the streak.
  EXPECT_FALSE(send_and_fail(false));
  EXPECT_EQ(logs.count("zombie_evict: consecutive proxy path failures"), 1u);
  EXPECT_FALSE(st().proxy_failure_streaks.contains(p));
  EXPECT_TRUE(st().pending_proxy_replies.empty());
}

TEST_F(ProxyTest, UnconnectedForwardsWaitForTheRelayDialUpTo512) {
  settings.builtin_bootstrap = {"/ip4/1.1.1.1/tcp/4001/p2p/" + peer(50).to_string(),
                                "/ip6/2001:db8::1/tcp/4001/p2p/" + peer(50).to_string()};
  make();
  sw.clear();
  const auto p = peer(2);
  auto rx = forward(p, bytes("q"));
  const auto dials = sw.of<act::Dial>();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].peer, p);
  EXPECT_EQ(dials[0].condition, el::DialCondition::kNotConnected);
  EXPECT_TRUE(dials[0].extend_addrs);  // with the target's known direct addresses beside the circuits
  // Without working IPv6, the IPv4 relay only.
  ASSERT_EQ(dials[0].addrs.size(), 1u);
  EXPECT_EQ(dials[0].addrs[0].to_string(),
            "/ip4/1.1.1.1/tcp/4001/p2p/" + peer(50).to_string() + "/p2p-circuit/p2p/" + p.to_string());
  EXPECT_EQ(st().pending_relay_forwards.size(), 1u);

  // The connection comes: the forward is sent, its answer reaches the caller.
  connect(p, 5, "/ip4/1.1.1.1/tcp/4001/p2p/" + peer(50).to_string() + "/p2p-circuit");
  // The waiting forward is sent by the connection event itself, with no further command or timer.
  ASSERT_EQ(sw.count<act::SendProxyRequest>(), 1u);
  event(in::ProxyResponse{p, sw.next_id - 1, bytes("a")});
  EXPECT_EQ(text(got(rx).value().value()), "a");

  // The receivers are kept alive because a destroyed one means that its caller has given up. All
  // 512 forwards must count as still wanted.
  std::vector<network::OneShotReceiver<network::BytesResult>> waiting;
  for (int i = 0; i < 512; ++i) waiting.push_back(forward(peer(100 + i), {}));
  EXPECT_EQ(st().pending_relay_forwards.size(), 512u);
  // The 513th forward is answered at once with an error and is not queued. No older forward is
  // dropped to make room for it.
  auto full = forward(peer(900), {});
  EXPECT_EQ(got(full).value().error(), "proxy_forward: relay queue full");

  sw.refuse = [](const el::Action& x) -> std::optional<std::string> {
    if (std::holds_alternative<act::Dial>(x)) return "no addresses";
    return std::nullopt;
  };
  // Emptied by hand, since a full list would answer "relay queue full" before any dial is tried
  // and the refusal below would not be reached.
  st().pending_relay_forwards.clear();
  auto refused = forward(peer(901), {});
  EXPECT_EQ(got(refused).value().error(), "proxy_forward: relay dial failed");
}

// A circuit dial refused after it was accepted (the target had no
// reservation yet) is tried again; the forward goes once the circuit is up.
// Dials that keep failing answer the waiting forwards well before the sweep.
TEST_F(ProxyTest, AFailedRelayDialIsRetriedThenAnswered) {
  using namespace std::chrono_literals;
  settings.builtin_bootstrap = {"/ip4/1.1.1.1/tcp/4001/p2p/" + peer(50).to_string()};
  make();
  sw.clear();
  const auto p = peer(2);
  const auto refused = in::OutgoingConnectionError{p, "relay refused the circuit: NO_RESERVATION"};
  auto rx = forward(p, bytes("q"));
  event(refused);
  // Nothing may happen at 750 ms. With the next 250 ms the first retry is due, one full second
  // after the failure.
  run_for(750ms);
  EXPECT_EQ(sw.count<act::Dial>(), 1u);
  run_for(250ms);
  ASSERT_EQ(sw.count<act::Dial>(), 2u);  // again after 1 s
  EXPECT_EQ(sw.of<act::Dial>()[1].peer, p);
  connect(p, 5, "/ip4/1.1.1.1/tcp/4001/p2p/" + peer(50).to_string() + "/p2p-circuit");
  ASSERT_EQ(sw.count<act::SendProxyRequest>(), 1u);
  EXPECT_EQ(sw.of<act::SendProxyRequest>()[0].peer, p);
  EXPECT_TRUE(st().pending_relay_forwards.empty());

  const auto q = peer(3);
  auto rq = forward(q, bytes("q"));
  auto other = forward(peer(4), bytes("r"));  // another target's forward keeps waiting
  sw.clear();
  // The delay doubles: 1 s, 2 s, 4 s. Each failure schedules one dial, and running the clock for
  // just that long lets it happen. That makes three dials after the clear, which dropped the
  // record of the first ones.
  for (auto wait : {1s, 2s, 4s}) {
    event(in::OutgoingConnectionError{q, "relay refused the circuit: NO_RESERVATION"});
    run_for(wait);
  }
  EXPECT_EQ(sw.count<act::Dial>(), 3u);
  EXPECT_EQ(st().pending_relay_forwards.size(), 2u);  // still waiting
  // The fourth failure in a row uses up the retries, and the forward is answered instead of
  // dialled again. Only q's forward ends; the one for peer(4) has its own target and keeps
  // waiting.
  event(in::OutgoingConnectionError{q, "relay refused the circuit: NO_RESERVATION"});
  EXPECT_EQ(got(rq).value().error(), "proxy_forward: relay dial failed");
  ASSERT_EQ(st().pending_relay_forwards.size(), 1u);
  EXPECT_EQ(st().pending_relay_forwards.front().target, peer(4));
  run_for(10s);
  EXPECT_EQ(sw.count<act::Dial>(), 3u);  // nothing left to dial for
}

TEST_F(ProxyTest, PerPeerInflightCapAnswersThe257thAtOnce) {
  // Exactly the cap for one peer: all 256 are queued as proxy-1 to proxy-256, and nothing is shed.
  for (std::uint64_t i = 0; i < 256; ++i) event(in::ProxyInbound{peer(2), bytes("\x10q"), i});
  EXPECT_EQ(queue->size(), 256u);
  EXPECT_FALSE(logs.has("per-peer inflight cap exceeded"));
  event(in::ProxyInbound{peer(2), bytes("\x10q"), 999});
  EXPECT_TRUE(logs.has("per-peer inflight cap exceeded — shedding proxy request peer=" + peer(2).to_string() +
                       " inflight=256 cap=256"));
  ASSERT_EQ(sw.count<act::SendProxyResponse>(), 1u);
  EXPECT_EQ(sw.of<act::SendProxyResponse>()[0].channel, 999u);
  // The shed request is answered on its own channel straight away and does not enter the queue.
  // The reply is built from the first byte of the request's payload, here 0x10.
  EXPECT_EQ(sw.of<act::SendProxyResponse>()[0].payload, network::proxy::overload_reply(0x10));
  EXPECT_EQ(queue->size(), 256u);
  // Another peer is admitted; an answer frees a slot of the first.
  event(in::ProxyInbound{peer(3), bytes("q"), 1000});
  EXPECT_EQ(queue->size(), 257u);
  respond("proxy-1", "a");
  event(in::ProxyInbound{peer(2), bytes("q"), 1001});
  // 256 from the first peer plus one from peer(3), less the answered proxy-1, plus the newly
  // admitted request: 257. The request with channel 999 was shed and holds no entry.
  EXPECT_EQ(st().inbound_proxy_channels.size(), 257u);
  // Swept entries free their slots too: a full cap's worth is admitted again.
  run_for(std::chrono::seconds(181));
  EXPECT_TRUE(st().inbound_proxy_channels.empty());
  // Taken as a baseline, because the shed request and the answer to proxy-1 are already in the
  // count. The 256 new requests must add no reply to it.
  const auto shed = sw.count<act::SendProxyResponse>();
  for (std::uint64_t i = 2000; i < 2256; ++i) event(in::ProxyInbound{peer(2), bytes("q"), i});
  EXPECT_EQ(sw.count<act::SendProxyResponse>(), shed);
  EXPECT_EQ(st().inbound_proxy_channels.size(), 256u);
}

TEST_F(ProxyTest, QueueOverflowAnswersTheDroppedRequestAndReleasesItsEntry) {
  // The first limit allows two requests, and that is the one this test reaches. The payloads are
  // far below the second limit.
  make_with_queue({2, std::size_t{1} << 20});
  event(in::ProxyInbound{peer(2), bytes("\x13open"), 1});
  auto local = forward(sw.self, bytes("local"));
  event(in::ProxyInbound{peer(3), bytes("third"), 3});  // drops proxy-1
  ASSERT_EQ(sw.count<act::SendProxyResponse>(), 1u);
  // The request that makes way is the oldest, and its sender gets the overload reply on channel 1,
  // built from its first byte 0x13. Dropping it silently would leave that peer waiting.
  EXPECT_EQ(sw.of<act::SendProxyResponse>()[0], (act::SendProxyResponse{1, network::proxy::overload_reply(0x13)}));
  EXPECT_FALSE(st().inbound_proxy_channels.contains("proxy-1"));
  event(in::ProxyInbound{peer(3), bytes("fourth"), 4});  // drops the local one
  auto answered = got(local);
  ASSERT_TRUE(answered.has_value());
  // A local caller is treated like a remote one: it receives the overload reply as a normal
  // payload, built from 'l', the first byte of "local".
  EXPECT_EQ(answered->value(), network::proxy::overload_reply('l'));
  EXPECT_EQ(queue->size(), 2u);
  // "third" and "fourth" are left, both from the network. Each dropped request has given up its
  // queue place and its pending entry.
  EXPECT_EQ(st().inbound_proxy_channels.size(), 2u);
  // The provider's late answer to a dropped request finds nothing.
  respond("proxy-1", "late");
  EXPECT_TRUE(logs.has("proxy respond: unknown request_id=proxy-1"));
}

TEST_F(ProxyTest, AnUndeliverableAnswerIsLoggedByIdAndSize) {
  event(in::ProxyInbound{peer(2), bytes("q"), 1});
  sw.refuse = [](const el::Action& x) -> std::optional<std::string> {
    if (std::holds_alternative<act::SendProxyResponse>(x)) return "response channel closed";
    return std::nullopt;
  };
  // A large payload of non-printing bytes, compared below with the whole log line. The line may
  // give the request id and the size but none of the content.
  const std::string big(4096, '\x07');
  respond("proxy-1", big);
  const auto line = logs.first("proxy respond failed: ");
  EXPECT_EQ(line, "proxy respond failed: response channel closed request_id=proxy-1 bytes=4096");
  // The entry goes even though the answer could not be delivered. Kept, it would go on using one
  // of the peer's slots.
  EXPECT_TRUE(st().inbound_proxy_channels.empty());
}

TEST_F(ProxyTest, ForwardsWhoseCallersLeftAreForgotten) {
  connect(peer(2), 1, "/ip4/10.0.0.2/tcp/1");
  {
    auto rx = forward(peer(2), bytes("q"));
    auto rx2 = forward(sw.self, bytes("q"));
  }  // both callers gave up
  // Sent last, so its request has the newest id, and the response at the end of the test is
  // addressed to it.
  auto kept = forward(peer(2), bytes("q"));
  EXPECT_EQ(st().pending_proxy_replies.size(), 2u);
  // Until this timer runs, the abandoned forward still counts among the two pending. The timer
  // drops entries whose receiver is gone, in the network list and in the local one, and leaves the
  // kept forward alone.
  timer(el::Branch::kPath);
  EXPECT_EQ(st().pending_proxy_replies.size(), 1u);
  EXPECT_TRUE(st().local_proxy_replies.empty());
  event(in::ProxyResponse{peer(2), sw.next_id - 1, bytes("a")});
  EXPECT_EQ(text(got(kept).value().value()), "a");
}

}  // namespace
