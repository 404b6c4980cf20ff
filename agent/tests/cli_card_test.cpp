// Card export against a fake engine on 127.0.0.1, and card verify.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/src/cards/cards.hpp"
#include "network/src/identity/identity.hpp"
#include "agent/src/swarms/membership.hpp"
#include "agent/tests/fakes/fake_http.hpp"
#include "agent/tests/fakes/files.hpp"

namespace fs = std::filesystem;
namespace cd = agent::cards;

namespace VELTHORNE_UNITY_ID {

struct TempDir : fakes::TempDir {
  TempDir() : fakes::TempDir("cli-card") {}
};

// A fixed time in milliseconds, passed to export and verify alike, so expiry can be checked to the
// millisecond without the real clock.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// An Ollama that serves two models; every other engine row points at a closed port.
struct FakeEngines {
  fakes::Server ollama;
  std::vector<agent::KnownEngine> rows;
  // One model has a plain name and the other a file path, so both ways of naming an exported card
  // can be tested.
  FakeEngines() {
    ollama.route("GET", "/api/tags", [](const fakes::Request&, fakes::Conn& c) {
      c.respond(200, "application/json",
                R"({"models":[{"name":"qwen3:1.7b","details":{"family":"qwen3","parameter_size":"1.7B",)"
                R"("quantization_level":"Q4_K_M"}},{"name":"/models/tiny.gguf","details":{"family":"llama",)"
                R"("parameter_size":"1B","quantization_level":"Q8_0"}}]})");
    });
    ollama.route("POST", "/api/show", [](const fakes::Request&, fakes::Conn& c) {
      c.respond(200, "application/json", R"({"template":"{{ .Prompt }}"})");
    });
    // Started just to obtain a port number and then stopped, so connections to that port find
    // nobody listening.
    fakes::Server gone;
    const auto dead = static_cast<std::uint16_t>(gone.port());
    gone.stop();
    agent::DetectionSettings s;
    s.ollama = static_cast<std::uint16_t>(ollama.port());
    s.llamacpp = s.lmstudio = s.vllm = s.exo = s.comfyui = dead;
    rows = agent::known_engines(s);
  }
  // The returned function holds `this`, so it must not outlive the FakeEngines object. Nothing is
  // probed until it is called.
  std::function<std::vector<agent::DetectedEngine>()> detect() {
    return [this] { return agent::detect_engines(rows); };
  }
};

// Overwrites the same file on each call, so a table loop can change policy between rows. The
// stream closes within its statement, so the text is on disk before the path is returned.
fs::path policy(const fs::path& dir, const std::string& json) {
  const fs::path p = dir / "share-policy.json";
  std::ofstream(p) << json;
  return p;
}


TEST(CardExport, PublicCardVerifies) {
  TempDir t;
  FakeEngines e;
  cd::CardExportInput in;
  in.model = "qwen3:1.7b";
  in.share_policy_file = policy(t.path, R"({"version":3,"mode":"all","default_scope":"global","default_global_consent":5})");
  in.identity_path = t.path / "id.key";
  in.now_ms = kNow;
  in.region = "in";
  auto out = cd::build_card_export(in, e.detect());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->card.schema_version, 1u);
  EXPECT_EQ(out->card.model_id, "qwen3:1.7b");
  EXPECT_EQ(out->card.capability.params, "1.7B");
  // No TTL was given, so the default applies: 2592000 seconds, or 30 days, turned into
  // milliseconds and added to kNow.
  EXPECT_EQ(out->card.expires_at, kNow + 2592000ull * 1000);
  EXPECT_EQ(out->card.signature.size(), 88u);
  auto doc = nlohmann::json::parse(cd::card_export_json(*out));
  EXPECT_EQ(doc["magnet"], out->magnet);
  EXPECT_EQ(doc["card"]["region"], "in");
  // Loads the key file after the export. A matching peer id shows that the export signed under the
  // identity it left on disk and not a passing one.
  auto id = network::load_or_create_identity(in.identity_path);
  EXPECT_EQ(out->card.libp2p_peer_id, (*id)->peer_id.to_string());

  // Spaces and a newline around the magnet, as left by pasting, must not matter.
  auto ok = cd::verify_card_text("  " + out->magnet + "\n", kNow);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "OK: model \"qwen3:1.7b\" served by " + out->card.libp2p_peer_id + " (velthorne id " +
                     out->card.velthorne_peer_id + "), expires " + std::to_string(out->card.expires_at));
  // One changed character in the magnet body is refused.
  std::string bad = out->magnet;
  const std::size_t at = bad.size() / 2;
  // Swapping between A and B guarantees a real change and stays within the base64 alphabet, so the
  // refusal does not rest on an illegal character.
  bad[at] = bad[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(cd::verify_card_text(bad, kNow));
  // Expired.
  EXPECT_FALSE(cd::verify_card_text(out->magnet, out->card.expires_at));
  // The JSON form verifies too.
  EXPECT_TRUE(cd::verify_card_text(doc["card"].dump(), kNow));

  // A GGUF file path exports under its base name; a huge TTL saturates.
  in.model = "/models/tiny.gguf";
  in.ttl_secs = UINT64_MAX;
  auto gguf = cd::build_card_export(in, e.detect());
  ASSERT_TRUE(gguf) << gguf.error().message;
  EXPECT_EQ(gguf->card.model_id, "tiny");
  // Without clamping, the multiplication by 1000 would wrap in 64 bits to 1000 below zero, and
  // adding kNow would give an expiry one second in the past.
  EXPECT_EQ(gguf->card.expires_at, UINT64_MAX);
}

TEST(CardExport, Gates) {
  TempDir t;
  FakeEngines e;
  const fs::path swarms = t.path / "swarms";
  // Creates a swarm that this directory owns; its public key then serves the rows that need a
  // genuine owner.
  auto created = agent::swarms::swarm_create(swarms, "S", kNow);
  const std::string swarm = nlohmann::json::parse(*created)["swarm_public_key"];

  // `swarm` absent and `swarm` empty both ask for a public card, as the last row shows.
  // `swarms_dir` says whether the ownership directory is passed at all.
  struct Case {
    std::string policy;  // empty: no --share-policy-file
    std::string model;
    std::optional<std::string> swarm;
    bool swarms_dir;
    std::string error;  // prefix; empty = success
  };
  const std::string all_global = R"({"version":3,"mode":"all","default_scope":"global","default_global_consent":5})";
  const std::string list_mode = R"({"version":3,"mode":"list","models":["other"],"default_scope":"private"})";
  const std::string priv = R"({"version":3,"mode":"all","default_scope":"private"})";
  // The same list policy is refused in two ways: without a swarm the question is whether the model
  // is shared globally, with one whether it is shared at all. A swarm card also needs the model to
  // be Private, so the global policy that suits a public card fails there. Ownership is confirmed
  // through the swarms directory, and a key that is not in it is refused.
  const std::vector<Case> cases = {
      {"", "qwen3:1.7b", std::nullopt, false, "refusing to export \"qwen3:1.7b\" without --share-policy-file"},
      {all_global, "missing:1b", std::nullopt, false, "model \"missing:1b\" is not detected on any local engine"},
      {list_mode, "qwen3:1.7b", std::nullopt, false, "model \"qwen3:1.7b\" is not shared to the global network"},
      {list_mode, "qwen3:1.7b", swarm, true, "model \"qwen3:1.7b\" is not shared, so it can't be exported"},
      {all_global, "qwen3:1.7b", swarm, true, "model \"qwen3:1.7b\" is not Private"},
      {priv, "qwen3:1.7b", swarm, false, "a swarm-bound card needs --swarms-dir to confirm you own the swarm"},
      {priv, "qwen3:1.7b", std::string(64, 'a'), true, "you don't own swarm " + std::string(64, 'a')},
      {priv, "qwen3:1.7b", swarm, true, ""},
      {all_global, "qwen3:1.7b", std::string(""), false, ""},
  };
  for (const auto& c : cases) {
    cd::CardExportInput in;
    in.model = c.model;
    if (!c.policy.empty()) in.share_policy_file = policy(t.path, c.policy);
    in.identity_path = t.path / "id.key";
    in.swarm = c.swarm;
    if (c.swarms_dir) in.swarms_dir = swarms;
    in.now_ms = kNow;
    auto out = cd::build_card_export(in, e.detect());
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().message;
      // A card bound to a swarm carries schema version 2 and a public one version 1.
      EXPECT_EQ(out->card.schema_version, c.swarm && !c.swarm->empty() ? 2u : 1u);
      EXPECT_TRUE(cd::verify_card_text(out->magnet, kNow));
    } else {
      ASSERT_FALSE(out) << c.error;
      // Searching backwards from position 0 can match just at the start, which makes this a prefix
      // test.
      EXPECT_EQ(out.error().message.rfind(c.error, 0), 0u) << out.error().message;
    }
  }
}

// A missing policy must be noticed before anything else happens: no engine is contacted, and no
// key file appears on disk for an export that was refused.
TEST(CardExport, NoPolicyFailsBeforeIdentityAndEngines) {
  TempDir t;
  cd::CardExportInput in;
  in.model = "m";
  in.identity_path = t.path / "id.key";
  bool probed = false;
  auto out = cd::build_card_export(in, [&] {
    probed = true;
    return std::vector<agent::DetectedEngine>{};
  });
  ASSERT_FALSE(out);
  EXPECT_FALSE(probed);
  EXPECT_FALSE(fs::exists(in.identity_path));
}

// The "velthorne:card:" prefix selects the magnet route, base64 and then CBOR; other text is read
// as JSON. "@@@@" fails the first stage, while "AAAA" is valid base64 and so gets as far as the
// CBOR stage.
TEST(CardVerify, DecodeErrors) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"velthorne:card:@@@@", "card crypto error: base64 decode"},
      {"velthorne:card:AAAA", "card crypto error: cbor decode"},
      {"{\"x\":", "card crypto error: json decode"},
      {"short", "card crypto error: json decode"},
  };
  for (const auto& c : cases) {
    auto r = cd::verify_card_text(c.text, kNow);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }
}

}  // namespace
