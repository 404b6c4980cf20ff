// Prints one JSON object per line, each a signed record of every kind made
// from fixed seeds: the record's JSON form, its CBOR / magnet form where it
// has one, and our signing text. The interop suite rebuilds the signing texts
// on its own and checks the signatures with another Ed25519 implementation.
#include <cstdio>
#include <string>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "protocol/src/card.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/credential.hpp"
#include "protocol/src/peer_record.hpp"
#include "protocol/src/remote_scope.hpp"

namespace {

// Repeats one byte through the whole seed, so the keys derived from it are the same on each run.
protocol::Ed25519Seed seed_of(std::uint8_t b) {
  protocol::Ed25519Seed s;
  s.fill(b);
  return s;
}

// The record goes in as it is, so it must already be valid JSON without line breaks, or the output
// is no longer one object per line. The other texts are quoted and escaped here.
void line(std::string_view kind, std::string_view json, std::string_view wire, std::string_view signing_text) {
  std::string out = "{\"kind\":";
  base::json::write_string(out, kind);
  out += ",\"record\":";
  out += json;
  out += ",\"wire\":";
  base::json::write_string(out, wire);
  out += ",\"signing_text\":";
  base::json::write_string(out, signing_text);
  out += "}\n";
  std::fputs(out.c_str(), stdout);
}

// Errors go to stderr, so stdout holds nothing but records. Returns the exit code for main to pass
// on.
int fail(const std::string& what) {
  std::fprintf(stderr, "velthorne-records-sample: %s\n", what.c_str());
  return 1;
}

}  // namespace

// Builds the records in order of dependence: the credential supplies the swarm key of the
// enrollment request and is embedded whole in the scope set. The first failure ends the run,
// leaving the lines already printed.
int main() {
  const auto node = seed_of(0x11);
  const auto node_pk = protocol::ed25519_public_key(node);

  protocol::PeerRecord r;
  // Derived from the same key that signs the record, so the id and the signature match.
  r.peer_id = protocol::velthorne_peer_id(node_pk);
  r.model_id = "llama/8b/int4/3f2a9c0d4e5b6a71";
  r.canonical_model_id = r.model_id;
  // The IP addresses used here come from ranges reserved for documentation.
  r.host = "198.51.100.4";
  r.port = 4001;
  r.region = "eu-west";
  // This and the throughput are exact in binary, so their decimal text needs no rounding.
  r.load_pct = 37.5;
  r.throughput_tok_s = 12.25;
  r.queue_depth = 3;
  r.context_length = 8192;
  r.max_output_tokens = 2048;
  r.layer_end = 31;
  r.total_layers = 32;
  r.nat_type = "full_cone";
  r.relay_address = "/ip4/203.0.113.9/tcp/4001/p2p/12D3KooWRelay/p2p-circuit";
  r.hardware_class = "gpu-24g";
  r.updated_unix_ms = 1765800000000;
  auto sr = protocol::sign_peer_record(r, node);
  if (!sr) return fail(sr.error());
  // CBOR is binary, so it is written as hex to fit in a JSON string.
  line("peer_record", protocol::peer_record_to_json(*sr), base::hex_encode(protocol::peer_record_to_cbor(*sr)),
       protocol::peer_record_signing_text(*sr));

  protocol::Card c;
  c.schema_version = 2;
  c.model_id = r.model_id;
  c.canonical_id = r.model_id;
  c.capability = {"8B", 8192, 2048, {"text", "vision"}};
  c.pricing_mode = protocol::PricingMode::Paid;
  c.rate_card = protocol::RateCard{150, 600, "credits"};
  c.aup_flags.nsfw = true;
  c.region = "eu-west";
  c.addr_hints = {"/ip4/198.51.100.4/tcp/4001", "/ip4/198.51.100.4/udp/4001/quic-v1"};
  // The swarm has its own key pair, separate from the node key that signs the card. The same seed
  // issues the credential below.
  c.swarm_public_key = protocol::public_key_hex(protocol::ed25519_public_key(seed_of(0x22)));
  c.signed_at = 1765800000000;
  // 600,000 seconds after signing, just under seven days.
  c.expires_at = 1766400000000;
  auto sc = protocol::sign_card(c, node);
  if (!sc) return fail(sc.error().to_string());
  line("card", protocol::card_to_json(*sc), protocol::card_to_magnet(*sc), protocol::card_signing_text(*sc));

  // The quotes in the label make the escaping visible in the output. The two times are 365 days
  // apart.
  auto cred = protocol::membership_credential_unsigned(protocol::public_key_hex(node_pk), r.peer_id, "lab \"west\"",
                                                       1765800000000, 1797336000000);
  // Changed before issuing, so the issuer signs the record with these values.
  cred.schema_version = 2;
  cred.capabilities = protocol::CAP_SERVE | protocol::CAP_CONTROL;
  auto ic = protocol::issue_membership_credential(cred, base::hex_encode(seed_of(0x22)));
  if (!ic) return fail(ic.error().to_string());
  line("credential", protocol::membership_credential_to_json(*ic), protocol::credential_to_magnet(*ic),
       protocol::credential_signing_text(*ic));

  protocol::EnrollmentRequest e;
  e.swarm_public_key = ic->swarm_public_key;
  e.member_velthorne_peer_id = r.peer_id;
  e.label = "laptop";
  // One second before the credential's issue time; the scope set below comes one second after it.
  e.requested_at = 1765799999000;
  auto se = protocol::sign_enrollment_request(e, node);
  if (!se) return fail(se.error().to_string());
  line("enrollment", protocol::enrollment_request_to_json(*se), protocol::enrollment_to_magnet(*se),
       protocol::enrollment_signing_text(*se));

  protocol::RemoteScopeSet s;
  s.model_id = r.model_id;
  s.scope = "private";
  s.issued_at_ms = 1765800001000;
  s.credential = *ic;
  auto ss = protocol::sign_remote_scope_set(s, node);
  if (!ss) return fail(ss.error());
  // A scope set is printed without a wire form, so that field is an empty string and the key is
  // still present.
  line("remote_scope_set", base::as_chars(protocol::remote_scope_set_to_json(*ss)), "",
       protocol::remote_scope_signing_text(*ss));
  return 0;
}
