/*
 * Performs the three-message Noise XX handshake with libsodium, then seals and opens transport
 * frames. on_bytes() passes frames to read_message(), which picks the step from role_ and step_,
 * mixes keys and data into ck_, h_ and cs_, and has the next message written to out_. Both peers
 * must mix the same values in the same order, or a later decryption fails. into_transport() then
 * hands one cipher state per direction to Transport; each frame uses up one nonce, so frames must
 * be opened in the order they were sealed.
 */
#include "p2p/noise/core.hpp"

#include <sodium.h>

#include <cstring>

namespace p2p::noise {
namespace {

constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
static_assert(sizeof(kProtocolName) - 1 == 32, "the name fills HASHLEN exactly, so h = name");

using Key = std::array<std::uint8_t, 32>;

void hmac(std::span<const std::uint8_t, 32> key, base::BytesView a, base::BytesView b, std::uint8_t* out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

// HKDF of the Noise spec with two outputs.
void hkdf2(std::span<const std::uint8_t, 32> ck, base::BytesView ikm, std::uint8_t* out1, std::uint8_t* out2) {
  base::SecretArray<32> temp;
  hmac(ck, ikm, {}, temp.data());
  // Output 1 is HMAC(temp, 01) and output 2 is HMAC(temp, out1 | 02), so out1 has to be filled
  // first and must not overlap out2.
  const std::uint8_t one = 1;
  hmac(temp.view(), base::BytesView(&one, 1), {}, out1);
  const std::uint8_t two = 2;
  hmac(temp.view(), base::BytesView(out1, 32), base::BytesView(&two, 1), out2);
}

// Four zero bytes, then the counter in little-endian: n = 258 gives 00 00 00 00 02 01 00 00 00 00
// 00 00.
void nonce_bytes(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

X25519KeyPair X25519KeyPair::generate() {
  X25519KeyPair kp;
  if (sodium_init() < 0) std::abort();
  randombytes_buf(kp.secret.data(), 32);
  crypto_scalarmult_base(kp.public_key.data(), kp.secret.data());
  return kp;
}

X25519KeyPair X25519KeyPair::from_secret(std::span<const std::uint8_t, 32> secret) {
  X25519KeyPair kp;
  kp.secret = base::SecretArray<32>(secret);
  crypto_scalarmult_base(kp.public_key.data(), kp.secret.data());
  return kp;
}

Config::Config(const Ed25519KeyPair& identity) : Config(identity, X25519KeyPair::generate()) {}

// Binds the static key to the identity by signing the prefix plus the static public key; the
// peer's check_payload() rebuilds the same bytes. The payload is built once, so it is valid for
// this static key only.
Config::Config(const Ed25519KeyPair& identity, X25519KeyPair static_key)
    : peer_(PeerId::from_public_key(identity.public_key())), static_(std::move(static_key)) {
  base::Bytes signed_data = base::to_bytes(kSignaturePrefix);
  signed_data.insert(signed_data.end(), static_.public_key.begin(), static_.public_key.end());
  auto sig = identity.sign(signed_data);
  HandshakePayload p;
  p.identity_key = key_to_protobuf(identity.public_key());
  p.identity_sig.assign(sig.begin(), sig.end());
  payload_ = encode_payload(p);
}

// Appends plain and a 16-byte tag to out, or plain alone while no key is set. plain must not point
// into out, because growing out may move its memory.
base::Status<Errc> CipherState::encrypt(base::BytesView ad, base::BytesView plain, base::Bytes& out) {
  if (!has_key_) {
    out.insert(out.end(), plain.begin(), plain.end());
    return {};
  }
  // Stopping here keeps n_ from wrapping to 0 and repeating a nonce under the same key.
  if (n_ == UINT64_MAX) return base::err(Errc::kNonceExhausted);
  std::uint8_t nonce[12];
  nonce_bytes(n_++, nonce);
  std::size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, &clen, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key_.data());
  return {};
}

base::Status<Errc> CipherState::encrypt_to(base::BytesView ad, base::BytesView plain, std::uint8_t* out) {
  if (!has_key_) return base::err(Errc::kDecryptFailed);  // transport states are always keyed
  if (n_ == UINT64_MAX) return base::err(Errc::kNonceExhausted);
  std::uint8_t nonce[12];
  nonce_bytes(n_++, nonce);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            nonce, key_.data());
  return {};
}

// Opens cipher over itself and returns the plaintext length, 16 less than the input. The buffer
// then no longer holds the ciphertext.
base::Result<std::size_t, Errc> CipherState::decrypt_in_place(base::BytesView ad, std::span<std::uint8_t> cipher) {
  if (!has_key_) return base::err(Errc::kDecryptFailed);
  if (cipher.size() < kTagSize) return base::err(Errc::kDecryptFailed);
  if (n_ == UINT64_MAX) return base::err(Errc::kNonceExhausted);
  std::uint8_t nonce[12];
  nonce_bytes(n_, nonce);
  unsigned long long plen = 0;
  // libsodium's combined AEAD allows the plaintext to overwrite its ciphertext.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(cipher.data(), &plen, nullptr, cipher.data(), cipher.size(),
                                                ad.data(), ad.size(), nonce, key_.data()) != 0)
    return base::err(Errc::kDecryptFailed);
  ++n_;
  return static_cast<std::size_t>(plen);
}

base::Result<base::Bytes, Errc> CipherState::decrypt(base::BytesView ad, base::BytesView cipher) {
  if (!has_key_) return base::Bytes(cipher.begin(), cipher.end());
  if (cipher.size() < kTagSize) return base::err(Errc::kDecryptFailed);
  if (n_ == UINT64_MAX) return base::err(Errc::kNonceExhausted);
  std::uint8_t nonce[12];
  nonce_bytes(n_, nonce);
  base::Bytes plain(cipher.size() - kTagSize);
  unsigned long long plen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, cipher.data(), cipher.size(),
                                                ad.data(), ad.size(), nonce, key_.data()) != 0)
    return base::err(Errc::kDecryptFailed);
  ++n_;  // the nonce advances only on success (Noise rev 34, 5.1)
  return plain;
}

// Splits plain into chunks of at most 65,519 bytes, one frame each. The do-while makes empty input
// produce one frame of 18 bytes, as sealed_size(0) counts.
base::Status<Errc> Transport::write(base::BytesView plain, base::Bytes& out) {
  do {
    auto chunk = plain.first(std::min(plain.size(), kMaxPlaintext));
    plain = plain.subspan(chunk.size());
    // Reserve the two length bytes and fill them in after sealing, by index, since encrypt() grows
    // out and may move it.
    std::size_t len_at = out.size();
    out.resize(len_at + 2);
    VEL_CHECK(send_.encrypt({}, chunk, out));
    std::size_t n = out.size() - len_at - 2;
    out[len_at] = static_cast<std::uint8_t>(n >> 8);
    out[len_at + 1] = static_cast<std::uint8_t>(n & 0xff);
  } while (!plain.empty());
  return {};
}

std::size_t Transport::sealed_size(std::size_t n) {
  // Rounds up: 65,520 bytes need 2 frames, so the result is 65,520 + 2 * 18 = 65,556.
  std::size_t frames = n == 0 ? 1 : (n + kMaxPlaintext - 1) / kMaxPlaintext;
  return n + frames * (2 + kTagSize);
}

base::Status<Errc> Transport::write_to(base::BytesView plain, std::span<std::uint8_t> out) {
  // Checked once for the whole output before any nonce is used, since encrypt_to() has no size to
  // check.
  if (out.size() < sealed_size(plain.size())) return base::err(Errc::kFrameTooLarge);
  std::size_t at = 0;
  do {
    auto chunk = plain.first(std::min(plain.size(), kMaxPlaintext));
    plain = plain.subspan(chunk.size());
    std::size_t n = chunk.size() + kTagSize;
    out[at] = static_cast<std::uint8_t>(n >> 8);
    out[at + 1] = static_cast<std::uint8_t>(n & 0xff);
    VEL_TRY(send_.encrypt_to({}, chunk, out.data() + at + 2));
    at += 2 + n;
  } while (!plain.empty());
  return {};
}

base::Status<Errc> Transport::read(base::BytesView in, base::Bytes& plain) {
  base::Bytes copy(in.begin(), in.end());
  return read_in_place(copy, plain);
}

base::Status<Errc> Transport::open_frame(std::span<std::uint8_t> body, base::Bytes& plain) {
  auto n = VEL_TRY(recv_.decrypt_in_place({}, body));
  plain.insert(plain.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
  return {};
}

// Takes input cut at any point: it completes the frame held in partial_, opens the whole frames
// that follow in place, then stores the tail.
base::Status<Errc> Transport::read_in_place(std::span<std::uint8_t> in, base::Bytes& plain) {
  auto take = [&](std::size_t want) {
    std::size_t n = std::min(want, in.size());
    partial_.insert(partial_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(n);
  };
  if (!partial_.empty()) {
    // Two steps, because the frame's size is known only once both length bytes are here. With 1
    // byte held and a length of 20, it takes 1 byte, then 20 more.
    if (partial_.size() < 2) take(2 - partial_.size());
    if (partial_.size() < 2) return {};
    const std::size_t size = frame_size(partial_);
    take(size - partial_.size());
    if (partial_.size() < size) return {};
    VEL_TRY(open_frame(std::span<std::uint8_t>(partial_).subspan(2), plain));
    partial_.clear();
  }
  std::vector<std::span<const std::uint8_t>> views;
  auto used = open_frames(in, views);
  // Frames opened before a failing one are still delivered, so append the views before checking
  // used.
  for (auto v : views) plain.insert(plain.end(), v.begin(), v.end());
  if (!used) return base::err(used.error());
  in = in.subspan(*used);
  take(in.size());
  return {};
}

// The size includes the two length bytes: 00 14 gives 22. A result of 0 means the length itself is
// incomplete.
std::size_t Transport::frame_size(base::BytesView in) {
  if (in.size() < 2) return 0;
  return 2 + ((static_cast<std::size_t>(in[0]) << 8) | in[1]);
}

// Returns the bytes used, leaving a cut-off last frame alone. The views point into the input
// buffer, so they hold only while it is unchanged. A frame with empty plaintext counts as used but
// adds no view.
base::Result<std::size_t, Errc> Transport::open_frames(std::span<std::uint8_t> in,
                                                       std::vector<std::span<const std::uint8_t>>& plain) {
  std::size_t used = 0;
  for (;;) {
    auto rest = in.subspan(used);
    std::size_t size = frame_size(rest);
    if (size == 0 || rest.size() < size) return used;
    auto body = rest.subspan(2, size - 2);
    auto n = VEL_TRY(recv_.decrypt_in_place({}, body));
    if (n > 0) plain.emplace_back(body.data(), n);
    used += size;
  }
}

// Both sides start with h and ck set to the protocol name. The empty prologue must still be
// hashed, because that changes h. The initiator's first message is written here, so e_ has to be
// set before it.
Handshake::Handshake(Role role, const Config& config, std::optional<PeerId> expected)
    : role_(role), config_(config), expected_(std::move(expected)) {
  std::memcpy(h_.data(), kProtocolName, 32);
  ck_ = base::SecretArray<32>(std::span<const std::uint8_t, 32>(h_));
  mix_hash({});  // empty prologue
  e_ = config_.ephemeral_source();
  if (role_ == Role::kInitiator) write_message_1();
}

void Handshake::fail(Errc e) {
  state_ = State::kFailed;
  error_ = e;
}

void Handshake::mix_hash(base::BytesView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

void Handshake::mix_key(base::BytesView ikm) {
  base::SecretArray<32> new_ck, temp_k;
  hkdf2(ck_.view(), ikm, new_ck.data(), temp_k.data());
  ck_ = std::move(new_ck);
  cs_ = CipherState(temp_k.view());
}

base::Status<Errc> Handshake::encrypt_and_hash(base::BytesView plain, base::Bytes& out) {
  // h_ is the associated data as it stood before this ciphertext; only afterwards are the new
  // bytes, from `at` on, hashed in.
  std::size_t at = out.size();
  VEL_CHECK(cs_.encrypt(h_, plain, out));
  mix_hash(base::BytesView(out).subspan(at));
  return {};
}

base::Result<base::Bytes, Errc> Handshake::decrypt_and_hash(base::BytesView cipher) {
  auto plain = VEL_TRY(cs_.decrypt(h_, cipher));
  mix_hash(cipher);
  return plain;
}

base::Status<Errc> Handshake::dh_mix(const base::SecretArray<32>& secret, const std::array<std::uint8_t, 32>& pub) {
  base::SecretArray<32> shared;
  // crypto_scalarmult() fails when the shared secret is all zero, and such a value must not reach
  // mix_key().
  if (crypto_scalarmult(shared.data(), secret.data(), pub.data()) != 0) return base::err(Errc::kBadDh);
  mix_key(shared.view());
  return {};
}

// -> e
void Handshake::write_message_1() {
  base::Bytes msg(e_.public_key.begin(), e_.public_key.end());
  mix_hash(e_.public_key);
  (void)encrypt_and_hash({}, msg);  // no key yet: the empty payload is mixed in clear
  append_frame(out_, msg);
  step_ = 1;
}

// <- e, ee, s, es
void Handshake::write_message_2() {
  base::Bytes msg(e_.public_key.begin(), e_.public_key.end());
  mix_hash(e_.public_key);
  // From here cs_ has a key, so the static key goes out sealed, as 48 bytes. The second dh_mix()
  // then sets a new key for the payload.
  if (auto r = dh_mix(e_.secret, re_); !r) return fail(r.error());
  if (auto r = encrypt_and_hash(config_.static_key().public_key, msg); !r) return fail(r.error());
  if (auto r = dh_mix(config_.static_key().secret, re_); !r) return fail(r.error());
  if (auto r = encrypt_and_hash(config_.payload(), msg); !r) return fail(r.error());
  if (msg.size() > kMaxFrame) return fail(Errc::kFrameTooLarge);
  append_frame(out_, msg);
  step_ = 2;
}

// -> s, se
void Handshake::write_message_3() {
  base::Bytes msg;
  // The static key is sealed under the key that closed message 2, with the next nonce; dh_mix()
  // then sets a new key for the payload.
  if (auto r = encrypt_and_hash(config_.static_key().public_key, msg); !r) return fail(r.error());
  if (auto r = dh_mix(config_.static_key().secret, re_); !r) return fail(r.error());
  if (auto r = encrypt_and_hash(config_.payload(), msg); !r) return fail(r.error());
  if (msg.size() > kMaxFrame) return fail(Errc::kFrameTooLarge);
  append_frame(out_, msg);
  step_ = 3;
}

// Needs rs_ to be set already, because the signature is checked over it. The remote identity is
// stored only after the checks pass; without an expected_ peer, any correctly signed identity is
// accepted.
base::Status<Errc> Handshake::check_payload(base::BytesView plain) {
  auto p = VEL_TRY(decode_payload(plain));
  auto key = key_from_protobuf(p.identity_key);
  if (!key) return base::err(Errc::kBadKey);
  base::Bytes signed_data = base::to_bytes(kSignaturePrefix);
  signed_data.insert(signed_data.end(), rs_.begin(), rs_.end());
  if (!key->verify(signed_data, p.identity_sig)) return base::err(Errc::kBadSignature);
  PeerId id = PeerId::from_public_key(*key);
  if (expected_ && *expected_ != id) return base::err(Errc::kPeerIdMismatch);
  remote_peer_ = std::move(id);
  remote_payload_ = std::move(p);
  return {};
}

base::Status<Errc> Handshake::read_message(const base::Bytes& msg) {
  base::BytesView in(msg);
  if (role_ == Role::kResponder && step_ == 0) {
    // -> e (payload must be empty: the initiator sends nothing in clear)
    if (in.size() < 32) return base::err(Errc::kMalformedMessage);
    std::memcpy(re_.data(), in.data(), 32);
    mix_hash(re_);
    VEL_TRY(decrypt_and_hash(in.subspan(32)));
    step_ = 1;
    // A failure in here is reported through state_, which on_bytes() tests before its next frame.
    write_message_2();
    return {};
  }
  if (role_ == Role::kInitiator && step_ == 1) {
    // <- e, ee, s, es
    if (in.size() < 32 + 32 + kTagSize + kTagSize) return base::err(Errc::kMalformedMessage);
    std::memcpy(re_.data(), in.data(), 32);
    mix_hash(re_);
    // The first dh_mix() gives the key that opens the static key, the second the one for the
    // payload, so neither decryption can move ahead of its dh_mix().
    VEL_CHECK(dh_mix(e_.secret, re_));
    auto s = VEL_TRY(decrypt_and_hash(in.subspan(32, 32 + kTagSize)));
    std::memcpy(rs_.data(), s.data(), 32);
    VEL_CHECK(dh_mix(e_.secret, rs_));
    auto payload = VEL_TRY(decrypt_and_hash(in.subspan(32 + 32 + kTagSize)));
    VEL_CHECK(check_payload(payload));
    step_ = 2;
    write_message_3();
    // Return now, or the lines below would turn the failed state into kDone.
    if (state_ == State::kFailed) return base::err(error_);
    // Initiator: first key sends, second receives.
    base::SecretArray<32> k1, k2;
    // With empty input, hkdf2() derives both transport keys from the final ck_; the responder does
    // the same and gets the same pair.
    hkdf2(ck_.view(), {}, k1.data(), k2.data());
    c1_ = CipherState(k1.view());
    c2_ = CipherState(k2.view());
    state_ = State::kDone;
    return {};
  }
  if (role_ == Role::kResponder && step_ == 2) {
    // -> s, se
    if (in.size() < 32 + kTagSize + kTagSize) return base::err(Errc::kMalformedMessage);
    auto s = VEL_TRY(decrypt_and_hash(in.first(32 + kTagSize)));
    std::memcpy(rs_.data(), s.data(), 32);
    VEL_CHECK(dh_mix(e_.secret, rs_));
    auto payload = VEL_TRY(decrypt_and_hash(in.subspan(32 + kTagSize)));
    VEL_CHECK(check_payload(payload));
    step_ = 3;
    base::SecretArray<32> k1, k2;
    hkdf2(ck_.view(), {}, k1.data(), k2.data());
    c1_ = CipherState(k1.view());
    c2_ = CipherState(k2.view());
    state_ = State::kDone;
    return {};
  }
  return base::err(Errc::kUnexpectedData);
}

void Handshake::on_bytes(base::BytesView in) {
  if (state_ == State::kFailed) return;
  if (state_ == State::kDone) {
    remaining_.insert(remaining_.end(), in.begin(), in.end());
    return;
  }
  frames_.on_bytes(in);
  // One call may carry several frames or part of one. The state is tested before each, so nothing
  // after the last handshake frame is parsed as a handshake message.
  while (state_ == State::kInProgress) {
    auto f = frames_.next();
    if (!f) return;
    if (auto r = read_message(*f); !r) return fail(r.error());
  }
  // Whatever followed the last handshake frame is transport data.
  if (state_ == State::kDone) remaining_ = frames_.take_buffered();
}

// The responder swaps the two, so that one side's sending state matches the other's receiving one.
// Both are moved out, so call this once, after kDone.
Transport Handshake::into_transport() {
  if (role_ == Role::kInitiator) return Transport(std::move(c1_), std::move(c2_));
  return Transport(std::move(c2_), std::move(c1_));
}

}  // namespace p2p::noise
