/*
 * Creates, stores, decodes and verifies receipts that carry two signatures. The consumer signs the
 * receipt body; the provider then signs a message that repeats the body under another tag and ends
 * with the consumer's signature, so the consumer has to sign first. Creating and decoding check
 * the keys and the model text but not the signatures, which is left to receipt_verify. The stored
 * layout orders its fields differently from the signed one, so the two cannot be interchanged.
 */
#include "protocol/src/receipt.hpp"

#include <cstring>
#include <string_view>

#include "protocol/src/ledger_text.hpp"

namespace protocol {
namespace {

// Different tags keep the two messages apart, so a signature made for one does not verify for the
// other.
constexpr std::string_view kSignTag = "velthorne/receipt/v2";
constexpr std::string_view kCosignTag = "velthorne/receipt-cosign/v2";
static_assert(kSignTag.size() == 20 && kCosignTag.size() == 27);

// Fills a buffer allocated once at its final size.
class Writer {
 public:
  // The size must match exactly what is written later: the write methods do no bounds check, and
  // too large a size would leave unwritten bytes at the end.
  explicit Writer(std::size_t size) : out_(size) {}
  void bytes(const void* p, std::size_t n) {
    // An empty view may have a null pointer, which memcpy does not allow even for a length of
    // zero.
    if (n != 0) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  void text(std::string_view s) { bytes(s.data(), s.size()); }
  void le(std::uint64_t v, int n) {
    // Shifting makes the output little-endian on any host: le(0x0102, 2) writes 02 01.
    for (int i = 0; i < n; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Callable only on an rvalue, because it moves the buffer out and leaves the writer spent.
  base::Bytes done() && { return std::move(out_); }

 private:
  base::Bytes out_;
  std::size_t pos_ = 0;
};

void write_signing_body(Writer& w, const Receipt& r) {
  w.text(kSignTag);
  w.le(static_cast<std::uint8_t>(r.sig_alg), 1);
  w.bytes(r.provider_key.data(), 32);
  w.bytes(r.consumer_key.data(), 32);
  // The length in front of the variable part fixes where the model ends and the tokens begin. The
  // body is 20+1+32+32+4+8+16+8 = 121 bytes plus the model.
  w.le(r.model.size(), 4);
  w.text(r.model);
  w.le(r.tokens, 8);
  w.bytes(r.nonce.data(), 16);
  w.le(r.timestamp_ms, 8);
}

bool verify(const Ed25519PublicKey& key, const base::Bytes& msg, const Ed25519Signature& sig) {
  return ed25519_verify(key, msg, sig);
}

base::Result<Ed25519PublicKey, base::Error> parse_key(base::BytesView key, const char* side) {
  if (key.size() != 32) return base::err_text(std::string(side) + " public key must be 32 bytes");
  Ed25519PublicKey k;
  std::memcpy(k.data(), key.data(), 32);
  // Stricter than bare point decompression: small-order points are refused
  // too, which no honest node key can be.
  if (!ed25519_key_is_valid(k))
    return base::err_text(std::string("invalid ") + side + " public key: not a valid Ed25519 point");
  return k;
}

std::uint64_t read_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  // Widened before the shift, since shifting a 32-bit int by 32 or more is undefined.
  for (int i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint8_t ReceiptError::code() const {
  switch (kind) {
    case Kind::UnsupportedAlg:
      // The code is the algorithm's own number; the values receipt_decode accepts, 1 to 3, stay
      // clear of 4 to 6 below.
      return static_cast<std::uint8_t>(alg);
    case Kind::BadConsumerSig:
      return 4;
    case Kind::BadProviderSig:
      return 5;
    case Kind::ReplayedNonce:
      return 6;
  }
  return 0;
}

std::string ReceiptError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedAlg:
      return "unsupported_sig_alg";
    case Kind::BadConsumerSig:
      return "bad_consumer_sig";
    case Kind::BadProviderSig:
      return "bad_provider_sig";
    case Kind::ReplayedNonce:
      return "replayed_nonce";
  }
  return "";
}

std::string ReceiptError::debug_string() const {
  switch (kind) {
    case Kind::UnsupportedAlg:
      return "UnsupportedAlg(" + std::string(sig_alg_name(alg)) + ")";
    case Kind::BadConsumerSig:
      return "BadConsumerSig";
    case Kind::BadProviderSig:
      return "BadProviderSig";
    case Kind::ReplayedNonce:
      return "ReplayedNonce";
  }
  return "";
}

base::Result<Receipt, base::Error> receipt_new(base::BytesView provider_key, base::BytesView consumer_key,
                                               std::string model, std::uint64_t tokens,
                                               const ReceiptNonce& nonce, std::uint64_t timestamp_ms) {
  // Both signatures are still to be filled in by the caller after this function returns.
  Receipt r;
  r.provider_key = VEL_TRY(parse_key(provider_key, "provider"));
  r.consumer_key = VEL_TRY(parse_key(consumer_key, "consumer"));
  // The model is a text: bytes that are not UTF-8 would be signed and stored
  // but could never be read back as one.
  if (auto bad = text::utf8_error_offset(model))
    return base::err_text("model is not valid UTF-8: " + text::utf8_error_text(*bad));
  // The length is stored in four bytes; a longer model would have its length cut off.
  if (model.size() > 0xFFFFFFFFu) return base::err_text("model longer than 4294967295 bytes");
  r.sig_alg = SigAlg::Ed25519;
  r.model = std::move(model);
  r.tokens = tokens;
  r.nonce = nonce;
  r.timestamp_ms = timestamp_ms;
  return r;
}

base::Bytes receipt_signing_bytes(const Receipt& r) {
  Writer w(kReceiptSigningFixedSize + r.model.size());
  write_signing_body(w, r);
  return std::move(w).done();
}

base::Bytes receipt_cosigning_bytes(const Receipt& r, const Ed25519Signature& consumer_sig) {
  Writer w(kCosignTag.size() + kReceiptSigningFixedSize + r.model.size() + 64);
  w.text(kCosignTag);
  write_signing_body(w, r);
  w.bytes(consumer_sig.data(), 64);
  return std::move(w).done();
}

base::Bytes receipt_encode(const Receipt& r) {
  Writer w(kReceiptStorageFixedSize + r.model.size());
  // Offsets: algorithm 1, keys 2 and 34, nonce 66, tokens 82, time 90, signature lengths 98 and
  // 164, signatures 100 and 166, model length 230, model 234. receipt_decode has these numbers
  // written out, so both must change together.
  w.le(kReceiptFormatVersion, 1);
  w.le(static_cast<std::uint8_t>(r.sig_alg), 1);
  w.bytes(r.provider_key.data(), 32);
  w.bytes(r.consumer_key.data(), 32);
  w.bytes(r.nonce.data(), 16);
  w.le(r.tokens, 8);
  w.le(r.timestamp_ms, 8);
  w.le(64, 2);
  w.bytes(r.consumer_sig.data(), 64);
  w.le(64, 2);
  w.bytes(r.provider_sig.data(), 64);
  w.le(r.model.size(), 4);
  w.text(r.model);
  return std::move(w).done();
}

base::Result<Receipt, base::Error> receipt_decode(base::BytesView b) {
  // Makes all the fixed offsets below readable, so they need no checks of their own.
  if (b.size() < kReceiptStorageFixedSize)
    return base::err_text("receipt truncated: " + std::to_string(b.size()) + " bytes");
  const std::uint8_t* p = b.data();
  if (p[0] != kReceiptFormatVersion)
    return base::err_text("unsupported receipt format version " + std::to_string(p[0]));
  if (p[1] < 1 || p[1] > 3)
    return base::err_text("unknown signature algorithm discriminant: " + std::to_string(p[1]));
  Receipt r;
  r.sig_alg = static_cast<SigAlg>(p[1]);
  r.provider_key = VEL_TRY(parse_key(b.subspan(2, 32), "provider"));
  r.consumer_key = VEL_TRY(parse_key(b.subspan(34, 32), "consumer"));
  std::memcpy(r.nonce.data(), p + 66, 16);
  r.tokens = read_le(p + 82, 8);
  r.timestamp_ms = read_le(p + 90, 8);
  for (std::size_t at : {std::size_t{98}, std::size_t{164}}) {
    const auto len = read_le(p + at, 2);
    if (len != 64) return base::err_text("signature must be 64 bytes, got " + std::to_string(len));
  }
  std::memcpy(r.consumer_sig.data(), p + 100, 64);
  std::memcpy(r.provider_sig.data(), p + 166, 64);
  const std::uint64_t model_len = read_le(p + 230, 4);
  const std::size_t rest = b.size() - kReceiptStorageFixedSize;
  // Demanding equality refuses a cut-off model as well as extra bytes after it.
  if (model_len != rest)
    return base::err_text("receipt model length " + std::to_string(model_len) + " does not match the " +
                          std::to_string(rest) + " bytes that follow");
  r.model.assign(reinterpret_cast<const char*>(p + kReceiptStorageFixedSize), rest);
  if (auto bad = text::utf8_error_offset(r.model))
    return base::err_text("receipt model is not valid UTF-8: " + text::utf8_error_text(*bad));
  return r;
}

// Keeps no memory of nonces and so does not return ReplayedNonce; detecting a repeat is up to the
// caller.
base::Status<ReceiptError> receipt_verify(const Receipt& r) {
  if (r.sig_alg != SigAlg::Ed25519) return base::err(ReceiptError::unsupported_alg(r.sig_alg));
  if (!verify(r.consumer_key, receipt_signing_bytes(r), r.consumer_sig))
    return base::err(ReceiptError{ReceiptError::Kind::BadConsumerSig});
  if (!verify(r.provider_key, receipt_cosigning_bytes(r, r.consumer_sig), r.provider_sig))
    return base::err(ReceiptError{ReceiptError::Kind::BadProviderSig});
  return {};
}

}  // namespace protocol
