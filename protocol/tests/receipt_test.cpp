/*
 * Pins down how a receipt is built, signed, stored and checked, by comparing results with exact
 * bytes and error texts. Many tests start from sample(), where the consumer signs the receipt and
 * the provider co-signs the same content plus the consumer's signature. They then compare the
 * encoded form with a layout written out by hand, or damage a copy and look at which error comes
 * back. Fixed seeds and Ed25519 signing are deterministic, so tests build the sample afresh
 * instead of sharing a mutable one. The order of checks is tested too, so moving a check can fail
 * a test even when the same inputs are still refused.
 */
#include "protocol/src/receipt.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.hpp"
#include "protocol/tests/receipt_test_util.hpp"

namespace protocol {
namespace VELTHORNE_UNITY_ID {

using testing::key_from_seed;
using testing::nonce_of;
using testing::sign;
using testing::signed_receipt;

const auto kProvider = key_from_seed(0x11);
const auto kConsumer = key_from_seed(0x22);
// Has the right length but fails the point check, so it reaches an error that the 31-byte and
// 33-byte keys cannot.
const base::Bytes kNotAPoint = [] {
  base::Bytes b(32, 0);
  b[0] = 2;  // y = 2 has no x on the curve
  return b;
}();

std::string hex(base::BytesView b) { return base::hex_encode(b); }

// The bytes within each number differ, so a wrong byte order would show: 0x0102 must be written as
// 02 01 and then six zeros.
Receipt sample() {
  return signed_receipt(kProvider, kConsumer, "llama", 0x0102, nonce_of(7), 0x1122334455);
}

// The provider key is checked in full, length and point, before the consumer key. {k31, k33} shows
// this for lengths, and {kNotAPoint, k31} shows that a bad provider point is reported ahead of a
// consumer key of the wrong length.
TEST(Receipt, ConstructionChecksKeysProviderFirst) {
  const base::Bytes k31(kProvider.pk.begin(), kProvider.pk.end() - 1);
  base::Bytes k33(kProvider.pk.begin(), kProvider.pk.end());
  k33.push_back(0);
  const base::Bytes good_p(kProvider.pk.begin(), kProvider.pk.end());
  const base::Bytes good_c(kConsumer.pk.begin(), kConsumer.pk.end());
  struct Case {
    base::Bytes provider, consumer;
    std::string error;
  } cases[] = {
      {k31, good_c, "provider public key must be 32 bytes"},
      {k33, good_c, "provider public key must be 32 bytes"},
      {good_p, k31, "consumer public key must be 32 bytes"},
      {good_p, k33, "consumer public key must be 32 bytes"},
      {k31, k33, "provider public key must be 32 bytes"},
      {kNotAPoint, good_c, "invalid provider public key: not a valid Ed25519 point"},
      {good_p, kNotAPoint, "invalid consumer public key: not a valid Ed25519 point"},
      {kNotAPoint, k31, "invalid provider public key: not a valid Ed25519 point"},
  };
  for (const auto& c : cases) {
    const auto r = receipt_new(c.provider, c.consumer, "m", 1, nonce_of(1), 2);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  const auto ok = receipt_new(good_p, good_c, "m", 1, nonce_of(1), 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sig_alg, SigAlg::Ed25519);
  // The byte 0xFF cannot occur in UTF-8, so the model name is refused although both keys are good.
  EXPECT_FALSE(receipt_new(good_p, good_c, "bad\xFF", 1, nonce_of(1), 2));
}

TEST(Receipt, GoldenByteLayouts) {
  const Receipt r = sample();
  const std::string pk = hex(r.provider_key), ck = hex(r.consumer_key);
  const std::string nonce = "0700000000000000" "00000000000000a5";
  // Order: prefix, algorithm byte, both keys, 4-byte model length, model, tokens, nonce,
  // timestamp, with integers little-endian. The length marks where the model ends, so bytes cannot
  // move between the model and the token count and still give the same message.
  const std::string signing = hex(base::as_bytes("velthorne/receipt/v2")) + "01" + pk + ck +
                              "05000000" + hex(base::as_bytes("llama")) + "0201000000000000" + nonce +
                              "5544332211000000";
  EXPECT_EQ(hex(receipt_signing_bytes(r)), signing);
  // The fixed part is 20 + 1 + 64 + 4 + 8 + 16 + 8 = 121 bytes, and "llama" adds 5.
  EXPECT_EQ(receipt_signing_bytes(r).size(), 121u + 5);
  // A prefix of its own keeps a signature for one role from passing as the other, and the
  // consumer's signature at the end ties the co-signature to that exact signature.
  EXPECT_EQ(hex(receipt_cosigning_bytes(r, r.consumer_sig)),
            hex(base::as_bytes("velthorne/receipt-cosign/v2")) + signing + hex(r.consumer_sig));

  const auto stored = receipt_encode(r);
  ASSERT_EQ(stored.size(), 239u);
  // The stored form puts the model last, so all that precedes it has a fixed offset: keys at 2 and
  // 34, nonce at 66, tokens at 82, timestamp at 90, signature lengths at 98 and 164, model length
  // at 230. "4000" is 64 as a 16-bit little-endian number.
  EXPECT_EQ(hex(stored), "02" "01" + pk + ck + nonce + "0201000000000000" "5544332211000000" "4000" +
                             hex(r.consumer_sig) + "4000" + hex(r.provider_sig) + "05000000" +
                             hex(base::as_bytes("llama")));
}

TEST(Receipt, EmptyModelSizes) {
  auto r = *receipt_new(kProvider.pk, kConsumer.pk, "", 0, nonce_of(0), 0);
  EXPECT_EQ(receipt_signing_bytes(r).size(), 121u);
  // 91 is the 27-byte co-signing prefix plus the 64-byte consumer signature.
  EXPECT_EQ(receipt_cosigning_bytes(r, r.consumer_sig).size(), 121u + 91);
  const auto stored = receipt_encode(r);
  // An empty model keeps its 4-byte length field at offset 230, so 234 bytes is the smallest
  // complete receipt.
  ASSERT_EQ(stored.size(), 234u);
  EXPECT_EQ(hex(base::BytesView(stored).subspan(230)), "00000000");
}

// The two samples are signed separately, so equal stored bytes also depend on the signatures
// containing no randomness.
TEST(Receipt, SameReceiptSameBytes) {
  const Receipt a = sample(), b = sample();
  EXPECT_EQ(receipt_signing_bytes(a), receipt_signing_bytes(b));
  EXPECT_EQ(receipt_cosigning_bytes(a, a.consumer_sig), receipt_cosigning_bytes(b, b.consumer_sig));
  EXPECT_EQ(receipt_encode(a), receipt_encode(b));
}

// The consumer signature is checked first, so a receipt with both signatures damaged reports
// BadConsumerSig.
TEST(Receipt, VerifyChecksEachSignatureInOrder) {
  using K = ReceiptError::Kind;
  const Receipt good = sample();
  EXPECT_TRUE(receipt_verify(good));

  auto bad_consumer = good;
  bad_consumer.consumer_sig[10] ^= 1;
  auto both_bad = bad_consumer;
  both_bad.provider_sig[10] ^= 1;
  auto bad_provider = good;
  bad_provider.provider_sig[0] ^= 0x80;
  auto provider_signed_wrong_bytes = good;
  // A genuine provider signature over the wrong message; it must fail although the key and the
  // consumer signature are right.
  provider_signed_wrong_bytes.provider_sig = sign(kProvider, receipt_signing_bytes(good));
  auto swapped_roles = good;  // the consumer's key co-signing
  swapped_roles.provider_sig = sign(kConsumer, receipt_cosigning_bytes(good, good.consumer_sig));
  struct Case {
    const char* name;
    Receipt r;
    K kind;
  } cases[] = {
      {"consumer sig wrong", bad_consumer, K::BadConsumerSig},
      {"both wrong", both_bad, K::BadConsumerSig},
      {"provider sig wrong", bad_provider, K::BadProviderSig},
      {"provider signed the signing bytes", provider_signed_wrong_bytes, K::BadProviderSig},
      {"co-signed by the consumer key", swapped_roles, K::BadProviderSig},
  };
  for (const auto& c : cases) {
    const auto v = receipt_verify(c.r);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().kind, c.kind) << c.name;
  }
}

// The edits keep the receipt well formed, with a model of the same length or another real key, so
// the refusal comes from the signature and not from a format check. The provider signature no
// longer matches either, but the consumer's is reported first.
TEST(Receipt, ChangingAnySignedFieldBreaksTheConsumerSignature) {
  const Receipt good = sample();
  const auto other = key_from_seed(0x33);
  std::vector<std::pair<const char*, std::function<void(Receipt&)>>> edits = {
      {"model", [](Receipt& r) { r.model = "llamb"; }},
      {"tokens", [](Receipt& r) { r.tokens += 1; }},
      {"nonce", [](Receipt& r) { r.nonce[3] ^= 1; }},
      {"timestamp", [](Receipt& r) { r.timestamp_ms -= 1; }},
      {"provider key", [&](Receipt& r) { r.provider_key = other.pk; }},
      {"consumer key", [&](Receipt& r) { r.consumer_key = other.pk; }},
  };
  for (const auto& [name, edit] : edits) {
    Receipt r = good;
    edit(r);
    const auto v = receipt_verify(r);
    ASSERT_FALSE(v) << name;
    EXPECT_EQ(v.error().kind, ReceiptError::Kind::BadConsumerSig) << name;
  }
}

TEST(Receipt, OtherAlgorithmsAreRefusedBeforeAnySignature) {
  for (SigAlg alg : {SigAlg::MlDsa65, SigAlg::HybridEd25519MlDsa65}) {
    // Valid Ed25519 signatures over the bytes carrying that algorithm byte.
    auto r = *receipt_new(kProvider.pk, kConsumer.pk, "m", 1, nonce_of(1), 2);
    // Must be set before signing, because the algorithm byte is part of the signed bytes. Both
    // signatures then match, which leaves the algorithm as the one reason to refuse.
    r.sig_alg = alg;
    r.consumer_sig = sign(kConsumer, receipt_signing_bytes(r));
    r.provider_sig = sign(kProvider, receipt_cosigning_bytes(r, r.consumer_sig));
    const auto v = receipt_verify(r);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ReceiptError::Kind::UnsupportedAlg);
    EXPECT_EQ(v.error().code(), static_cast<std::uint8_t>(alg));
  }
}

// An unsupported algorithm reports its own byte, 2 or 3, as the code, and the other kinds use 4 to
// 6, so the codes do not overlap. Both algorithms share one text; the code and the debug string
// tell them apart.
TEST(Receipt, ErrorTexts) {
  using K = ReceiptError::Kind;
  struct Case {
    ReceiptError e;
    std::uint8_t code;
    const char* text;
    const char* debug;
  } cases[] = {
      {ReceiptError::unsupported_alg(SigAlg::MlDsa65), 2, "unsupported_sig_alg", "UnsupportedAlg(MlDsa65)"},
      {ReceiptError::unsupported_alg(SigAlg::HybridEd25519MlDsa65), 3, "unsupported_sig_alg",
       "UnsupportedAlg(HybridEd25519MlDsa65)"},
      {ReceiptError{K::BadConsumerSig}, 4, "bad_consumer_sig", "BadConsumerSig"},
      {ReceiptError{K::BadProviderSig}, 5, "bad_provider_sig", "BadProviderSig"},
      {ReceiptError{K::ReplayedNonce}, 6, "replayed_nonce", "ReplayedNonce"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.debug_string(), c.debug);
  }
}

TEST(ReceiptStorage, RoundTrip) {
  const Receipt r = sample();
  const auto back = receipt_decode(receipt_encode(r));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
  EXPECT_TRUE(receipt_verify(*back));
}

// A change may be caught at either of two stages: a wrong version byte stops receipt_decode, while
// a changed token count still decodes and has to fail receipt_verify. Three masks over 239
// positions give 717 variants.
TEST(ReceiptStorage, AnyChangedByteIsRefused) {
  const auto good = receipt_encode(sample());
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      auto b = good;
      b[i] ^= mask;
      const auto r = receipt_decode(b);
      if (r) {
        EXPECT_FALSE(receipt_verify(*r)) << "byte " << i << " mask " << int(mask);
      }
    }
  }
}

TEST(ReceiptStorage, DecodeRefusesMalformedForms) {
  const auto good = receipt_encode(sample());
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto trailing = good;
  // The length field still says 5, so an extra byte leaves 6 and a missing one leaves 4. The model
  // must fill the rest of the input exactly.
  trailing.push_back('x');
  auto short_model = good;
  short_model.pop_back();
  auto bad_point = good;
  // The consumer key starts at 34, after the version, the algorithm and the provider key: 1 + 1 +
  // 32.
  std::copy(kNotAPoint.begin(), kNotAPoint.end(), bad_point.begin() + 34);
  auto bad_utf8 = good;
  bad_utf8.back() = 0xFF;
  // The 233-byte case is one short of the fixed part, which tests the size check at its edge.
  // Offsets 98 and 164 hold the low bytes of the signature lengths, so writing 63 there turns 64
  // into 63.
  struct Case {
    const char* name;
    base::Bytes b;
    std::string error;
  } cases[] = {
      {"empty", {}, "receipt truncated: 0 bytes"},
      {"233 bytes", base::Bytes(good.begin(), good.begin() + 233), "receipt truncated: 233 bytes"},
      {"version 1", with(0, 1), "unsupported receipt format version 1"},
      {"alg 0", with(1, 0), "unknown signature algorithm discriminant: 0"},
      {"alg 4", with(1, 4), "unknown signature algorithm discriminant: 4"},
      {"consumer sig length 63", with(98, 63), "signature must be 64 bytes, got 63"},
      {"provider sig length 65", with(164, 65), "signature must be 64 bytes, got 65"},
      {"model length too big", trailing, "receipt model length 5 does not match the 6 bytes that follow"},
      {"model cut short", short_model, "receipt model length 5 does not match the 4 bytes that follow"},
      {"consumer key off the curve", bad_point, "invalid consumer public key: not a valid Ed25519 point"},
      {"model not utf8", bad_utf8, "receipt model is not valid UTF-8: invalid utf-8 at byte 4"},
  };
  for (const auto& c : cases) {
    const auto r = receipt_decode(c.b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace protocol
