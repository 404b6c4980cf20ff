/*
 * Pins the exact bytes and words a card produces: its signing text, its CBOR, JSON and magnet
 * forms, the privacy and field checks, and the result of verification. An unsigned sample goes
 * through signing to get its keys, ids and signature, then a test changes one thing and compares
 * the outcome as text. Error wording and the order of checks are therefore part of what is tested,
 * and rewording a message breaks cases here. Fixed seeds and a passed-in clock keep the runs
 * repeatable.
 */
#include "protocol/src/card.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.hpp"
#include "protocol/src/conventions.hpp"

namespace VELTHORNE_UNITY_ID {

using protocol::Card;
using protocol::CardError;

// Lets the golden CBOR spell its text as words, so that the heads and numbers are the parts left
// in raw hex.
std::string ascii_hex(std::string_view s) { return base::hex_encode(base::as_bytes(s)); }

// Filling the seed with one byte gives a repeatable key pair per number. Seed 3 signs the cards
// here and seed 4 stands for some other node.
protocol::Ed25519Seed seed_of(std::uint8_t b) {
  protocol::Ed25519Seed s;
  s.fill(b);
  return s;
}

// Leaves the key, both peer ids and the signature empty for signing to fill. The remaining values
// pass the privacy and field checks, so a refusal in a test comes from that test's own edit.
// Schema 1 is the default, which keeps the swarm key out of the signed text.
Card sample(std::uint32_t schema = 1) {
  Card c;
  c.schema_version = schema;
  c.model_id = "llama/8b/int4/3f2a9c0d4e5b6a71";
  c.canonical_id = "llama/8b/int4/3f2a9c0d4e5b6a71";
  c.capability.modalities = {"text"};
  c.signed_at = 1000;
  c.expires_at = 90000;
  return c;
}

// Signing fills in the public key and peer ids as well as the signature, which the verify cases
// below rely on when they shorten or clear those fields.
Card signed_card(Card c = sample()) {
  auto s = protocol::sign_card(std::move(c), seed_of(3));
  EXPECT_TRUE(s);
  return *s;
}

// Folds success and failure into one string so that tables can hold the expected outcome. The
// default time of 2000 falls between the sample's signed_at of 1000 and expires_at of 90000.
std::string verify_text(const Card& c, std::uint64_t now = 2000) {
  auto r = protocol::verify_card(c, now);
  return r ? "ok" : r.error().to_string();
}

TEST(CardText, SigningTextLayout) {
  Card c = sample(2);
  c.velthorne_peer_id = "v";
  c.libp2p_peer_id = "l";
  c.public_key = "k";
  // Positional: params, context length, max output tokens, modalities. Reordering the struct's
  // members would change what these values mean.
  c.capability = {"8B", 4096, 512, {"text", "image"}};
  c.pricing_mode = protocol::PricingMode::AdSupported;
  c.rate_card = protocol::RateCard{3, 7, "credits"};
  c.aup_flags.nsfw = true;
  c.region = "eu";
  c.addr_hints = {"/ip4/1.2.3.4/tcp/1", "/ip6/::1/udp/2/quic-v1"};
  // Each field is one name=value line, and lists are joined with commas, so modalities {"text",
  // "image"} become text,image. Nothing is escaped, which is why the field check refuses newlines
  // in values and commas in list items. At schema 2 the swarm key line is last and appears even
  // when its value is empty.
  EXPECT_EQ(protocol::card_signing_text(c),
            "velthorne-card-v1\nsig_alg=1\nschema_version=2\nvelthorne_peer_id=v\nlibp2p_peer_id=l\npublic_key=k"
            "\nmodel_id=llama/8b/int4/3f2a9c0d4e5b6a71\ncanonical_id=llama/8b/int4/3f2a9c0d4e5b6a71\nweight_hash="
            "\ncap_params=8B\ncap_context_length=4096\ncap_max_output_tokens=512\ncap_modalities=text,image"
            "\npricing_mode=ad_supported\nrate_in=3\nrate_out=7\nrate_unit=credits\naup_uncensored=false\naup_nsfw=true"
            "\nregion=eu\naddr_hints=/ip4/1.2.3.4/tcp/1,/ip6/::1/udp/2/quic-v1\nsigned_at=1000\nexpires_at=90000"
            "\nswarm_public_key=");
  Card a = sample(), b = sample();
  // A rate card of zeros with an empty unit signs the same as no rate card, and an empty region
  // the same as no region.
  b.rate_card = protocol::RateCard{0, 0, ""};
  b.region = "";
  EXPECT_EQ(protocol::card_signing_text(a), protocol::card_signing_text(b));
  EXPECT_EQ(protocol::card_signing_text(a).find("swarm_public_key"), std::string::npos);
  // Schema 0 follows the schema 1 layout: the swarm key line is left out entirely, not written
  // empty.
  Card v0 = sample(0);
  EXPECT_EQ(protocol::card_signing_text(v0).find("swarm_public_key"), std::string::npos);
}

// Hand-derived CBOR of a small card: map(18) = b2; nested maps a4/a3/a2;
// arrays 81; null f6; false f4.
TEST(CardForms, GoldenCborAndJson) {
  Card c;
  c.schema_version = 1;
  c.velthorne_peer_id = "v";
  c.model_id = "m";
  c.capability.modalities = {"text"};
  c.signed_at = 1;
  c.expires_at = 2;
  // A short text head is 0x60 plus the length: schema_version has 14 letters, giving 6e, and
  // velthorne_peer_id has 17, giving 71. Here the swarm key precedes signed_at, unlike in the
  // signing text, where it comes last. A new field needs the map count raised too.
  const std::string want =
      "b2" "6e" + ascii_hex("schema_version") + "01" "71" + ascii_hex("velthorne_peer_id") + "61" + ascii_hex("v") + "6e" +
      ascii_hex("libp2p_peer_id") + "60" "6a" + ascii_hex("public_key") + "60" "68" + ascii_hex("model_id") + "61" +
      ascii_hex("m") + "6c" + ascii_hex("canonical_id") + "60" "6b" + ascii_hex("weight_hash") + "60" "6a" +
      ascii_hex("capability") + "a4" "66" + ascii_hex("params") + "60" "6e" + ascii_hex("context_length") + "00" "71" +
      ascii_hex("max_output_tokens") + "00" "6a" + ascii_hex("modalities") + "81" "64" + ascii_hex("text") + "6c" +
      ascii_hex("pricing_mode") + "6a" + ascii_hex("reciprocal") + "69" + ascii_hex("rate_card") + "f6" "69" +
      ascii_hex("aup_flags") + "a2" "6a" + ascii_hex("uncensored") + "f4" "64" + ascii_hex("nsfw") + "f4" "66" +
      ascii_hex("region") + "f6" "6a" + ascii_hex("addr_hints") + "80" "70" + ascii_hex("swarm_public_key") + "60" "69" +
      ascii_hex("signed_at") + "01" "6a" + ascii_hex("expires_at") + "02" "67" + ascii_hex("sig_alg") + "01" "69" +
      ascii_hex("signature") + "60";
  EXPECT_EQ(base::hex_encode(protocol::card_to_cbor(c)), want);
  // JSON keeps the CBOR field order. Absent options are written as null and empty values are kept,
  // so no key is dropped.
  EXPECT_EQ(protocol::card_to_json(c),
            R"({"schema_version":1,"velthorne_peer_id":"v","libp2p_peer_id":"","public_key":"","model_id":"m",)"
            R"("canonical_id":"","weight_hash":"","capability":{"params":"","context_length":0,"max_output_tokens":0,)"
            R"("modalities":["text"]},"pricing_mode":"reciprocal","rate_card":null,"aup_flags":{"uncensored":false,)"
            R"("nsfw":false},"region":null,"addr_hints":[],"swarm_public_key":"","signed_at":1,"expires_at":2,)"
            R"("sig_alg":1,"signature":""})");
}

TEST(CardForms, ReadingAndRoundTrips) {
  Card c = signed_card();
  // These edits follow signing, so the stored signature no longer matches the card. The readers
  // still accept it, because decoding and verifying are separate steps.
  c.rate_card = protocol::RateCard{1, 2, "u"};
  c.region = "eu";
  c.addr_hints = {"/ip4/1.2.3.4/tcp/4001"};
  auto j = protocol::card_from_json(protocol::card_to_json(c));
  ASSERT_TRUE(j) << j.error().to_string();
  EXPECT_EQ(*j, c);
  auto cb = protocol::card_from_cbor(protocol::card_to_cbor(c));
  ASSERT_TRUE(cb) << cb.error().to_string();
  EXPECT_EQ(*cb, c);
  const std::string magnet = protocol::card_to_magnet(c);
  EXPECT_EQ(magnet, protocol::card_to_magnet(c));
  // Starting from an already parsed value there is no source position, so the missing-field
  // message below has no line and column.
  auto v = protocol::card_from_json_value(nlohmann::json::parse(protocol::card_to_json(c)));
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, c);
  EXPECT_EQ(protocol::card_from_json_value(nlohmann::json::parse(R"({"model_id":"m"})")).error().to_string(),
            "missing field `velthorne_peer_id`");
  // The text reader drops surrounding white space and takes a magnet here; further down it is
  // given plain JSON.
  auto m = protocol::card_from_text("   " + magnet + "\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, c);

  // Fields not given here fall back to defaults. The pricing mode is matched by exact spelling, so
  // "Paid" reads as Unknown instead of failing, and is written back as "unknown" with the original
  // spelling lost.
  auto d = protocol::card_from_json(R"({"velthorne_peer_id":"v","model_id":"m","signed_at":1,"expires_at":2,"pricing_mode":"Paid"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->schema_version, 2u);  // absent schema reads as 2
  EXPECT_EQ(d->pricing_mode, protocol::PricingMode::Unknown);
  EXPECT_NE(protocol::card_signing_text(*d).find("\npricing_mode=unknown\n"), std::string::npos);
  EXPECT_NE(protocol::card_to_json(*d).find(R"("pricing_mode":"unknown")"), std::string::npos);
  // The 18 characters are a newline, the 16 letters of the name and the equals sign. The line is
  // present because the defaulted schema is 2.
  EXPECT_EQ(protocol::card_signing_text(*d).substr(protocol::card_signing_text(*d).size() - 18), "\nswarm_public_key=");

  // Positions are part of the expected text. A missing field is reported at the closing brace of
  // its own object: column 45 in the first case, and column 98, the inner brace, for the rate
  // card. A number out of range is reported at its last digit. Structs may also be given as
  // arrays, but the rate card then needs 3 elements and the card 18.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"model_id":"m","signed_at":1,"expires_at":2})", "missing field `velthorne_peer_id` at line 1 column 45"},
      {R"({"velthorne_peer_id":"v","model_id":"m","signed_at":1,"expires_at":2,"rate_card":{"in_per_mtok":1}})",
       "missing field `out_per_mtok` at line 1 column 98"},
      {R"({"velthorne_peer_id":"v","model_id":"m","signed_at":1,"expires_at":2,"rate_card":[1,2]})",
       "invalid length 2, expected struct RateCard with 3 elements at line 1 column 86"},
      {R"({"velthorne_peer_id":"v","model_id":"m","signed_at":1,"expires_at":2,"rate_card":null,"region":null})", "ok"},
      {R"([2,"v"])", "invalid length 2, expected struct Card with 18 elements at line 1 column 7"},
      {R"({"velthorne_peer_id":"v","model_id":"m","signed_at":1,"expires_at":2,"sig_alg":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 82"},
      {R"({"velthorne_peer_id":"v","model_id":"m","signed_at":1,"expires_at":2,"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 96"},
  };
  for (const auto& k : cases) {
    auto r = protocol::card_from_json(k.json);
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), k.want) << k.json;
  }
  auto trailing = protocol::card_from_text(protocol::card_to_json(c) + " x");
  ASSERT_FALSE(trailing);
  // Searching from position 0 and expecting 0 is a starts-with test, used where the tail of the
  // message is not pinned.
  EXPECT_EQ(trailing.error().to_string().rfind("card crypto error: json decode: trailing characters", 0), 0u);
  // The prefix is matched by case. Its length is 15, so substr(15) is the bare base64 body.
  EXPECT_EQ(protocol::card_from_magnet("VELTHORNE:CARD:" + magnet.substr(15)).error().to_string(),
            "card crypto error: not an velthorne:card: string");
  EXPECT_EQ(protocol::card_from_text("velthorne:card:%%").error().to_string().rfind("card crypto error: base64 decode: ", 0), 0u);
  // The byte a0 is an empty CBOR map: it decodes well and then fails on the first required field.
  EXPECT_EQ(protocol::card_from_text("velthorne:card:" + protocol::base64url_encode(base::Bytes{0xa0})).error().to_string(),
            "card crypto error: cbor decode: missing field `velthorne_peer_id`");
}

TEST(CardChecks, PrivacyAndFields) {
  // Cases pin which rule answers. The path rule looks past a leading space but quotes the raw
  // value, hence two spaces before /srv/m. Markers ignore case, so HOME/USERS/x matches /users/. A
  // value ending in .safetensors.bin is reported for .safetensors. A bare "c:" and a bare "/unix"
  // pass, since neither goes on to a path.
  struct Case {
    std::function<void(Card&)> edit;
    const char* want;
  } cases[] = {
      {[](Card& c) { c.model_id = " /srv/m"; }, "card privacy check failed: model_id looks like a path:  /srv/m"},
      {[](Card& c) { c.model_id = "Model.GGUF"; }, "card privacy check failed: model_id looks like a path: Model.GGUF"},
      {[](Card& c) { c.model_id = "C:\\models\\m"; }, "card privacy check failed: model_id looks like a path: C:\\models\\m"},
      {[](Card& c) { c.model_id = "~x"; }, "card privacy check failed: model_id looks like a path: ~x"},
      {[](Card& c) { c.model_id = "c:"; }, "ok"},
      {[](Card& c) { c.model_id = "llama.bin"; }, "card privacy check failed: model_id contains leak marker .bin: llama.bin"},
      {[](Card& c) { c.canonical_id = "HOME/USERS/x"; },
       "card privacy check failed: canonical_id contains leak marker /users/: HOME/USERS/x"},
      {[](Card& c) { c.weight_hash = "a.safetensors.bin"; },
       "card privacy check failed: weight_hash contains leak marker .safetensors: a.safetensors.bin"},
      {[](Card& c) { c.addr_hints = {"/UNIX/tmp/s"}; }, "card privacy check failed: addr_hint is a filesystem path: /UNIX/tmp/s"},
      {[](Card& c) { c.addr_hints = {"/unix"}; }, "ok"},
      {[](Card& c) { c.addr_hints = {"/unix/a,b"}; }, "card privacy check failed: addr_hint is a filesystem path: /unix/a,b"},
      {[](Card& c) { c.capability.params = "8\nb"; }, "card is malformed: field contains a newline: 8\nb"},
      {[](Card& c) { c.region = "e\nu"; }, "card is malformed: field contains a newline: e\nu"},
      {[](Card& c) { c.swarm_public_key = std::string(64, 'A'); }, "ok"},
      {[](Card& c) { c.swarm_public_key = std::string(63, 'a'); },
       "card is malformed: swarm_public_key must be 64 hex chars: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {[](Card& c) { c.capability.modalities = {"a,b"}; }, "card is malformed: modality contains a delimiter: a,b"},
      {[](Card& c) { c.addr_hints = {"/ip4/1.2.3.4,x"}; }, "card is malformed: addr_hint contains a delimiter: /ip4/1.2.3.4,x"},
  };
  for (const auto& k : cases) {
    // A fresh card for each case keeps one edit from leaking into the next.
    Card c = sample();
    k.edit(c);
    auto p = protocol::card_privacy_check(c);
    // The field check runs once the privacy check has passed. That is why "/unix/a,b" is reported
    // as a filesystem path and not for its comma.
    auto f = p ? protocol::card_field_check(c) : base::Status<CardError>(p);
    EXPECT_EQ(f ? std::string("ok") : f.error().to_string(), k.want);
  }
}

TEST(CardVerify, OrderAndBindings) {
  const Card c = signed_card();
  EXPECT_EQ(verify_text(c), "ok");
  // Expiry is inclusive: a card is already expired when now equals expires_at, so 89999 is the
  // last second it holds.
  EXPECT_EQ(verify_text(c, 90000), "card expired (expires_at=90000 now=90000)");
  EXPECT_EQ(verify_text(c, 89999), "ok");
  EXPECT_EQ(verify_text(c, 0), "ok");  // signed_at in the future is accepted

  const std::string other = protocol::libp2p_peer_id_text(protocol::ed25519_public_key(seed_of(4)));
  std::string lower = c.libp2p_peer_id;
  // Peer id text is case-sensitive, so lowering it yields a different id. The cast matters because
  // std::tolower is undefined for negative char values.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The first two cases break two things at once to fix the order: schema version before missing
  // signature, and missing signature before algorithm. Algorithm 9 is unknown, while 2 is known
  // but unsupported. Cutting the signature to 86 characters removes its padding. The last five
  // edits leave well-formed values, so the signature is what fails.
  std::vector<std::pair<std::function<void(Card&)>, std::string>> cases = {
      {[](Card& x) { x.schema_version = 3; x.signature.clear(); }, "unsupported card schema version 3"},
      {[](Card& x) { x.signature.clear(); x.sig_alg = 2; }, "card missing signature or public key"},
      {[](Card& x) { x.sig_alg = 9; }, "card crypto error: unknown signature algorithm discriminant: 9"},
      {[](Card& x) { x.sig_alg = 2; }, "card crypto error: unsupported signature algorithm: MlDsa65"},
      {[](Card& x) { x.public_key.pop_back(); }, "card crypto error: bad public_key hex: "},
      {[](Card& x) { x.libp2p_peer_id.clear(); }, "card crypto error: missing libp2p_peer_id"},
      {[&](Card& x) { x.libp2p_peer_id = other; }, "card peer_id mismatch: claimed=" + other + " derived=" + c.libp2p_peer_id},
      {[&](Card& x) { x.libp2p_peer_id = lower; }, "card peer_id mismatch: claimed=" + lower},
      {[](Card& x) { x.signature = x.signature.substr(0, 86); }, "card crypto error: base64 decode: "},
      {[](Card& x) { x.signed_at += 1; }, "card signature verification failed"},
      {[](Card& x) { x.capability.modalities.push_back("image"); }, "card signature verification failed"},
      {[](Card& x) { x.addr_hints = {"/dns/x/tcp/1"}; }, "card signature verification failed"},
      {[](Card& x) { x.aup_flags.uncensored = true; }, "card signature verification failed"},
      {[](Card& x) { x.pricing_mode = protocol::PricingMode::Paid; }, "card signature verification failed"},
  };
  for (auto& [edit, want] : cases) {
    Card x = c;
    edit(x);
    const std::string got = verify_text(x);
    // Compares just the length of the expected text, since some messages go on with decoder
    // details or a derived id.
    EXPECT_EQ(got.substr(0, want.size()), want);
  }
  // A v1 card leaves the swarm key out of the signed text; a v2 card covers it.
  Card v2 = signed_card(sample(2));
  EXPECT_EQ(verify_text(v2), "ok");
  // 64 hex digits are a well-formed swarm key, so the refusal comes from the signed text having
  // changed.
  v2.swarm_public_key = std::string(64, 'b');
  EXPECT_EQ(verify_text(v2), "card signature verification failed");
}

// A card signed by one key cannot claim another node's product-level id.
TEST(CardVerify, ProductPeerIdBoundToKey) {
  Card c = signed_card();
  const std::string own = c.velthorne_peer_id;
  c.velthorne_peer_id = "ffffffffffffffff";
  auto s = protocol::sign_card(c, seed_of(3));  // sign_card sets the real id again
  ASSERT_TRUE(s);
  EXPECT_EQ(s->velthorne_peer_id, own);
  // Forge: a card whose signed text names another id, signed by our key.
  Card forged = *s;
  forged.velthorne_peer_id = "ffffffffffffffff";
  const std::string text = protocol::card_signing_text(forged);
  // Signs by hand because sign_card would put the real id back. The signature is valid for the
  // altered text, which leaves the id derived from the key as the one thing that can expose the
  // mismatch.
  forged.signature = protocol::base64url_encode(*protocol::ed25519_sign(seed_of(3), base::as_bytes(text)));
  EXPECT_EQ(verify_text(forged), "card peer_id mismatch: claimed=ffffffffffffffff derived=" + own);
}

}  // namespace
