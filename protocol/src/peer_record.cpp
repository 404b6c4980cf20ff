/*
 * Converts peer records to and from JSON and CBOR, and signs and verifies them over a canonical
 * text. The decoders share one field table, while the JSON and CBOR writers list the fields by
 * hand, so a new field has to be added in all three places. Signing fills in the key-derived
 * fields before it builds the text; verification checks the ids against the key, rebuilds the text
 * from the record and tests the signature over it. The signature covers just the fields placed in
 * that text.
 */
#include "protocol/src/peer_record.hpp"

#include <cstdio>

#include "protocol/src/conventions.hpp"
#include "protocol/src/wire.hpp"

namespace protocol {

namespace bj = base::json;

namespace {

using F = bj::Field<PeerRecord>;
using P = bj::Presence;

// Float fields: any JSON number; in CBOR only a float of some width.
bj::St read_float(bj::Reader& r, double& out) { return r.binary() ? bj::read_float_only(r, out) : bj::read_f64(r, out); }
bj::St read_opt_text(bj::Reader& r, std::optional<std::string>& out) {
  return bj::read_opt(r, out, [](bj::Reader& rr, std::string& s) { return bj::read_string(rr, s); });
}

// The stringised member name is the wire key, so renaming a member read through one of these
// macros also changes the format. The macro has to fit the member's type, since its reader fills
// the member directly.
#define VEL_STR(name) F{#name, P::kOptional, [](bj::Reader& r, PeerRecord& o) { return bj::read_string(r, o.name); }}
#define VEL_U32(name) F{#name, P::kOptional, [](bj::Reader& r, PeerRecord& o) { return bj::read_u32(r, o.name); }}
#define VEL_F64(name) F{#name, P::kOptional, [](bj::Reader& r, PeerRecord& o) { return read_float(r, o.name); }}
#define VEL_BOOL(name) F{#name, P::kOptional, [](bj::Reader& r, PeerRecord& o) { return bj::read_bool(r, o.name); }}

// Built once, on the first call; C++ makes the initialisation of a local static thread-safe, so
// concurrent decoders can share it. Only peer_id, model_id, host and port are required. The other
// fields may be missing, and then the default from PeerRecord stands, such as "unknown" for
// nat_type.
const bj::StructSpec<PeerRecord>& spec() {
  static const bj::StructSpec<PeerRecord> s{
      "PeerRecord",
      {
          F{"peer_id", P::kRequired, [](bj::Reader& r, PeerRecord& o) { return bj::read_string(r, o.peer_id); }},
          F{"model_id", P::kRequired, [](bj::Reader& r, PeerRecord& o) { return bj::read_string(r, o.model_id); }},
          F{"host", P::kRequired, [](bj::Reader& r, PeerRecord& o) { return bj::read_string(r, o.host); }},
          F{"port", P::kRequired, [](bj::Reader& r, PeerRecord& o) { return bj::read_u16(r, o.port); }},
          F{"operator_id", P::kOptional, [](bj::Reader& r, PeerRecord& o) { return read_opt_text(r, o.operator_id); }},
          F{"region", P::kOptional, [](bj::Reader& r, PeerRecord& o) { return read_opt_text(r, o.region); }},
          VEL_F64(load_pct),
          VEL_STR(daemon_mode),
          VEL_STR(runtime_backend),
          VEL_STR(runtime_target),
          VEL_STR(runtime_model_id),
          VEL_STR(quantization_mode),
          VEL_U32(quantization_bits),
          VEL_BOOL(runtime_gpu_available),
          VEL_F64(runtime_estimated_tokens_per_sec),
          F{"runtime_estimated_memory_mb", P::kOptional,
            [](bj::Reader& r, PeerRecord& o) { return bj::read_u64(r, o.runtime_estimated_memory_mb); }},
          VEL_STR(canonical_model_id),
          VEL_U32(context_length),
          VEL_U32(max_output_tokens),
          VEL_F64(throughput_tok_s),
          VEL_U32(queue_depth),
          VEL_STR(hardware_class),
          VEL_F64(privacy_noise_variance),
          VEL_F64(reputation_score),
          VEL_U32(layer_start),
          VEL_U32(layer_end),
          VEL_U32(total_layers),
          VEL_STR(nat_type),
          VEL_BOOL(requires_relay),
          VEL_STR(relay_address),
          VEL_STR(host_ipv6),
          VEL_STR(peer_public_key),
          VEL_STR(libp2p_peer_id),
          VEL_STR(public_key),
          VEL_STR(signature),
          F{"sig_alg", P::kOptional, [](bj::Reader& r, PeerRecord& o) { return bj::read_u8(r, o.sig_alg); }},
          F{"updated_unix_ms", P::kOptional, [](bj::Reader& r, PeerRecord& o) { return bj::read_u64(r, o.updated_unix_ms); }},
      }};
  return s;
}

#undef VEL_STR
#undef VEL_U32
#undef VEL_F64
#undef VEL_BOOL

// Keys are read through a 4 KiB scratch area; nesting inside skipped values
// is limited to 256 levels.
constexpr bj::CborOptions kRecordCbor{256, true, 4096};

}  // namespace

bj::St read_peer_record(bj::Reader& r, PeerRecord& out) {
  // Clears what the caller's object held before; otherwise an optional field missing from the
  // input would keep its old value.
  out = PeerRecord{};
  return bj::read_struct(r, spec(), out);
}

base::Result<PeerRecord, std::string> peer_record_from_cbor(base::BytesView bytes) {
  // Decoding starts from a default record, so the defaults hold here just as in read_peer_record.
  auto r = cbor_map_record(bytes, spec(), PeerRecord{}, kRecordCbor);
  if (!r) return base::err("cbor decode: " + r.error().to_string());
  return std::move(r).value();
}

base::Result<PeerRecord, std::string> peer_record_from_json_text(std::string_view text) {
  auto r = bj::struct_from_json(text, spec());
  // The reader's text is passed on without a prefix, unlike the CBOR path, which puts "cbor
  // decode: " in front.
  if (!r) return base::err(r.error().to_string());
  return std::move(r).value();
}

base::Result<PeerRecord, std::string> peer_record_from_json_slice(base::BytesView bytes) {
  // Goes through the text version, so the same input gives the same record or error from either
  // function.
  return peer_record_from_json_text(base::as_chars(bytes));
}

base::Result<PeerRecord, std::string> peer_record_from_json_reader(const nlohmann::json& value) {
  PeerRecord out;
  // The lambda fills the local record by reference. It is returned only after a successful parse,
  // so a half-filled record does not reach the caller.
  auto st = bj::parse_value(value, [&](bj::Reader& r) { return bj::read_struct(r, spec(), out); });
  if (!st) return base::err(st.error().to_string());
  return out;
}

std::string peer_record_to_json(const PeerRecord& r) {
  std::string out;
  // Only a starting capacity that spares reallocations; a longer record still grows the string.
  out.reserve(1024);
  JsonObject o(out);
  // Fields are written in the order of the table in spec() and of peer_record_to_cbor, which makes
  // the three lists easy to compare when one changes.
  o.str("peer_id", r.peer_id)
      .str("model_id", r.model_id)
      .str("host", r.host)
      .u64("port", r.port)
      .opt_str("operator_id", r.operator_id)
      .opt_str("region", r.region)
      .f64("load_pct", r.load_pct)
      .str("daemon_mode", r.daemon_mode)
      .str("runtime_backend", r.runtime_backend)
      .str("runtime_target", r.runtime_target)
      .str("runtime_model_id", r.runtime_model_id)
      .str("quantization_mode", r.quantization_mode)
      .u64("quantization_bits", r.quantization_bits)
      .boolean("runtime_gpu_available", r.runtime_gpu_available)
      .f64("runtime_estimated_tokens_per_sec", r.runtime_estimated_tokens_per_sec)
      .u64("runtime_estimated_memory_mb", r.runtime_estimated_memory_mb)
      .str("canonical_model_id", r.canonical_model_id)
      .u64("context_length", r.context_length)
      .u64("max_output_tokens", r.max_output_tokens)
      .f64("throughput_tok_s", r.throughput_tok_s)
      .u64("queue_depth", r.queue_depth)
      .str("hardware_class", r.hardware_class)
      .f64("privacy_noise_variance", r.privacy_noise_variance)
      .f64("reputation_score", r.reputation_score)
      .u64("layer_start", r.layer_start)
      .u64("layer_end", r.layer_end)
      .u64("total_layers", r.total_layers)
      .str("nat_type", r.nat_type)
      .boolean("requires_relay", r.requires_relay)
      .str("relay_address", r.relay_address)
      .str("host_ipv6", r.host_ipv6)
      .str("peer_public_key", r.peer_public_key)
      .str("libp2p_peer_id", r.libp2p_peer_id)
      .str("public_key", r.public_key)
      .str("signature", r.signature)
      .sig_alg(r.sig_alg)
      .u64("updated_unix_ms", r.updated_unix_ms);
  // Ends the object, so it has to come after the last field and before the string is returned.
  o.close();
  return out;
}

base::Bytes peer_record_to_cbor(const PeerRecord& r) {
  CborWriter w;
  // The map header announces the number of pairs in advance, so exactly kPeerRecordFields (37)
  // pairs must follow. A field added below without raising the constant would make the header
  // disagree with the content. The count does not depend on the values: operator_id and region are
  // part of the 37 even when they are unset.
  w.map(kPeerRecordFields);
  cbor_field_str(w, "peer_id", r.peer_id);
  cbor_field_str(w, "model_id", r.model_id);
  cbor_field_str(w, "host", r.host);
  cbor_field_u32(w, "port", r.port);
  cbor_field_opt_str(w, "operator_id", r.operator_id);
  cbor_field_opt_str(w, "region", r.region);
  cbor_field_f64(w, "load_pct", r.load_pct);
  cbor_field_str(w, "daemon_mode", r.daemon_mode);
  cbor_field_str(w, "runtime_backend", r.runtime_backend);
  cbor_field_str(w, "runtime_target", r.runtime_target);
  cbor_field_str(w, "runtime_model_id", r.runtime_model_id);
  cbor_field_str(w, "quantization_mode", r.quantization_mode);
  cbor_field_u32(w, "quantization_bits", r.quantization_bits);
  cbor_field_bool(w, "runtime_gpu_available", r.runtime_gpu_available);
  cbor_field_f64(w, "runtime_estimated_tokens_per_sec", r.runtime_estimated_tokens_per_sec);
  cbor_field_u64(w, "runtime_estimated_memory_mb", r.runtime_estimated_memory_mb);
  cbor_field_str(w, "canonical_model_id", r.canonical_model_id);
  cbor_field_u32(w, "context_length", r.context_length);
  cbor_field_u32(w, "max_output_tokens", r.max_output_tokens);
  cbor_field_f64(w, "throughput_tok_s", r.throughput_tok_s);
  cbor_field_u32(w, "queue_depth", r.queue_depth);
  cbor_field_str(w, "hardware_class", r.hardware_class);
  cbor_field_f64(w, "privacy_noise_variance", r.privacy_noise_variance);
  cbor_field_f64(w, "reputation_score", r.reputation_score);
  cbor_field_u32(w, "layer_start", r.layer_start);
  cbor_field_u32(w, "layer_end", r.layer_end);
  cbor_field_u32(w, "total_layers", r.total_layers);
  cbor_field_str(w, "nat_type", r.nat_type);
  cbor_field_bool(w, "requires_relay", r.requires_relay);
  cbor_field_str(w, "relay_address", r.relay_address);
  cbor_field_str(w, "host_ipv6", r.host_ipv6);
  cbor_field_str(w, "peer_public_key", r.peer_public_key);
  cbor_field_str(w, "libp2p_peer_id", r.libp2p_peer_id);
  cbor_field_str(w, "public_key", r.public_key);
  cbor_field_str(w, "signature", r.signature);
  cbor_field_sig_alg(w, r.sig_alg);
  cbor_field_u64(w, "updated_unix_ms", r.updated_unix_ms);
  return w.take();
}

std::string peer_record_signing_text(const PeerRecord& r) {
  SigningText t("velthorne-peer-record-v3");
  // Signer and verifier must produce identical bytes, so changing the tag, a field, its order or
  // its formatting invalidates signatures made earlier. The signature itself cannot be part of the
  // text. An unset region signs the same as an empty one. Fields not listed here, such as
  // operator_id, daemon_mode and reputation_score, can change without affecting the signature.
  t.num("sig_alg", r.sig_alg)
      .text("peer_id", r.peer_id)
      .text("model_id", r.model_id)
      .text("canonical_model_id", r.canonical_model_id)
      .text("host", r.host)
      .text("host_ipv6", r.host_ipv6)
      .num("port", r.port)
      .text("libp2p_peer_id", r.libp2p_peer_id)
      .text("public_key", r.public_key)
      .text("relay_address", r.relay_address)
      .boolean("requires_relay", r.requires_relay)
      .text("nat_type", r.nat_type)
      .text("region", r.region.value_or(""))
      .text("runtime_backend", r.runtime_backend)
      .text("runtime_model_id", r.runtime_model_id)
      .num("layer_start", r.layer_start)
      .num("layer_end", r.layer_end)
      .num("total_layers", r.total_layers)
      .num("context_length", r.context_length)
      .num("max_output_tokens", r.max_output_tokens)
      .f64("throughput_tok_s", r.throughput_tok_s)
      .num("queue_depth", r.queue_depth)
      .f64("load_pct", r.load_pct)
      .text("hardware_class", r.hardware_class)
      .num("updated_unix_ms", r.updated_unix_ms);
  return t.take();
}

// Works on its own copy of the record, so the caller has to use the returned one. It does not set
// peer_id or model_id: verify_peer_record accepts the result only if the caller has already stored
// the id that belongs to this seed's key and a well-formed model id.
base::Result<PeerRecord, std::string> sign_peer_record(PeerRecord r, const Ed25519Seed& seed) {
  const Ed25519PublicKey pk = ed25519_public_key(seed);
  // These three fields are part of the signing text, so they have to be set before it is built;
  // setting one afterwards would make verification fail.
  r.public_key = public_key_hex(pk);
  r.libp2p_peer_id = libp2p_peer_id_text(pk);
  r.sig_alg = 1;
  const std::string text = peer_record_signing_text(r);
  auto sig = ed25519_sign(seed, base::as_bytes(text));
  if (!sig) return base::err("sign failed: " + sig.error().message);
  // Stored last; the text leaves this field out, so filling it in does not disturb what was
  // signed.
  r.signature = base64url_encode(*sig);
  return r;
}

// Checks run in a fixed order and the first failure decides the error text. The cheap presence and
// identity checks come before the signature is decoded and tested.
base::Result<void, std::string> verify_peer_record(const PeerRecord& r) {
  if (r.signature.empty() || r.public_key.empty()) return base::err(std::string("missing signature or public_key"));
  // An unknown number and a known algorithm other than Ed25519 are refused separately, each with
  // its own error text.
  auto alg = sig_alg_try_from_u8(r.sig_alg);
  if (!alg) return base::err(alg.error().to_string());
  if (*alg != SigAlg::Ed25519) return base::err("unsupported signature algorithm: " + std::string(sig_alg_name(*alg)));
  auto key = parse_public_key_hex_text(r.public_key);
  if (!key) return base::err(std::move(key).error());
  if (r.libp2p_peer_id.empty()) return base::err(std::string("missing libp2p_peer_id"));
  // The libp2p id is recomputed from the public key and compared, so a record cannot combine one
  // node's key with another node's id.
  const std::string derived = libp2p_peer_id_text(*key);
  if (derived != r.libp2p_peer_id) {
    return base::err("peer_id mismatch: record=" + r.libp2p_peer_id + " derived=" + derived);
  }
  // The product-level id is signed too: it must be the one of the signing
  // key, or a node could publish records in another node's name.
  const std::string own_id = velthorne_peer_id(*key);
  if (!same_key_text(r.peer_id, own_id)) {
    return base::err("velthorne peer_id mismatch: record=" + r.peer_id + " derived=" + own_id);
  }
  auto sig = magnet_base64_decode(r.signature);
  if (!sig) return base::err(std::move(sig).error());
  // Rebuilt from the record's current fields: if a listed field was altered after signing, such as
  // port, the bytes differ and the check below fails.
  const std::string text = peer_record_signing_text(r);
  if (!ed25519_verify(*key, base::as_bytes(text), *sig)) return base::err(std::string("signature verification failed"));
  // A valid signature proves who wrote the model id, not that it is well formed, so the shape is
  // tested as well. Since this comes last, a record with both a bad signature and a bad id reports
  // the signature.
  if (auto why = model_id_shape_error(r.model_id)) return base::err("model_id refused: " + *why);
  return {};
}

std::optional<std::string> model_id_shape_error(std::string_view id) {
  if (id.empty()) return std::string("empty");
  // The limit counts bytes, not characters: 256 pass and 257 are refused.
  if (id.size() > kMaxModelIdBytes) {
    return "longer than " + std::to_string(kMaxModelIdBytes) + " bytes (" + std::to_string(id.size()) + ")";
  }
  // Plain ASCII ranges do not depend on the locale, as std::isalnum would. Taking an unsigned char
  // keeps bytes from 0x80 up out of the negative range, and they match none of the ranges.
  auto alnum = [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Reading id[0] relies on the empty check above. The first byte has a stricter rule than the
  // rest: "-x" is refused although "x-" passes.
  if (!alnum(static_cast<unsigned char>(id[0]))) return std::string("does not start with a letter or digit");
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (alnum(c) || c == '.' || c == '_' || c == '-' || c == ':' || c == '/' || c == '+' || c == '@') continue;
    char hex[8];
    // The text is four characters and a terminating zero, which fits the eight-byte buffer. For
    // "my model" the result begins "byte 0x20 at offset 2".
    std::snprintf(hex, sizeof hex, "0x%02X", c);
    return "byte " + std::string(hex) + " at offset " + std::to_string(i) +
           " is not a letter, digit or one of . _ - : / + @";
  }
  return std::nullopt;
}

base::Bytes dht_record_key(std::string_view model_id, std::string_view libp2p_peer_id) {
  // A model id may itself contain "/": "a/b" with peer "p" gives "/velthorne/model/a/b/p". The
  // parts therefore cannot be recovered by counting slashes.
  return base::to_bytes("/velthorne/model/" + std::string(model_id) + "/" + std::string(libp2p_peer_id));
}

base::Bytes dht_provider_key(std::string_view model_id) {
  // Has no peer part, so every publisher of a model arrives at the same key, whereas
  // dht_record_key differs per peer.
  return base::to_bytes("/velthorne/model/" + std::string(model_id));
}

void json_field_known_providers(JsonObject& o, const std::vector<KnownProvider>& providers) {
  // key() returns the string the outer object is being written to, so the array is appended to it
  // directly. An empty list gives [].
  std::string& out = o.key("known_providers");
  out.push_back('[');
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i) out.push_back(',');
    // The nested object writes to the same string, so it must be closed before the next comma or
    // the closing bracket is added.
    JsonObject e(out);
    e.str("model_id", providers[i].model_id)
        .str("velthorne_peer_id", providers[i].velthorne_peer_id)
        .str("libp2p_peer_id", providers[i].libp2p_peer_id);
    e.close();
  }
  out.push_back(']');
}

}  // namespace protocol
