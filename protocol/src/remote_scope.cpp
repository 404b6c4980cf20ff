/*
 * Converts the remote-scope command and its acknowledgement to and from JSON, and signs and checks
 * the command. A sender can fill in a RemoteScopeSet, sign it and serialise it; a receiver parses
 * it, then checks the signature and the timestamp in separate calls, since parsing looks only at
 * the shape of the data. Signing and checking build their message with the same function, so the
 * signature covers that text and not the JSON.
 */
#include "protocol/src/remote_scope.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/wire.hpp"

namespace protocol {

namespace bj = base::json;

namespace {

using P = bj::Presence;

// The table is built on the first call and reused. An absent schema_version or command_sig keeps
// the member's default, 1 or the empty string, and the empty signature is then refused by
// check_remote_scope_signature.
const bj::StructSpec<RemoteScopeSet>& set_spec() {
  using F = bj::Field<RemoteScopeSet>;
  static const bj::StructSpec<RemoteScopeSet> s{
      "RemoteScopeSet",
      {
          F{"schema_version", P::kOptional, [](bj::Reader& r, RemoteScopeSet& o) { return bj::read_u32(r, o.schema_version); }},
          F{"model_id", P::kRequired, [](bj::Reader& r, RemoteScopeSet& o) { return bj::read_string(r, o.model_id); }},
          F{"scope", P::kRequired, [](bj::Reader& r, RemoteScopeSet& o) { return bj::read_string(r, o.scope); }},
          F{"issued_at_ms", P::kRequired, [](bj::Reader& r, RemoteScopeSet& o) { return bj::read_u64(r, o.issued_at_ms); }},
          F{"credential", P::kRequired, [](bj::Reader& r, RemoteScopeSet& o) { return read_membership_credential(r, o.credential); }},
          F{"command_sig", P::kOptional, [](bj::Reader& r, RemoteScopeSet& o) { return bj::read_string(r, o.command_sig); }},
      }};
  return s;
}

const bj::StructSpec<RemoteScopeApplied>& applied_spec() {
  using F = bj::Field<RemoteScopeApplied>;
  static const bj::StructSpec<RemoteScopeApplied> s{
      "variant RemoteScopeAck::Applied",
      {
          F{"model_id", P::kRequired, [](bj::Reader& r, RemoteScopeApplied& o) { return bj::read_string(r, o.model_id); }},
          F{"scope", P::kRequired, [](bj::Reader& r, RemoteScopeApplied& o) { return bj::read_string(r, o.scope); }},
      }};
  return s;
}

// Accepts an object with exactly one key, the variant's name: {"Refused":"busy"} takes the key,
// reads the string into reason, then requires the end. out may already be assigned when a second
// key is found, so callers must ignore it on error.
bj::St read_ack(bj::Reader& r, RemoteScopeAck& out) {
  const bj::Kind k = VEL_TRY(r.peek());
  // Both variants carry content, so a bare name is an error even when it is a known one; only the
  // message differs.
  if (k == bj::Kind::kString) {
    std::string name;
    VEL_CHECK(r.take_string(name));
    if (name == "Applied") return base::err(r.data_error("invalid type: unit variant, expected struct variant"));
    if (name == "Refused") return base::err(r.data_error("invalid type: unit variant, expected newtype variant"));
    return base::err(r.data_error("unknown variant `" + name + "`, expected `Applied` or `Refused`"));
  }
  if (k != bj::Kind::kObject) return base::err(r.invalid_type("enum RemoteScopeAck"));
  VEL_CHECK(r.begin_object());
  std::string name;
  const bj::KeyStep step = VEL_TRY(r.next_key(name));
  if (step != bj::KeyStep::kKey) return base::err(r.invalid_value("map", "map with a single key"));
  if (name == "Applied") {
    RemoteScopeApplied a;
    VEL_CHECK(bj::read_struct(r, applied_spec(), a));
    out = std::move(a);
  } else if (name == "Refused") {
    RemoteScopeRefused f;
    VEL_CHECK(bj::read_string(r, f.reason));
    out = std::move(f);
  } else {
    return base::err(r.data_error("unknown variant `" + name + "`, expected `Applied` or `Refused`"));
  }
  std::string extra;
  const bj::KeyStep end = VEL_TRY(r.next_key(extra));
  if (end != bj::KeyStep::kEnd) return base::err(r.invalid_value("map", "map with a single key"));
  return {};
}

}  // namespace

base::Bytes remote_scope_set_to_json(const RemoteScopeSet& c) {
  std::string out;
  out.reserve(128);
  JsonObject o(out);
  o.u64("schema_version", c.schema_version)
      .str("model_id", c.model_id)
      .str("scope", c.scope)
      .u64("issued_at_ms", c.issued_at_ms)
      .raw("credential", membership_credential_to_json(c.credential))
      .str("command_sig", c.command_sig);
  o.close();
  return base::to_bytes(out);
}

base::Result<RemoteScopeSet, std::string> remote_scope_set_from_json(base::BytesView bytes) {
  auto r = bj::struct_from_json(base::as_chars(bytes), set_spec());
  if (!r) return base::err("decode remote-scope-set: " + r.error().to_string());
  return std::move(r).value();
}

std::string remote_scope_ack_to_json(const RemoteScopeAck& ack) {
  std::string out;
  JsonObject o(out);
  if (const auto* a = std::get_if<RemoteScopeApplied>(&ack)) {
    std::string& v = o.key("Applied");
    JsonObject inner(v);
    inner.str("model_id", a->model_id).str("scope", a->scope);
    inner.close();
  } else {
    o.str("Refused", std::get<RemoteScopeRefused>(ack).reason);
  }
  o.close();
  return out;
}

base::Result<RemoteScopeAck, std::string> remote_scope_ack_from_json(base::BytesView bytes) {
  RemoteScopeAck ack;
  auto s = bj::parse_json(base::as_chars(bytes), [&](bj::Reader& r) { return read_ack(r, ack); });
  if (!s) return base::err("decode ack: " + s.error().to_string());
  return ack;
}

// The leading tag, the labels and the field order are all part of what is signed, so changing one
// makes existing signatures fail. command_sig is left out because it is computed from this text.
std::string remote_scope_signing_text(const RemoteScopeSet& c) {
  SigningText t("velthorne-remote-scope-set-v1");
  t.num("schema_version", c.schema_version)
      .text("swarm_public_key", c.credential.swarm_public_key)
      .text("model_id", c.model_id)
      .text("scope", c.scope)
      .num("issued_at_ms", c.issued_at_ms);
  return t.take();
}

// Fields must be final before this call, as a later change to a signed one breaks the signature.
// The seed is not compared with the credential's member key; a mismatch shows up only in
// check_remote_scope_signature.
base::Result<RemoteScopeSet, std::string> sign_remote_scope_set(RemoteScopeSet c, const Ed25519Seed& seed) {
  const std::string text = remote_scope_signing_text(c);
  auto sig = ed25519_sign(seed, base::as_bytes(text));
  if (!sig) return base::err("sign command: " + sig.error().message);
  c.command_sig = base64url_encode(*sig);
  return c;
}

base::Result<void, std::string> check_remote_scope_signature(const RemoteScopeSet& c) {
  if (c.command_sig.empty()) return base::err(std::string("missing command signature"));
  auto raw = base::hex_decode(c.credential.member_public_key);
  if (!raw) return base::err("bad member key hex: " + raw.error().to_string());
  // The size must be settled before the copy below, which writes into a fixed 32-byte array; 64
  // hex digits give exactly 32 bytes.
  if (raw->size() != 32) return base::err("bad member ed25519 key: expected 32 bytes, got " + std::to_string(raw->size()));
  Ed25519PublicKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  if (!ed25519_key_is_valid(key)) return base::err(std::string("bad member ed25519 key: not a valid curve point"));
  auto sig = base::base64_decode(c.command_sig, base::Base64::kUrlSafe);
  if (!sig) return base::err("base64: " + sig.error().to_string());
  const std::string text = remote_scope_signing_text(c);
  // The decoded signature's length is not checked separately, because ed25519_verify returns false
  // for anything but 64 bytes.
  if (!ed25519_verify(key, base::as_bytes(text), *sig)) {
    return base::err(std::string("command signature does not verify against the credential's member key"));
  }
  return {};
}

bool remote_scope_timestamp_ok(std::uint64_t issued_at_ms, std::uint64_t now_ms) {
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping, whichever
  // clock is ahead. With now at 1000000, an issue time of 1300000 gives 300000 and passes, while
  // 699999 gives 300001 and fails.
  const std::uint64_t diff = issued_at_ms > now_ms ? issued_at_ms - now_ms : now_ms - issued_at_ms;
  return diff <= kRemoteScopeWindowMs;
}

}  // namespace protocol
