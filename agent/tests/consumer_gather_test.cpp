// Where candidates come from besides discovery: the cards file (each card
// checked on its own) and which membership credential a private swarm's
// provider is shown, from the swarm records.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/src/consumer/gather.hpp"
#include "agent/src/swarms/store.hpp"
#include "agent/tests/fakes/consumer_rig.hpp"
#include "agent/tests/fakes/log_capture.hpp"
#include "network/src/event_loop/clock.hpp"

namespace VELTHORNE_UNITY_ID {

using fakes::done_frame;
using fakes::text_frame;

const std::string kModel = "llama/8b/int4/3f2a9c0d4e5b6a71";

// Builds a signed card whose key is derived from one repeated byte, so the same number gives the
// same provider each time and a test can rebuild the seed to answer as that provider. The peer ids
// and public key are not set here; they come from signing. A signing failure throws, because a
// fatal gtest assertion can't be used in a function that returns a value.
protocol::Card card(std::uint8_t key, std::uint64_t expires_at, std::string model = kModel, std::string swarm = {}) {
  protocol::Card c;
  c.schema_version = 2;
  c.model_id = model;
  c.canonical_id = model;
  c.capability.modalities = {"text"};
  c.swarm_public_key = std::move(swarm);
  c.signed_at = 1000;
  c.expires_at = expires_at;
  protocol::Ed25519Seed seed;
  seed.fill(key);
  auto s = protocol::sign_card(std::move(c), seed);
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

// Replaces the whole file. The stream closes on return, so the text is on disk before the caller
// reads it back.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// An hour ahead of the real clock, so a card made with it can't expire during a test.
std::uint64_t later() { return network::event_loop::now_unix_ms() + 3'600'000; }

TEST(ConsumerGather, OnlyTheCardsThatVerifyPinProviders) {
  fakes::TempDir dir("cards");
  const auto path = dir.path / "cards.json";
  const auto valid = card(1, later());
  // Properly signed, but its expiry of 5000 ms is long past the real clock, so only the time check
  // can turn it down.
  const auto expired = card(2, 5000);
  const auto other_model = card(3, later(), "qwen/7b/int4/0123456789abcdef");
  // The order matters, because the warnings name cards by position: 0 is valid JSON but not a
  // card, 1 is expired, 2 is the good one and 3 is good but for another model. A bad entry must
  // not spoil those after it.
  write(path, "[{\"model_id\": 5}," + protocol::card_to_json(expired) + "," + protocol::card_to_json(valid) + "," +
                  protocol::card_to_json(other_model) + "]");
  fakes::LogCapture logs("velthorne_agent::consumer");
  agent::consumer::CardsFileCache cache(path);
  const auto now = network::event_loop::now_unix_ms();
  auto got = agent::consumer::card_candidates(cache, kModel, now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].libp2p_peer_id, valid.libp2p_peer_id);
  EXPECT_EQ(got[0].peer_id, valid.velthorne_peer_id);
  EXPECT_EQ(got[0].public_key, valid.public_key);  // what the receipt is made out to
  EXPECT_FALSE(got[0].connected);
  EXPECT_EQ(cache.cards.size(), 2u);  // the other model's card verified too; it just serves something else
  EXPECT_TRUE(logs.contains("skipping unreadable card in cards file index=0"));
  EXPECT_TRUE(logs.contains("skipping card that does not verify index=1"));
  EXPECT_FALSE(logs.contains("index=2"));

  // The same text is not parsed again (no second round of warnings).
  const auto lines = logs.lines().size();
  // The model is filtered on each call, but the file's cards are kept, so the second call gives
  // the same answer without logging.
  EXPECT_EQ(agent::consumer::card_candidates(cache, kModel, now).size(), 1u);
  EXPECT_EQ(logs.lines().size(), lines);

  struct Row {
    const char* name;
    std::optional<std::string> text;  // nothing: the file is removed
    std::size_t cards;
    const char* warn;
  };
  // The rows run in order against one cache that already holds cards. A file that can't be read as
  // an array leaves no cards rather than the previous ones, even where it contains a valid card.
  // The valid row shows that the cache recovers, and gives the removal row a card to drop.
  const Row rows[] = {
      {"white space only", " \n\t", 0, nullptr},
      {"not an array", protocol::card_to_json(valid), 0, "cards file is not a JSON array of cards"},
      {"broken JSON", "[" + protocol::card_to_json(valid), 0, "cards file is not a JSON array of cards"},
      {"trailing bytes", "[" + protocol::card_to_json(valid) + "] x", 0, "cards file is not a JSON array of cards"},
      {"the valid card again", "[" + protocol::card_to_json(valid) + "]", 1, nullptr},
      {"the file removed", std::nullopt, 0, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakes::LogCapture l("velthorne_agent::consumer");
    if (r.text) {
      write(path, *r.text);
    } else {
      std::filesystem::remove(path);
    }
    EXPECT_EQ(agent::consumer::card_candidates(cache, kModel, now).size(), r.cards);
    if (r.warn) {
      EXPECT_TRUE(l.contains(r.warn));
    }
  }
}

TEST(ConsumerGather, PinnedProvidersJoinTheDiscoveredOnes) {
  fakes::TempDir dir("cards");
  const auto path = dir.path / "cards.json";
  const auto pinned = card(1, later());
  const auto also_discovered = card(2, later());
  write(path, "[" + protocol::card_to_json(pinned) + "," + protocol::card_to_json(also_discovered) + "]");
  agent::consumer::ConsumerConfig cfg;
  cfg.cards_file = path;
  fakes::ConsumerRig rig(fakes::quick_timings(), cfg);
  fakes::LogCapture logs("velthorne_agent::consumer");
  auto discovered = fakes::candidate("d", "", kModel);
  // The discovered candidate takes the second card's peer id, so discovery and the cards file name
  // the same peer.
  discovered.libp2p_peer_id = also_discovered.libp2p_peer_id;
  rig.net.discovery(kModel, std::vector<network::ProviderCandidate>{discovered});
  // The same seed as card(1), so this provider holds the key that the pinned card names and its
  // receipt can be settled.
  protocol::Ed25519Seed seed1;
  seed1.fill(1);  // the pinned card's key
  fakes::ModelProvider card_provider({text_frame("pinned"), done_frame(1)}, seed1);
  // The discovered provider is busy: the pinned one answers.
  rig.net.peer(also_discovered.libp2p_peer_id, [](base::BytesView) -> fakes::Action {
    return fakes::Reply{agent::serve::encode_stream_frame(agent::serve::StreamOverloaded{})};
  });
  rig.net.peer(pinned.libp2p_peer_id, card_provider.script());
  auto seen = rig.run(rig.request(kModel));
  EXPECT_EQ(seen.text(), "pinned");
  // Two cards verify but only one is added, since the other's peer was already discovered.
  EXPECT_TRUE(logs.contains("M2: added card-pinned providers model=" + kModel + " n=1"));
  // Discovery and the cards gave enough candidates, so the registry is not asked.
  EXPECT_EQ(rig.net.registry_calls(kModel), 0);
  // The card of the discovered peer added no second attempt to it.
  EXPECT_EQ(rig.net.requests(also_discovered.libp2p_peer_id).size(), 1u);
  // The pinned provider's answer is settled like any other: co-signed, credited.
  ASSERT_EQ(card_provider.receipts().size(), 1u);
  EXPECT_EQ(card_provider.receipts()[0].tokens, 1u);
  // The ledgers are read under their mutex, as they are written elsewhere. They are keyed by
  // libp2p peer id, and one token earns one credit here.
  std::lock_guard<std::mutex> lock(rig.state->credit.mu);
  ASSERT_EQ(rig.state->credit.ledgers.count(pinned.libp2p_peer_id), 1u);
  EXPECT_EQ(rig.state->credit.ledgers.at(pinned.libp2p_peer_id).earned, 1);
}

// With an expiry, the record is a member's and carries a credential; without one it is an owner's
// and carries none. The signature is filler text made from the expiry, so these records suit
// lookups by swarm and time, not signature checks.
agent::swarms::SwarmRecord record(const std::string& swarm, std::optional<std::uint64_t> credential_expires) {
  agent::swarms::SwarmRecord r;
  r.swarm_public_key = swarm;
  r.label = "team";
  if (credential_expires) {
    protocol::MembershipCredential c;
    c.swarm_public_key = swarm;
    c.member_public_key = std::string(64, 'c');
    c.swarm_label = "team";
    c.expires_at = *credential_expires;
    c.signature = "sig-" + std::to_string(*credential_expires);
    r.credential = c;
  } else {
    r.role = protocol::SwarmRole::Owner;
  }
  return r;
}

TEST(ConsumerGather, TheCredentialShownToAPrivateSwarm) {
  fakes::TempDir dir("swarms");
  const std::string k1(64, 'a'), k2(64, 'b');
  const auto now = network::event_loop::now_unix_ms();
  write(dir.path / "owned.json", agent::swarms::swarm_record_to_json(record(k1, std::nullopt)));
  write(dir.path / "old.json", agent::swarms::swarm_record_to_json(record(k1, now - 1)));
  write(dir.path / "broken.json", "{not json");
  // This credential is still in date, so the lookup below would succeed if files without the .json
  // ending were read.
  write(dir.path / "notes.txt", agent::swarms::swarm_record_to_json(record(k1, now + 60'000)));
  auto handle = agent::consumer::swarm_credentials_new(dir.path);
  auto logger = base::logger("velthorne_agent::consumer");
  // The logger is shared by name across tests, so its level is saved, lowered to let debug lines
  // reach the capture, and put back afterwards.
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  {
    fakes::LogCapture logs("velthorne_agent::consumer");
    // Only an expired credential for k1, and a file that is not a record file.
    EXPECT_FALSE(agent::consumer::lookup_credential(*handle, k1, now));
    EXPECT_TRUE(logs.contains("swarm record holds no membership credential"));
    EXPECT_TRUE(logs.contains("skipping unreadable swarm record"));
  }
  logger->set_level(level);

  write(dir.path / "member.json", agent::swarms::swarm_record_to_json(record(k1, now + 60'000)));
  auto found = agent::consumer::lookup_credential(*handle, k1, now);
  ASSERT_TRUE(found);  // a new file changes the listing: the cache is rebuilt
  EXPECT_EQ(found->expires_at, now + 60'000);
  EXPECT_FALSE(agent::consumer::lookup_credential(*handle, k2, now));
  // The lookup doesn't fold case: upper-case hex for the same key bytes finds nothing, although
  // the record for the lower-case text is present and in date.
  EXPECT_FALSE(agent::consumer::lookup_credential(*handle, std::string(64, 'A'), now));  // exact text only
  std::filesystem::remove(dir.path / "member.json");
  // Removing the file also changes the listing, so the credential found a moment ago is not served
  // from the cache. What remains for k1 is the owner's record and the expired one.
  EXPECT_FALSE(agent::consumer::lookup_credential(*handle, k1, now));

  // A directory that does not exist yet holds no credential.
  auto missing = agent::consumer::swarm_credentials_new(dir.path / "later");
  EXPECT_FALSE(agent::consumer::lookup_credential(*missing, k1, now));
}

TEST(ConsumerGather, ARequestToAPrivateSwarmCarriesItsCredential) {
  fakes::TempDir dir("swarms");
  const std::string swarm(64, 'a');
  const auto expires = network::event_loop::now_unix_ms() + 60'000;
  write(dir.path / "member.json", agent::swarms::swarm_record_to_json(record(swarm, expires)));
  // The record and the candidate are the same in both passes; only the configured directory
  // differs. Without it the request is still sent and answered, just with no credential.
  for (const bool with_dir : {true, false}) {
    SCOPED_TRACE(with_dir ? "with a swarms directory" : "without one");
    agent::consumer::ConsumerConfig cfg;
    if (with_dir) cfg.swarm_credentials = agent::consumer::swarm_credentials_new(dir.path);
    fakes::ConsumerRig rig(fakes::quick_timings(), cfg);
    auto c = fakes::candidate("s");
    // The swarm key on the candidate ties it to the record on disk; the credential is chosen by
    // this key, not by the model.
    c.swarm_public_key = swarm;
    rig.net.discovery("m", std::vector<network::ProviderCandidate>{c});
    fakes::ModelProvider p({text_frame("private"), done_frame(1)});
    rig.net.peer("p2p-s", p.script());
    auto seen = rig.run(rig.request());
    ASSERT_TRUE(seen.done);
    const auto sent = rig.net.requests("p2p-s");
    ASSERT_FALSE(sent.empty());
    // The first byte of a request is its kind, so the JSON starts at the second. The first request
    // sent to the provider is the open, which is where the credential travels.
    auto open = agent::serve::serve_request_from_json(base::BytesView(sent[0]).subspan(1));
    ASSERT_TRUE(open.has_value());
    ASSERT_EQ(open->credential.has_value(), with_dir);
    if (with_dir) {
      EXPECT_EQ(open->credential->expires_at, expires);
    }
  }
}

}  // namespace
