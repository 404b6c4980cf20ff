/*
 * Reads, writes, signs and verifies cards. JSON and CBOR input pass through the same field tables,
 * so a field added there is read from both, while the two writers and the signing text list their
 * fields by hand and must be kept in step. sign_card and verify_card both rebuild the signing text
 * from the fields, so the encoding a card travelled in does not affect its signature. Reading a
 * card proves nothing about it: a caller must pass it to verify_card before relying on its
 * contents.
 */
#include "protocol/src/card.hpp"

#include "protocol/src/conventions.hpp"
#include "protocol/src/sig.hpp"
#include "protocol/src/wire.hpp"

namespace protocol {

namespace bj = base::json;

namespace {

using P = bj::Presence;

// The table is a function-local static: built on the first call, then shared by reference. The
// other tables here work the same way.
const bj::StructSpec<Capability>& capability_spec() {
  using F = bj::Field<Capability>;
  static const bj::StructSpec<Capability> s{
      "Capability",
      {
          F{"params", P::kOptional, [](bj::Reader& r, Capability& o) { return bj::read_string(r, o.params); }},
          F{"context_length", P::kOptional, [](bj::Reader& r, Capability& o) { return bj::read_u32(r, o.context_length); }},
          F{"max_output_tokens", P::kOptional, [](bj::Reader& r, Capability& o) { return bj::read_u32(r, o.max_output_tokens); }},
          F{"modalities", P::kOptional,
            [](bj::Reader& r, Capability& o) {
              return bj::read_seq(r, o.modalities, [](bj::Reader& rr, std::string& s) { return bj::read_string(rr, s); });
            }},
      }};
  return s;
}

// A card may leave out its rate card, but one that is present must have all three fields.
const bj::StructSpec<RateCard>& rate_card_spec() {
  using F = bj::Field<RateCard>;
  static const bj::StructSpec<RateCard> s{
      "RateCard",
      {
          F{"in_per_mtok", P::kRequired, [](bj::Reader& r, RateCard& o) { return bj::read_u64(r, o.in_per_mtok); }},
          F{"out_per_mtok", P::kRequired, [](bj::Reader& r, RateCard& o) { return bj::read_u64(r, o.out_per_mtok); }},
          F{"unit", P::kRequired, [](bj::Reader& r, RateCard& o) { return bj::read_string(r, o.unit); }},
      }};
  return s;
}

const bj::StructSpec<AupFlags>& aup_spec() {
  using F = bj::Field<AupFlags>;
  static const bj::StructSpec<AupFlags> s{
      "AupFlags",
      {
          F{"uncensored", P::kOptional, [](bj::Reader& r, AupFlags& o) { return bj::read_bool(r, o.uncensored); }},
          F{"nsfw", P::kOptional, [](bj::Reader& r, AupFlags& o) { return bj::read_bool(r, o.nsfw); }},
      }};
  return s;
}

bj::St read_str_list(bj::Reader& r, std::vector<std::string>& out) {
  return bj::read_seq(r, out, [](bj::Reader& rr, std::string& s) { return bj::read_string(rr, s); });
}

const bj::StructSpec<Card>& card_spec() {
  using F = bj::Field<Card>;
  static const bj::StructSpec<Card> s{
      "Card",
      {
          F{"schema_version", P::kOptional, [](bj::Reader& r, Card& o) { return bj::read_u32(r, o.schema_version); }},
          F{"velthorne_peer_id", P::kRequired, [](bj::Reader& r, Card& o) { return bj::read_string(r, o.velthorne_peer_id); }},
          F{"libp2p_peer_id", P::kOptional, [](bj::Reader& r, Card& o) { return bj::read_string(r, o.libp2p_peer_id); }},
          F{"public_key", P::kOptional, [](bj::Reader& r, Card& o) { return bj::read_string(r, o.public_key); }},
          F{"model_id", P::kRequired, [](bj::Reader& r, Card& o) { return bj::read_string(r, o.model_id); }},
          F{"canonical_id", P::kOptional, [](bj::Reader& r, Card& o) { return bj::read_string(r, o.canonical_id); }},
          F{"weight_hash", P::kOptional, [](bj::Reader& r, Card& o) { return bj::read_string(r, o.weight_hash); }},
          F{"capability", P::kOptional,
            [](bj::Reader& r, Card& o) {
              // Reset before reading, so that optional fields absent from the input take their
              // defaults instead of keeping what the object held.
              o.capability = Capability{};
              return bj::read_struct(r, capability_spec(), o.capability);
            }},
          F{"pricing_mode", P::kOptional,
            [](bj::Reader& r, Card& o) -> bj::St {
              std::string t;
              VEL_CHECK(bj::read_string(r, t));
              // An unfamiliar word is not a read error. It becomes Unknown and the word itself is
              // lost, so writing the card again gives "unknown".
              o.pricing_mode = pricing_mode_from_text(t);
              return {};
            }},
          F{"rate_card", P::kOptional,
            [](bj::Reader& r, Card& o) {
              // The writers put null where there is no rate card, so the reader has to take null
              // as well as an object.
              return bj::read_opt(r, o.rate_card,
                                  [](bj::Reader& rr, RateCard& rc) { return bj::read_struct(rr, rate_card_spec(), rc); });
            }},
          F{"aup_flags", P::kOptional,
            [](bj::Reader& r, Card& o) {
              o.aup_flags = AupFlags{};
              return bj::read_struct(r, aup_spec(), o.aup_flags);
            }},
          F{"region", P::kOptional,
            [](bj::Reader& r, Card& o) {
              return bj::read_opt(r, o.region, [](bj::Reader& rr, std::string& s) { return bj::read_string(rr, s); });
            }},
          F{"addr_hints", P::kOptional, [](bj::Reader& r, Card& o) { return read_str_list(r, o.addr_hints); }},
          F{"swarm_public_key", P::kOptional, [](bj::Reader& r, Card& o) { return bj::read_string(r, o.swarm_public_key); }},
          F{"signed_at", P::kRequired, [](bj::Reader& r, Card& o) { return bj::read_u64(r, o.signed_at); }},
          F{"expires_at", P::kRequired, [](bj::Reader& r, Card& o) { return bj::read_u64(r, o.expires_at); }},
          F{"sig_alg", P::kOptional, [](bj::Reader& r, Card& o) { return bj::read_u8(r, o.sig_alg); }},
          F{"signature", P::kOptional, [](bj::Reader& r, Card& o) { return bj::read_string(r, o.signature); }},
      }};
  return s;
}

constexpr bj::CborOptions kCardCbor{256, true};

// Items are not escaped: {"a,b"} and {"a", "b"} both give "a,b". card_field_check refuses commas
// in list items, which keeps the joined form unambiguous in the signing text.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += items[i];
  }
  return out;
}

// Independent of the locale; bytes outside A to Z, including those of multi-byte characters, stay
// as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Catches values that are a path as a whole: "/srv/m", "~/m", "model.GGUF" or "D:/m". An ordinary
// id such as "llama3/8b" passes, because a slash counts only at the start or after a drive letter.
// Paths embedded in longer text are left to the marker search in card_privacy_check.
bool looks_like_path(std::string_view value) {
  const std::string_view t = trim_unicode(value);
  if (t.empty()) return false;
  if (t[0] == '/' || t[0] == '\\' || t[0] == '~') return true;
  if (t.size() >= 5 && ascii_lower(t.substr(t.size() - 5)) == ".gguf") return true;
  // The length test comes first so that reading t[1] and t[2] stays within the text.
  return t.size() >= 3 && ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Appends to the given string, so card_to_json can have it write straight after the "capability"
// key.
void write_capability_json(std::string& out, const Capability& c) {
  JsonObject o(out);
  o.str("params", c.params)
      .u64("context_length", c.context_length)
      .u64("max_output_tokens", c.max_output_tokens)
      .str_array("modalities", c.modalities);
  o.close();
}

}  // namespace

// The meaning of a, b, text and text2 depends on kind. For kExpired, a is the expiry and b the
// current time; for kUnsupportedSchema, a is the version; for kPeerIdMismatch, text is the claimed
// id and text2 the derived one.
std::string CardError::to_string() const {
  switch (kind) {
    case Kind::kPrivacy: return "card privacy check failed: " + text;
    case Kind::kMalformed: return "card is malformed: " + text;
    case Kind::kUnsupportedSchema: return "unsupported card schema version " + std::to_string(a);
    case Kind::kMissingSignature: return "card missing signature or public key";
    case Kind::kBadSignature: return "card signature verification failed";
    case Kind::kPeerIdMismatch: return "card peer_id mismatch: claimed=" + text + " derived=" + text2;
    case Kind::kExpired: return "card expired (expires_at=" + std::to_string(a) + " now=" + std::to_string(b) + ")";
    case Kind::kCrypto: return "card crypto error: " + text;
  }
  return {};
}

// These words appear in JSON, in CBOR and in the signing text, so changing one would break the
// signatures of existing cards that use it. pricing_mode_from_text must be changed together with
// this function.
std::string_view pricing_mode_text(PricingMode m) {
  switch (m) {
    case PricingMode::Reciprocal: return "reciprocal";
    case PricingMode::Paid: return "paid";
    case PricingMode::AdSupported: return "ad_supported";
    case PricingMode::Unknown: return "unknown";
  }
  return "unknown";
}

PricingMode pricing_mode_from_text(std::string_view t) {
  if (t == "reciprocal") return PricingMode::Reciprocal;
  if (t == "paid") return PricingMode::Paid;
  if (t == "ad_supported") return PricingMode::AdSupported;
  return PricingMode::Unknown;
}

// Field names, their order and the way values are written are part of what is signed; a change to
// any of them makes existing signatures fail. The signature field is left out, since it is
// computed from this text. An absent rate card is signed as two zeros and an empty unit, an absent
// region as empty text.
std::string card_signing_text(const Card& c) {
  SigningText t("velthorne-card-v1");
  t.num("sig_alg", c.sig_alg)
      .num("schema_version", c.schema_version)
      .text("velthorne_peer_id", c.velthorne_peer_id)
      .text("libp2p_peer_id", c.libp2p_peer_id)
      .text("public_key", c.public_key)
      .text("model_id", c.model_id)
      .text("canonical_id", c.canonical_id)
      .text("weight_hash", c.weight_hash)
      .text("cap_params", c.capability.params)
      .num("cap_context_length", c.capability.context_length)
      .num("cap_max_output_tokens", c.capability.max_output_tokens)
      .text("cap_modalities", join(c.capability.modalities))
      .text("pricing_mode", pricing_mode_text(c.pricing_mode))
      .num("rate_in", c.rate_card ? c.rate_card->in_per_mtok : 0)
      .num("rate_out", c.rate_card ? c.rate_card->out_per_mtok : 0)
      .text("rate_unit", c.rate_card ? c.rate_card->unit : std::string())
      .boolean("aup_uncensored", c.aup_flags.uncensored)
      .boolean("aup_nsfw", c.aup_flags.nsfw)
      .text("region", c.region.value_or(""))
      .text("addr_hints", join(c.addr_hints))
      .num("signed_at", c.signed_at)
      .num("expires_at", c.expires_at);
  // Cards of schema 0 and 1 are signed without this field. Adding it for them too would make their
  // signatures fail.
  if (c.schema_version >= 2) t.text("swarm_public_key", c.swarm_public_key);
  return t.take();
}

// Keeps local file names out of a published card. The three id fields go through two tests, the
// shape of the whole value and then known fragments anywhere in it; address hints are tested only
// for a Unix socket prefix. The first hit ends the check.
base::Status<CardError> card_privacy_check(const Card& c) {
  static constexpr std::string_view kMarkers[] = {"/home/", "/users/", "\\users\\", "c:\\", ".gguf", ".safetensors", ".bin"};
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"model_id", &c.model_id}, {"canonical_id", &c.canonical_id}, {"weight_hash", &c.weight_hash}};
  for (const auto& [name, value] : fields) {
    if (looks_like_path(*value)) {
      return base::err(CardError::privacy(std::string(name) + " looks like a path: " + *value));
    }
    const std::string lower = ascii_lower(*value);
    for (std::string_view m : kMarkers) {
      if (lower.find(m) != std::string::npos) {
        return base::err(CardError::privacy(std::string(name) + " contains leak marker " + std::string(m) + ": " + *value));
      }
    }
  }
  for (const auto& hint : c.addr_hints) {
    if (starts_with(ascii_lower(hint), "/unix/")) {
      return base::err(CardError::privacy("addr_hint is a filesystem path: " + hint));
    }
  }
  return {};
}

// Refuses characters that act as delimiters, so that one value cannot be taken for several in the
// signing text. Single values may contain commas but no newline; list items may contain neither,
// because join puts commas between them.
base::Status<CardError> card_field_check(const Card& c) {
  // Stands in for an absent region or rate card, so the pointers below are never null. It must
  // outlive the loop that reads them.
  const std::string empty;
  const std::string* texts[] = {&c.model_id,
                                &c.canonical_id,
                                &c.weight_hash,
                                &c.velthorne_peer_id,
                                &c.capability.params,
                                c.region ? &*c.region : &empty,
                                c.rate_card ? &c.rate_card->unit : &empty,
                                &c.swarm_public_key};
  for (const std::string* t : texts) {
    if (t->find('\n') != std::string::npos) return base::err(CardError::malformed("field contains a newline: " + *t));
  }
  // An empty key means the card names none and is accepted; otherwise exactly 64 hex digits are
  // needed, in either letter case.
  if (!c.swarm_public_key.empty() && !is_hex64(c.swarm_public_key)) {
    return base::err(CardError::malformed("swarm_public_key must be 64 hex chars: " + c.swarm_public_key));
  }
  for (const auto& m : c.capability.modalities) {
    if (m.find_first_of(",\n") != std::string::npos) {
      return base::err(CardError::malformed("modality contains a delimiter: " + m));
    }
  }
  for (const auto& h : c.addr_hints) {
    if (h.find_first_of(",\n") != std::string::npos) {
      return base::err(CardError::malformed("addr_hint contains a delimiter: " + h));
    }
  }
  return {};
}

// The checks run in a fixed order and the first failure is the one reported. Text checks and id
// comparisons come before the signature, and expiry comes last, so a card that is both forged and
// expired is reported as having a bad signature. On success the result is a copy of the card as
// given.
base::Result<Card, CardError> verify_card(const Card& c, std::uint64_t now_ms) {
  if (c.schema_version > 2) return base::err(CardError::unsupported_schema(c.schema_version));
  VEL_CHECK(card_privacy_check(c));
  VEL_CHECK(card_field_check(c));
  if (c.signature.empty() || c.public_key.empty()) return base::err(CardError::missing_signature());
  auto alg = sig_alg_try_from_u8(c.sig_alg);
  if (!alg) return base::err(CardError::crypto(alg.error().to_string()));
  // A number can name a known algorithm and still be refused here, because the verification below
  // handles Ed25519 only.
  if (*alg != SigAlg::Ed25519) {
    return base::err(CardError::crypto("unsupported signature algorithm: " + std::string(sig_alg_name(*alg))));
  }
  auto key = parse_public_key_hex_text(c.public_key);
  if (!key) return base::err(CardError::crypto(std::move(key).error()));
  if (c.libp2p_peer_id.empty()) return base::err(CardError::crypto("missing libp2p_peer_id"));
  // The id is derived again from the public key and compared as exact text, so a card cannot pair
  // its own key with a different peer's id.
  const std::string derived = libp2p_peer_id_text(*key);
  if (derived != c.libp2p_peer_id) return base::err(CardError::peer_id_mismatch(c.libp2p_peer_id, derived));
  // The product-level id is signed but must also belong to the key, or a
  // card could claim another node's name.
  const std::string own_id = velthorne_peer_id(*key);
  if (!same_key_text(c.velthorne_peer_id, own_id)) {
    return base::err(CardError::peer_id_mismatch(c.velthorne_peer_id, own_id));
  }
  auto sig = base64url_decode(c.signature);
  if (!sig) return base::err(CardError::crypto(std::move(sig).error().text));
  // Kept in a named variable because as_bytes gives only a view, which needs the text to stay
  // alive during verification.
  const std::string text = card_signing_text(c);
  if (!ed25519_verify(*key, base::as_bytes(text), *sig)) return base::err(CardError::bad_signature());
  // The expiry moment itself is already too late: with expires_at 1000, a card passes at 999 and
  // fails at 1000.
  if (now_ms >= c.expires_at) return base::err(CardError::expired(c.expires_at, now_ms));
  return c;
}

// The caller sets the other fields first, including schema_version, signed_at and expires_at,
// which are signed as they stand. Changing a signed field afterwards requires signing again. The
// card is taken by value, so the caller's own copy stays unsigned.
base::Result<Card, CardError> sign_card(Card c, const std::array<std::uint8_t, 32>& seed) {
  const Ed25519PublicKey pk = ed25519_public_key(seed);
  // The key, both ids and the algorithm number are part of the signing text, so they must be
  // filled in before it is built. Whatever the caller had put there is overwritten.
  c.public_key = public_key_hex(pk);
  c.libp2p_peer_id = libp2p_peer_id_text(pk);
  c.velthorne_peer_id = velthorne_peer_id(pk);
  // This number must remain the one that sig_alg_try_from_u8 maps to Ed25519, or verify_card would
  // refuse cards signed here.
  c.sig_alg = 1;
  const std::string text = card_signing_text(c);
  auto sig = ed25519_sign(seed, base::as_bytes(text));
  if (!sig) return base::err(CardError::crypto("sign failed: " + sig.error().message));
  c.signature = base64url_encode(*sig);
  return c;
}

std::string card_to_json(const Card& c) {
  std::string out;
  out.reserve(1024);
  JsonObject o(out);
  o.u64("schema_version", c.schema_version)
      .str("velthorne_peer_id", c.velthorne_peer_id)
      .str("libp2p_peer_id", c.libp2p_peer_id)
      .str("public_key", c.public_key)
      .str("model_id", c.model_id)
      .str("canonical_id", c.canonical_id)
      .str("weight_hash", c.weight_hash);
  write_capability_json(o.key("capability"), c.capability);
  o.str("pricing_mode", pricing_mode_text(c.pricing_mode));
  if (c.rate_card) {
    std::string& rc = o.key("rate_card");
    // The nested object is closed before the outer one goes on to its next field.
    JsonObject r(rc);
    r.u64("in_per_mtok", c.rate_card->in_per_mtok).u64("out_per_mtok", c.rate_card->out_per_mtok).str("unit", c.rate_card->unit);
    r.close();
  } else {
    o.raw("rate_card", "null");
  }
  {
    std::string& af = o.key("aup_flags");
    JsonObject a(af);
    a.boolean("uncensored", c.aup_flags.uncensored).boolean("nsfw", c.aup_flags.nsfw);
    a.close();
  }
  o.opt_str("region", c.region)
      .str_array("addr_hints", c.addr_hints)
      .str("swarm_public_key", c.swarm_public_key)
      .u64("signed_at", c.signed_at)
      .u64("expires_at", c.expires_at)
      .sig_alg(c.sig_alg)
      .str("signature", c.signature);
  o.close();
  return out;
}

base::Bytes card_to_cbor(const Card& c) {
  CborWriter w;
  // CBOR states the number of entries up front, so this must equal the fields written below, with
  // a nested map counting as one. Adding a field means raising it to 19; the same holds for the
  // smaller maps of 4, 3 and 2.
  w.map(18);
  cbor_field_u32(w, "schema_version", c.schema_version);
  cbor_field_str(w, "velthorne_peer_id", c.velthorne_peer_id);
  cbor_field_str(w, "libp2p_peer_id", c.libp2p_peer_id);
  cbor_field_str(w, "public_key", c.public_key);
  cbor_field_str(w, "model_id", c.model_id);
  cbor_field_str(w, "canonical_id", c.canonical_id);
  cbor_field_str(w, "weight_hash", c.weight_hash);
  w.text("capability");
  w.map(4);
  cbor_field_str(w, "params", c.capability.params);
  cbor_field_u32(w, "context_length", c.capability.context_length);
  cbor_field_u32(w, "max_output_tokens", c.capability.max_output_tokens);
  w.text("modalities");
  cbor_write_str_array(w, c.capability.modalities);
  cbor_field_str(w, "pricing_mode", pricing_mode_text(c.pricing_mode));
  w.text("rate_card");
  if (c.rate_card) {
    w.map(3);
    cbor_field_u64(w, "in_per_mtok", c.rate_card->in_per_mtok);
    cbor_field_u64(w, "out_per_mtok", c.rate_card->out_per_mtok);
    cbor_field_str(w, "unit", c.rate_card->unit);
  } else {
    // The key is already written, so a value must follow even without a rate card; leaving it out
    // would make the next key its value.
    w.null();
  }
  w.text("aup_flags");
  w.map(2);
  cbor_field_bool(w, "uncensored", c.aup_flags.uncensored);
  cbor_field_bool(w, "nsfw", c.aup_flags.nsfw);
  cbor_field_opt_str(w, "region", c.region);
  w.text("addr_hints");
  cbor_write_str_array(w, c.addr_hints);
  cbor_field_str(w, "swarm_public_key", c.swarm_public_key);
  cbor_field_u64(w, "signed_at", c.signed_at);
  cbor_field_u64(w, "expires_at", c.expires_at);
  cbor_field_sig_alg(w, c.sig_alg);
  cbor_field_str(w, "signature", c.signature);
  return w.take();
}

std::string card_to_magnet(const Card& c) { return std::string(kCardMagnetPrefix) + base64url_encode(card_to_cbor(c)); }

// After an error, out may hold the fields read so far, and its earlier contents are gone.
bj::St read_card(bj::Reader& r, Card& out) {
  out = Card{};
  return bj::read_struct(r, card_spec(), out);
}

bj::Res<Card> card_from_json(std::string_view text) { return bj::struct_from_json(text, card_spec()); }

// For a card inside an already parsed JSON document. It uses the same table as card_from_json, so
// both apply the same field rules.
bj::Res<Card> card_from_json_value(const nlohmann::json& value) {
  Card out;
  auto st = bj::parse_value(value, [&](bj::Reader& r) { return bj::read_struct(r, card_spec(), out); });
  if (!st) return base::err(std::move(st).error());
  return out;
}

// Fields absent from the input keep the values of the default card passed here.
bj::Res<Card> card_from_cbor(base::BytesView bytes) { return cbor_map_record(bytes, card_spec(), Card{}, kCardCbor); }

// Undoes card_to_magnet step by step: prefix, base64url, CBOR. A failure in any step is reported
// as kCrypto, so only the message tells them apart. The signature is not checked.
base::Result<Card, CardError> card_from_magnet(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (!starts_with(t, kCardMagnetPrefix)) return base::err(CardError::crypto("not an velthorne:card: string"));
  auto body = base64url_decode(t.substr(kCardMagnetPrefix.size()));
  if (!body) return base::err(CardError::crypto(std::move(body).error().text));
  auto c = card_from_cbor(*body);
  if (!c) return base::err(CardError::crypto("cbor decode: " + c.error().to_string()));
  return std::move(c).value();
}

base::Result<Card, CardError> card_from_text(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  // The prefix alone decides the format. A damaged magnet is not tried as JSON, and any other text
  // gets a JSON error.
  if (starts_with(t, kCardMagnetPrefix)) return card_from_magnet(t);
  auto c = card_from_json(t);
  if (!c) return base::err(CardError::crypto("json decode: " + c.error().to_string()));
  return std::move(c).value();
}

}  // namespace protocol
