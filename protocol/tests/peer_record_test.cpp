/*
 * Checks the peer record from its byte forms to its signature. A record is written as CBOR and
 * JSON and must read back equal; both readers fill in the same defaults but differ in how strict
 * they are on numbers and arrays. sign_peer_record sets the public key, the libp2p id and a
 * signature over a fixed text. verify_peer_record checks these in a set order, so a record that
 * breaks several rules gives one predictable message. The signing and verifying tests start from
 * sample() or its signed form, both tied to one fixed seed, and edit a copy.
 */
#include "protocol/src/peer_record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/wire.hpp"

namespace VELTHORNE_UNITY_ID {

using protocol::PeerRecord;

std::string ascii_hex(std::string_view s) { return base::hex_encode(base::as_bytes(s)); }
base::Bytes unhex(std::string_view h) { return *base::hex_decode(h); }

protocol::Ed25519Seed seed_of(std::uint8_t b) {
  protocol::Ed25519Seed s;
  s.fill(b);
  return s;
}

PeerRecord sample() {
  PeerRecord r;
  // Must come from the same seed that signed_sample() signs with, since verification derives this
  // id from the public key again and refuses a mismatch.
  r.peer_id = protocol::velthorne_peer_id(protocol::ed25519_public_key(seed_of(5)));
  r.model_id = "llama/8b/int4/3f2a9c0d4e5b6a71";
  r.host = "203.0.113.7";
  r.port = 4001;
  r.region = "eu";
  r.load_pct = 50.0;
  r.throughput_tok_s = 12.25;
  r.queue_depth = 2;
  r.context_length = 8192;
  r.reputation_score = 0.5;
  r.updated_unix_ms = 1700000000000;
  return r;
}

PeerRecord signed_sample() {
  auto s = protocol::sign_peer_record(sample(), seed_of(5));
  EXPECT_TRUE(s);
  return *s;
}

// Folds success and failure into one string, so that tables can hold either "ok" or the expected
// message.
std::string verify_text(const PeerRecord& r) {
  auto v = protocol::verify_peer_record(r);
  return v ? "ok" : v.error();
}

// Hand-derived start of the CBOR form: map(37) = b8 25, then text keys with
// 0x60+len heads and their values in table order.
TEST(PeerRecordForms, GoldenCborPrefix) {
  PeerRecord r;
  r.peer_id = "p";
  r.model_id = "m";
  r.host = "h";
  r.port = 4001;  // 19 0fa1
  r.load_pct = 1.5;  // half float f9 3e00
  // For keys this short the head is 0x60 plus the length: 67 for peer_id (7), 6b for operator_id
  // (11). The unset optional fields are written as null, f6, and not left out, so the map size
  // stays 37.
  const std::string want_prefix = "b825" "67" + ascii_hex("peer_id") + "61" + ascii_hex("p") + "68" + ascii_hex("model_id") +
                                  "61" + ascii_hex("m") + "64" + ascii_hex("host") + "61" + ascii_hex("h") + "64" +
                                  ascii_hex("port") + "190fa1" "6b" + ascii_hex("operator_id") + "f6" "66" +
                                  ascii_hex("region") + "f6" "68" + ascii_hex("load_pct") + "f93e00" "6b" +
                                  ascii_hex("daemon_mode") + "66" + ascii_hex("policy");
  const std::string got = base::hex_encode(protocol::peer_record_to_cbor(r));
  EXPECT_EQ(got.substr(0, want_prefix.size()), want_prefix);
  // The tail: signature "", sig_alg 1, updated_unix_ms 0.
  const std::string want_tail = "69" + ascii_hex("signature") + "60" "67" + ascii_hex("sig_alg") + "01" "6f" +
                                ascii_hex("updated_unix_ms") + "00";
  EXPECT_EQ(got.substr(got.size() - want_tail.size()), want_tail);
  // Booleans are simple values 20/21.
  EXPECT_NE(got.find("75" + ascii_hex("runtime_gpu_available") + "f4"), std::string::npos);
}

TEST(PeerRecordForms, MinimalMapTakesDefaults) {
  // a4 opens a map of four pairs; the other 33 fields must come from the defaults of a fresh
  // PeerRecord.
  const std::string m4 = "a4" "67" + ascii_hex("peer_id") + "61" + ascii_hex("p") + "68" + ascii_hex("model_id") + "61" +
                         ascii_hex("m") + "64" + ascii_hex("host") + "61" + ascii_hex("h") + "64" + ascii_hex("port") + "01";
  auto r = protocol::peer_record_from_cbor(unhex(m4 + "ff"));  // trailing bytes ignored
  ASSERT_TRUE(r) << r.error();
  PeerRecord want;
  want.peer_id = "p";
  want.model_id = "m";
  want.host = "h";
  want.port = 1;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(r->daemon_mode, "policy");
  EXPECT_EQ(r->runtime_backend, "toy_cpu");
  EXPECT_EQ(r->nat_type, "unknown");
  EXPECT_EQ(r->sig_alg, 1);
  EXPECT_FALSE(r->region.has_value());

  // Leading tags are skipped (55799, self-described CBOR).
  EXPECT_TRUE(protocol::peer_record_from_cbor(unhex("d9d9f7" + m4)));
  // Cuts off the a4 head and the last 12 hex digits (key head 64, the 8 digits of "port", value
  // 01), then puts a3 in front for three pairs.
  const std::string no_port = "a3" + m4.substr(2, m4.size() - 2 - (2 + 8 + 2));
  EXPECT_EQ(protocol::peer_record_from_cbor(unhex(no_port)).error(), "cbor decode: missing field `port`");
  // A CBOR array is refused.
  EXPECT_EQ(protocol::peer_record_from_cbor(unhex("80")).error(), "cbor decode: invalid type: sequence, expected struct PeerRecord");
}

TEST(PeerRecordForms, ValueRules) {
  // Unlike in the test above, the map head is left off, so that a case can add a fifth pair and
  // choose a5 or a4 itself.
  const std::string m4 = "67" + ascii_hex("peer_id") + "61" + ascii_hex("p") + "68" + ascii_hex("model_id") + "61" +
                         ascii_hex("m") + "64" + ascii_hex("host") + "61" + ascii_hex("h") + "64" + ascii_hex("port") + "01";
  const std::string load = "68" + ascii_hex("load_pct");
  // CBOR float fields need a float.
  EXPECT_EQ(protocol::peer_record_from_cbor(unhex("a5" + m4 + load + "00")).error(),
            "cbor decode: invalid type: integer `0`, expected f64");
  // fa3fc00000 is 1.5 as a 32-bit float: a narrower float will do for an f64 field, an integer
  // will not.
  EXPECT_TRUE(protocol::peer_record_from_cbor(unhex("a5" + m4 + load + "fa3fc00000")));
  // Unknown key with nested value skipped; repeated host refused.
  EXPECT_TRUE(protocol::peer_record_from_cbor(unhex("a5" + m4 + "63" + ascii_hex("zzz") + "a1" "61" "61" "82" "a0" "80")));
  // The repeat is refused even though both values are "h".
  EXPECT_EQ(protocol::peer_record_from_cbor(unhex("a5" + m4 + "64" + ascii_hex("host") + "61" "68")).error(),
            "cbor decode: duplicate field `host`");
  // port 65536 in CBOR.
  const std::string big_port = "a4" + m4.substr(0, m4.size() - 2) + "1a00010000";
  EXPECT_EQ(protocol::peer_record_from_cbor(unhex(big_port)).error(),
            "cbor decode: invalid value: integer `65536`, expected u16");
  // A key longer than the 4 KiB scratch area.
  const std::string long_key = "a5" + m4 + "791001" + std::string(2 * 4097, '6') + "00";
  EXPECT_EQ(protocol::peer_record_from_cbor(unhex(long_key)).error().rfind("cbor decode: map key longer", 0), 0u);

  // JSON is looser than CBOR: an integer will do for a float, and an array is read by position,
  // with defaults after the four leading fields. Null suits the optional region but not the string
  // daemon_mode. Messages end with the place where reading stopped: column 53 is the last digit of
  // 65536, column 39 the closing brace at which host is found to be absent.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"peer_id":"p","model_id":"m","host":"h","port":1,"load_pct":0})", "ok"},
      {R"({"peer_id":"p","model_id":"m","host":"h","port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 53"},
      {R"({"peer_id":"p","model_id":"m","port":1})", "missing field `host` at line 1 column 39"},
      {R"({"peer_id":"p","model_id":"m","host":"h","host":"h","port":1})", "duplicate field `host` at line 1 column 48"},
      {R"(["p","m","h"])", "invalid length 3, expected struct PeerRecord with 37 elements at line 1 column 13"},
      {R"(["p","m","h",1])", "ok"},
      {R"({"peer_id":"p","model_id":"m","host":"h","port":1,"region":null,"operator_id":"o"})", "ok"},
      {R"({"peer_id":"p","model_id":"m","host":"h","port":1,"daemon_mode":null})",
       "invalid type: null, expected a string at line 1 column 68"},
  };
  for (const auto& c : cases) {
    auto r = protocol::peer_record_from_json_text(c.json);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.json;
  }
  // More than 37 positional elements.
  std::string arr = R"(["p","m","h",1,null,null,0,"","","","","",0,false,0,0,"",0,0,0,0,"",0,0,0,0,0,"",false,"","","","","","",1,0)";
  // The text so far holds 37 values and an open bracket, so it can be closed here, or be given a
  // 38th value first, which is refused.
  EXPECT_TRUE(protocol::peer_record_from_json_text(arr + "]"));
  EXPECT_EQ(protocol::peer_record_from_json_text(arr + ",0]").error().rfind("trailing characters", 0), 0u);
}

TEST(PeerRecordForms, RoundTrips) {
  PeerRecord r = signed_sample();
  r.operator_id = "op";
  // Values that show up lost precision: 0.1 has no exact binary form, 1e-300 needs a wide
  // exponent, and the memory figure is the largest uint64, which a detour through double would
  // round.
  r.runtime_estimated_tokens_per_sec = 0.1;
  r.privacy_noise_variance = 1e-300;
  r.runtime_estimated_memory_mb = 18446744073709551615ull;
  r.requires_relay = true;
  auto c = protocol::peer_record_from_cbor(protocol::peer_record_to_cbor(r));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, r);
  auto j = protocol::peer_record_from_json_text(protocol::peer_record_to_json(r));
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(*j, r);
  // This reader takes an already parsed JSON tree, so its errors carry no line and column.
  auto v = protocol::peer_record_from_json_reader(nlohmann::json::parse(protocol::peer_record_to_json(r)));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, r);
  EXPECT_EQ(protocol::peer_record_from_json_reader(nlohmann::json::parse(R"({"peer_id":"p","model_id":"m","host":"h","port":70000})")).error(),
            "invalid value: integer `70000`, expected u16");
  // Non-finite floats: JSON null (and null does not read back as a float).
  PeerRecord inf = r;
  inf.load_pct = std::numeric_limits<double>::infinity();
  EXPECT_NE(protocol::peer_record_to_json(inf).find("\"load_pct\":null"), std::string::npos);
}

TEST(PeerRecordSigning, TextAndCoverage) {
  PeerRecord r = sample();
  // Pins the exact text that is signed: a version line, then name=value lines in a fixed order. A
  // change of order or number format would make existing signatures fail. Empty fields keep their
  // line, load_pct 50.0 is printed as 50, and the signature itself is not part of the text.
  EXPECT_EQ(protocol::peer_record_signing_text(r),
            "velthorne-peer-record-v3\nsig_alg=1\npeer_id=" + r.peer_id +
                "\nmodel_id=llama/8b/int4/3f2a9c0d4e5b6a71\ncanonical_model_id=\nhost=203.0.113.7\nhost_ipv6=\nport=4001"
                "\nlibp2p_peer_id=\npublic_key=\nrelay_address=\nrequires_relay=false\nnat_type=unknown\nregion=eu"
                "\nruntime_backend=toy_cpu\nruntime_model_id=\nlayer_start=0\nlayer_end=0\ntotal_layers=0"
                "\ncontext_length=8192\nmax_output_tokens=0\nthroughput_tok_s=12.25\nqueue_depth=2\nload_pct=50"
                "\nhardware_class=\nupdated_unix_ms=1700000000000");
  // An absent and an empty region both give "region=", so the signature does not tell them apart.
  PeerRecord absent = r, empty = r;
  absent.region.reset();
  empty.region = "";
  EXPECT_EQ(protocol::peer_record_signing_text(absent), protocol::peer_record_signing_text(empty));

  const PeerRecord s = signed_sample();
  EXPECT_EQ(s.public_key, protocol::public_key_hex(protocol::ed25519_public_key(seed_of(5))));
  EXPECT_EQ(s.libp2p_peer_id, protocol::libp2p_peer_id_text(protocol::ed25519_public_key(seed_of(5))));
  // 64 signature bytes in base64 are 22 groups of 4 characters, padding included.
  EXPECT_EQ(s.signature.size(), 88u);
  EXPECT_EQ(verify_text(s), "ok");

  // Unsigned fields may change; signed ones may not.
  std::vector<std::pair<const char*, std::function<void(PeerRecord&)>>> unsigned_edits = {
      {"operator_id", [](PeerRecord& x) { x.operator_id = "o"; }},
      {"daemon_mode", [](PeerRecord& x) { x.daemon_mode = "x"; }},
      {"runtime_target", [](PeerRecord& x) { x.runtime_target = "x"; }},
      {"quantization_mode", [](PeerRecord& x) { x.quantization_mode = "x"; }},
      {"quantization_bits", [](PeerRecord& x) { x.quantization_bits = 4; }},
      {"runtime_gpu_available", [](PeerRecord& x) { x.runtime_gpu_available = true; }},
      {"runtime_estimated_tokens_per_sec", [](PeerRecord& x) { x.runtime_estimated_tokens_per_sec = 3; }},
      {"runtime_estimated_memory_mb", [](PeerRecord& x) { x.runtime_estimated_memory_mb = 3; }},
      {"privacy_noise_variance", [](PeerRecord& x) { x.privacy_noise_variance = 3; }},
      {"reputation_score", [](PeerRecord& x) { x.reputation_score = 0.9; }},
      {"peer_public_key", [](PeerRecord& x) { x.peer_public_key = "x"; }},
  };
  for (auto& [name, edit] : unsigned_edits) {
    PeerRecord x = s;
    edit(x);
    EXPECT_EQ(verify_text(x), "ok") << name;
  }
  std::vector<std::pair<const char*, std::function<void(PeerRecord&)>>> signed_edits = {
      {"model_id", [](PeerRecord& x) { x.model_id += "x"; }},
      {"canonical_model_id", [](PeerRecord& x) { x.canonical_model_id = "x"; }},
      {"host", [](PeerRecord& x) { x.host = "x"; }},
      {"host_ipv6", [](PeerRecord& x) { x.host_ipv6 = "::1"; }},
      {"port", [](PeerRecord& x) { x.port = 1; }},
      {"relay_address", [](PeerRecord& x) { x.relay_address = "x"; }},
      {"requires_relay", [](PeerRecord& x) { x.requires_relay = true; }},
      {"nat_type", [](PeerRecord& x) { x.nat_type = "x"; }},
      {"region", [](PeerRecord& x) { x.region = "us"; }},
      {"runtime_backend", [](PeerRecord& x) { x.runtime_backend = "x"; }},
      {"runtime_model_id", [](PeerRecord& x) { x.runtime_model_id = "x"; }},
      {"layer_start", [](PeerRecord& x) { x.layer_start = 1; }},
      {"layer_end", [](PeerRecord& x) { x.layer_end = 1; }},
      {"total_layers", [](PeerRecord& x) { x.total_layers = 1; }},
      {"context_length", [](PeerRecord& x) { x.context_length = 1; }},
      {"max_output_tokens", [](PeerRecord& x) { x.max_output_tokens = 1; }},
      {"throughput_tok_s", [](PeerRecord& x) { x.throughput_tok_s = 1; }},
      {"queue_depth", [](PeerRecord& x) { x.queue_depth = 3; }},
      {"load_pct", [](PeerRecord& x) { x.load_pct = 51; }},
      {"hardware_class", [](PeerRecord& x) { x.hardware_class = "x"; }},
      {"updated_unix_ms", [](PeerRecord& x) { x.updated_unix_ms += 1; }},
  };
  // The edits must set values unlike those of sample(), or the text would stay the same and the
  // signature still match. peer_id, public_key, libp2p_peer_id and sig_alg are signed as well, but
  // are left to the tests below.
  for (auto& [name, edit] : signed_edits) {
    PeerRecord x = s;
    edit(x);
    EXPECT_EQ(verify_text(x), "signature verification failed") << name;
  }
}

TEST(PeerRecordVerify, CheckOrder) {
  // Some edits break more than one rule, which shows the order. An empty signature is reported
  // before a missing libp2p id. A changed sig_alg or libp2p_peer_id also alters the signed text,
  // yet its own message comes before "signature verification failed". Cutting the signature to 86
  // characters removes the "==" padding, which the decoder insists on.
  const PeerRecord s = signed_sample();
  // A well-formed id of another key, so it is refused for not matching the record's own key and
  // not for its form.
  const std::string other_libp2p = protocol::libp2p_peer_id_text(protocol::ed25519_public_key(seed_of(6)));
  std::vector<std::pair<std::function<void(PeerRecord&)>, std::string>> cases = {
      {[](PeerRecord& x) { x.signature.clear(); x.libp2p_peer_id.clear(); }, "missing signature or public_key"},
      {[](PeerRecord& x) { x.public_key.clear(); }, "missing signature or public_key"},
      {[](PeerRecord& x) { x.sig_alg = 0; }, "unknown signature algorithm discriminant: 0"},
      {[](PeerRecord& x) { x.sig_alg = 3; }, "unsupported signature algorithm: HybridEd25519MlDsa65"},
      {[](PeerRecord& x) { x.sig_alg = 2; }, "unsupported signature algorithm: MlDsa65"},
      {[](PeerRecord& x) { x.libp2p_peer_id.clear(); }, "missing libp2p_peer_id"},
      {[&](PeerRecord& x) { x.libp2p_peer_id = other_libp2p; },
       "peer_id mismatch: record=" + other_libp2p + " derived=" + s.libp2p_peer_id},
      {[](PeerRecord& x) { x.signature = x.signature.substr(0, 86); }, "base64 decode failed: "},
  };
  for (auto& [edit, want] : cases) {
    PeerRecord x = s;
    edit(x);
    const std::string got = verify_text(x);
    // Only a prefix is compared, because the base64 message goes on with the decoder's own detail.
    EXPECT_EQ(got.substr(0, want.size()), want);
  }
  PeerRecord upper = s;
  for (char& c : upper.public_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The key is signed as stored, so only the hex parse accepts upper case.
  EXPECT_EQ(verify_text(upper), "signature verification failed");
  PeerRecord short_key = s;
  // Leaves 63 hex digits, an odd count that cannot form whole bytes.
  short_key.public_key.pop_back();
  EXPECT_EQ(verify_text(short_key).rfind("bad public_key hex: ", 0), 0u);
}

// Records must not name another node: the product-level id is checked
// against the signing key too.
TEST(PeerRecordVerify, ProductPeerIdBoundToKey) {
  PeerRecord r = sample();
  r.peer_id = "0000000000000000";
  // Signing does not check peer_id, so the signature is valid and the refusal comes from comparing
  // the id with the key.
  auto s = protocol::sign_peer_record(r, seed_of(5));
  ASSERT_TRUE(s);
  EXPECT_EQ(verify_text(*s), "velthorne peer_id mismatch: record=0000000000000000 derived=" +
                                 protocol::velthorne_peer_id(protocol::ed25519_public_key(seed_of(5))));
}

TEST(PeerRecordKeys, DhtKeysAndKnownProviders) {
  // A record key is the provider key plus a slash and the libp2p id, so peers that serve the same
  // model share a prefix.
  EXPECT_EQ(base::as_chars(protocol::dht_record_key("a/b/c/d", "12D3KooWX")), "/velthorne/model/a/b/c/d/12D3KooWX");
  EXPECT_EQ(base::as_chars(protocol::dht_provider_key("a/b/c/d")), "/velthorne/model/a/b/c/d");
  std::string out;
  // The object writes into out, which is complete only after close(). The field is written twice
  // just to show both shapes, an empty array and a filled one.
  protocol::JsonObject o(out);
  protocol::json_field_known_providers(o, {});
  protocol::json_field_known_providers(o, {{"m", "v", "l"}, {"m2", "v2", "l2"}});
  o.close();
  EXPECT_EQ(out, R"({"known_providers":[],"known_providers":[{"model_id":"m","velthorne_peer_id":"v","libp2p_peer_id":"l"},)"
                 R"({"model_id":"m2","velthorne_peer_id":"v2","libp2p_peer_id":"l2"}]})");
}

// A signed record of a model id that only a hostile node would choose (one
// that sorts before every real name, or carries control bytes for a reader's
// terminal) is refused like a bad signature; engines' real names pass.
TEST(PeerRecordVerify, ModelIdsOfASaneShapeOnly) {
  struct Case {
    std::string model_id;
    std::string want;  // "ok" or the refusal
  };
  // The first byte has a stricter rule than the rest: "-m" fails at the start although "-" is
  // allowed later. The length limit counts bytes, so 256 pass and 257 do not. Offsets are in bytes
  // too, and the first byte that breaks the rule is the one reported, C3 for the two-byte letter.
  const std::vector<Case> cases = {
      {"tinyfake:1b", "ok"},
      {"llama/8b/int4/3f2a9c0d4e5b6a71", "ok"},
      {"hf.co/bartowski/Llama-3.2-3B-Instruct-GGUF:Q4_K_M", "ok"},
      {"qwen2.5-coder:7b+ctx@32k", "ok"},
      {"0", "ok"},
      {std::string(protocol::kMaxModelIdBytes, 'a'), "ok"},
      {"", "model_id refused: empty"},
      {"!", "model_id refused: does not start with a letter or digit"},
      {"-m", "model_id refused: does not start with a letter or digit"},
      {" m", "model_id refused: does not start with a letter or digit"},
      {"m\x1b[2Jx", "model_id refused: byte 0x1B at offset 1 is not a letter, digit or one of . _ - : / + @"},
      {"m\n", "model_id refused: byte 0x0A at offset 1 is not a letter, digit or one of . _ - : / + @"},
      {"my model", "model_id refused: byte 0x20 at offset 2 is not a letter, digit or one of . _ - : / + @"},
      {"m\xc3\xa9", "model_id refused: byte 0xC3 at offset 1 is not a letter, digit or one of . _ - : / + @"},
      {std::string(protocol::kMaxModelIdBytes + 1, 'a'), "model_id refused: longer than 256 bytes (257)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_id.substr(0, 40));
    PeerRecord r = sample();
    r.model_id = c.model_id;
    // Signing accepts these ids, so the signature is good and a refusal comes from the shape check
    // in verification.
    auto s = protocol::sign_peer_record(r, seed_of(5));
    ASSERT_TRUE(s);
    EXPECT_EQ(verify_text(*s), c.want);
  }
}

}  // namespace
