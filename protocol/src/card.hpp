#pragma once
// A provider's signed model card: JSON, CBOR and "velthorne:card:" magnet
// forms, signing text, privacy and field checks, verification. Pure
// functions; callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace protocol {

struct CardError {
  enum class Kind : std::uint8_t {
    kPrivacy,            // text
    kMalformed,          // text
    kUnsupportedSchema,  // a
    kMissingSignature,
    kBadSignature,
    kPeerIdMismatch,  // text (claimed), text2 (derived)
    kExpired,         // a (expires_at), b (now)
    kCrypto,          // text
  };
  Kind kind;
  std::string text;
  std::string text2;
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  static CardError privacy(std::string t) { return {Kind::kPrivacy, std::move(t), {}, 0, 0}; }
  static CardError malformed(std::string t) { return {Kind::kMalformed, std::move(t), {}, 0, 0}; }
  static CardError unsupported_schema(std::uint32_t v) { return {Kind::kUnsupportedSchema, {}, {}, v, 0}; }
  static CardError missing_signature() { return {Kind::kMissingSignature, {}, {}, 0, 0}; }
  static CardError bad_signature() { return {Kind::kBadSignature, {}, {}, 0, 0}; }
  static CardError peer_id_mismatch(std::string claimed, std::string derived) {
    return {Kind::kPeerIdMismatch, std::move(claimed), std::move(derived), 0, 0};
  }
  static CardError expired(std::uint64_t expires_at, std::uint64_t now) { return {Kind::kExpired, {}, {}, expires_at, now}; }
  static CardError crypto(std::string t) { return {Kind::kCrypto, std::move(t), {}, 0, 0}; }

  std::string to_string() const;
  bool operator==(const CardError&) const = default;
};
inline std::string card_error_text(const CardError& e) { return e.to_string(); }

struct Capability {
  std::string params;
  std::uint32_t context_length = 0;
  std::uint32_t max_output_tokens = 0;
  std::vector<std::string> modalities;
  bool operator==(const Capability&) const = default;
};

struct RateCard {
  std::uint64_t in_per_mtok = 0;
  std::uint64_t out_per_mtok = 0;
  std::string unit;
  bool operator==(const RateCard&) const = default;
};

struct AupFlags {
  bool uncensored = false;
  bool nsfw = false;
  bool operator==(const AupFlags&) const = default;
};

enum class PricingMode : std::uint8_t { Reciprocal = 0, Paid = 1, AdSupported = 2, Unknown = 3 };
// "reciprocal", "paid", "ad_supported", "unknown".
std::string_view pricing_mode_text(PricingMode m);
// Exact texts map to their variant; anything else is Unknown.
PricingMode pricing_mode_from_text(std::string_view text);

struct Card {
  std::uint32_t schema_version = 2;
  std::string velthorne_peer_id;
  std::string libp2p_peer_id;
  std::string public_key;
  std::string model_id;
  std::string canonical_id;
  std::string weight_hash;
  Capability capability;
  PricingMode pricing_mode = PricingMode::Reciprocal;
  std::optional<RateCard> rate_card;
  AupFlags aup_flags;
  std::optional<std::string> region;
  std::vector<std::string> addr_hints;
  std::string swarm_public_key;
  std::uint64_t signed_at = 0;
  std::uint64_t expires_at = 0;
  std::uint8_t sig_alg = 1;
  std::string signature;
  bool operator==(const Card&) const = default;
};

std::string card_signing_text(const Card& c);
base::Status<CardError> card_privacy_check(const Card& c);
base::Status<CardError> card_field_check(const Card& c);
base::Result<Card, CardError> verify_card(const Card& c, std::uint64_t now_ms);
// Sets public_key, libp2p_peer_id, velthorne_peer_id and sig_alg from the
// seed and signs (Crypto "sign failed: {}" on a signer failure).
base::Result<Card, CardError> sign_card(Card c, const std::array<std::uint8_t, 32>& seed);

std::string card_to_json(const Card& c);
base::Bytes card_to_cbor(const Card& c);
std::string card_to_magnet(const Card& c);
base::json::Res<Card> card_from_json(std::string_view text);
base::json::Res<Card> card_from_json_value(const nlohmann::json& value);
base::json::Res<Card> card_from_cbor(base::BytesView bytes);
// Reads a card at the reader's position (e.g. an element of the cards file).
base::json::St read_card(base::json::Reader& r, Card& out);
// Magnet only: Crypto "not an velthorne:card: string", "base64 decode: {}", "cbor decode: {}".
base::Result<Card, CardError> card_from_magnet(std::string_view text);
// Magnet or JSON document (Crypto "json decode: {}"); does not verify.
base::Result<Card, CardError> card_from_text(std::string_view text);

}  // namespace protocol
