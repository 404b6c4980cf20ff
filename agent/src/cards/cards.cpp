/*
 * Signs a model card for a locally detected model and checks a pasted one. The export path reads
 * the share policy, loads the node identity, finds the model among the detected engines, applies
 * the reach and consent rules, fills the card, checks it, signs it and derives the magnet from the
 * signed card. A swarm-bound card needs a private model and ownership of the swarm; an unbound one
 * needs a model shared globally with consent. Failures come back as error text.
 */
#include "agent/src/cards/cards.hpp"

#include <limits>

#include "network/src/identity/identity.hpp"
#include "agent/src/provider/share_policy.hpp"
#include "agent/src/swarms/store.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "protocol/src/conventions.hpp"
#include "protocol/src/sig.hpp"

namespace agent::cards {
namespace {

namespace bj = base::json;
namespace sp = agent::provider;

// Turns a lifetime in seconds into an end time in milliseconds, stopping at the largest 64-bit
// value instead of wrapping round to a time in the past. The default 2592000 s adds 2592000000 ms.
std::uint64_t expiry(std::uint64_t now_ms, std::uint64_t ttl_secs) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division because the product itself could overflow: above 18446744073709551 s, a
  // factor of 1000 no longer fits.
  if (ttl_secs > kMax / 1000) return kMax;
  const std::uint64_t add = ttl_secs * 1000;
  return now_ms > kMax - add ? kMax : now_ms + add;
}

// An empty name is never shared, even in the mode that shares all models.
bool policy_shares(const sp::SharePolicy& p, const std::string& name) {
  if (name.empty()) return false;
  return p.mode == sp::ShareMode::kAll || p.models.count(name) > 0;
}

sp::ShareScope policy_scope(const sp::SharePolicy& p, const std::string& name) {
  auto it = p.scopes.find(name);
  return it != p.scopes.end() ? it->second : p.default_scope;
}

// A model with a scope entry needs its own consent entry; the default consent counts for models
// that fall back to the default scope.
bool global_consent(const sp::SharePolicy& p, const std::string& name) {
  if (p.scopes.count(name) > 0) return p.global_consent.count(name) > 0;
  return p.default_global_consent.has_value();
}

}  // namespace

base::Result<CardExport, base::Error> build_card_export(
    const CardExportInput& in, const std::function<std::vector<DetectedEngine>()>& engines) {
  const std::string quoted = bj::quote(in.model);
  if (!in.share_policy_file) {
    return base::err_text("refusing to export " + quoted +
                          " without --share-policy-file — pass the share-policy file to run the reach/consent gate");
  }
  auto policy = sp::share_policy_read_file(*in.share_policy_file);
  if (!policy) {
    return base::err_text("read share policy " + in.share_policy_file->string() + ": " + policy.error().to_string());
  }
  // Comes after the policy is read, so a missing or unreadable policy file ends the export before
  // the identity is touched.
  auto id = network::load_or_create_identity(in.identity_path);
  if (!id) return base::err_text("load identity: " + id.error().message);

  std::optional<EngineModel> found;
  for (const auto& e : engines()) {
    for (const auto& m : e.models) {
      if (m.name == in.model) {
        // Copied out, since the vector returned by engines() is gone once the loop ends. The first
        // match in engine order wins.
        found = m;
        break;
      }
    }
    if (found) break;
  }
  if (!found) {
    return base::err_text("model " + quoted +
                          " is not detected on any local engine — start the engine that serves it, then retry");
  }
  // Detection compares the model text as given; the policy lookups and the card's model_id use
  // this derived name.
  const std::string name = model_name_from_path(in.model);

  protocol::Card c;
  // An empty swarm text counts as none and takes the public path.
  const bool bound = in.swarm && !in.swarm->empty();
  if (bound) {
    if (!policy_shares(*policy, name)) return base::err_text("model " + quoted + " is not shared, so it can't be exported");
    if (policy_scope(*policy, name) != sp::ShareScope::kPrivate) {
      return base::err_text("model " + quoted +
                            " is not Private — a swarm-bound card is for a private model; set its reach to Private "
                            "first (or export a public card without --swarm)");
    }
    if (!in.swarms_dir) return base::err_text("a swarm-bound card needs --swarms-dir to confirm you own the swarm");
    auto rec = swarms::swarm_load(*in.swarms_dir, *in.swarm);
    if (!rec) return base::err(rec.error());
    // A missing record and a record with another role get the same refusal.
    if (!*rec || (*rec)->role != protocol::SwarmRole::Owner) {
      return base::err_text("you don't own swarm " + *in.swarm + " — only a swarm's owner can issue a card for it");
    }
    c.swarm_public_key = *in.swarm;
  } else if (!policy_shares(*policy, name) || policy_scope(*policy, name) != sp::ShareScope::kGlobal ||
             !global_consent(*policy, name)) {
    return base::err_text("model " + quoted +
                          " is not shared to the global network (or its global-publish consent is missing) — set the "
                          "model's reach to Global, or pass --swarm to export a private card");
  }

  const network::NodeIdentity& ident = **id;
  c.schema_version = bound ? 2 : 1;
  c.velthorne_peer_id = ident.velthorne_peer_id;
  c.libp2p_peer_id = ident.peer_id.to_string();
  c.public_key = ident.public_key_hex();
  c.model_id = name;
  c.canonical_id = found->canonical_id;
  c.weight_hash = "";
  c.capability.params = found->parameter_size;
  c.capability.modalities = {"text"};
  c.pricing_mode = in.pricing;
  c.region = in.region;
  c.signed_at = in.now_ms;
  c.expires_at = expiry(in.now_ms, in.ttl_secs);
  c.sig_alg = 1;

  // Both checks run before signing, so a card that fails either one never gets a signature.
  if (auto s = protocol::card_privacy_check(c); !s) return base::err_text(s.error().to_string());
  if (auto s = protocol::card_field_check(c); !s) return base::err_text(s.error().to_string());

  // The other fields must be final here: a later change would no longer match the signature.
  const std::string signing = protocol::card_signing_text(c);
  auto seed = ident.seed_array();
  auto sig = protocol::ed25519_sign(seed, base::as_bytes(signing));
  // The seed copy is wiped before the result is tested, so the failure path clears it too.
  base::secure_zero(seed.data(), seed.size());
  if (!sig) return base::err_text(protocol::CardError::crypto("sign failed: " + sig.error().message).to_string());
  c.signature = protocol::base64url_encode(base::BytesView(sig->data(), sig->size()));

  CardExport out;
  // Built before the card is moved out below.
  out.magnet = protocol::card_to_magnet(c);
  out.card = std::move(c);
  return out;
}

std::string card_export_json(const CardExport& e) {
  std::string s = "{\"card\":";
  s += protocol::card_to_json(e.card);
  s += ",\"magnet\":";
  bj::write_string(s, e.magnet);
  s += '}';
  return s;
}

base::Result<std::string, base::Error> verify_card_text(std::string_view text, std::uint64_t now_ms) {
  auto card = protocol::card_from_text(protocol::trim_unicode(text));
  if (!card) return base::err_text(card.error().to_string());
  auto ok = protocol::verify_card(*card, now_ms);
  if (!ok) return base::err_text(ok.error().to_string());
  return "OK: model " + bj::quote(card->model_id) + " served by " + card->libp2p_peer_id + " (velthorne id " +
         card->velthorne_peer_id + "), expires " + std::to_string(card->expires_at);
}

}  // namespace agent::cards
