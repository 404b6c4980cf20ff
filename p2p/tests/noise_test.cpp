// Noise XX core to core in memory with fixed keys; tampering, bad payloads,
// low-order keys and the nonce counter at its ends.
#include <gtest/gtest.h>

#include <sodium.h>

#include <limits>

#include "base/hex.hpp"
#include "p2p/noise/core.hpp"

namespace p2p::noise {
namespace VELTHORNE_UNITY_ID {

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a;
  a.fill(v);
  return a;
}

Ed25519KeyPair identity(std::uint8_t v) {
  auto s = filled(v);
  return Ed25519KeyPair::from_seed(s);
}

Config fixed_config(const Ed25519KeyPair& id, std::uint8_t static_byte, std::uint8_t eph_byte) {
  auto s = filled(static_byte);
  Config c(id, X25519KeyPair::from_secret(s));
  c.ephemeral_source = [eph_byte] {
    auto e = filled(eph_byte);
    return X25519KeyPair::from_secret(e);
  };
  return c;
}

struct Pair {
  Ed25519KeyPair a_id = identity(1), b_id = identity(2);
  Config a = fixed_config(a_id, 3, 5), b = fixed_config(b_id, 4, 6);
};

// Runs the handshake; `tamper` may edit each message in flight (index 0..2).
void run(Handshake& i, Handshake& r, const std::function<void(int, base::Bytes&)>& tamper = {}) {
  for (int n = 0; n < 3; ++n) {
    Handshake& from = (n % 2 == 0) ? i : r;
    Handshake& to = (n % 2 == 0) ? r : i;
    auto m = from.take_output();
    if (m.empty()) return;
    if (tamper) tamper(n, m);
    to.on_bytes(m);
  }
}

// The transports of a handshake run to the end between the two of a Pair.
struct Transports {
  Transport initiator, responder;
};
Transports handshaken() {
  Pair p;
  Handshake i(Role::kInitiator, p.a), r(Role::kResponder, p.b);
  run(i, r);
  EXPECT_EQ(i.state(), State::kDone);
  EXPECT_EQ(r.state(), State::kDone);
  return {i.into_transport(), r.into_transport()};
}

TEST(Noise, HandshakeProvesBothPeerIds) {
  Pair p;
  Handshake i(Role::kInitiator, p.a, p.b.local_peer());
  Handshake r(Role::kResponder, p.b);
  run(i, r);
  ASSERT_EQ(i.state(), State::kDone);
  ASSERT_EQ(r.state(), State::kDone);
  EXPECT_EQ(*i.remote_peer(), p.b.local_peer());
  EXPECT_EQ(*r.remote_peer(), p.a.local_peer());

  Transport ti = i.into_transport(), tr = r.into_transport();
  // Larger than one frame: split at 65,519 plaintext bytes per frame.
  base::Bytes big(200000);
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>(k * 7);
  base::Bytes wire;
  ASSERT_TRUE(ti.write(big, wire));
  EXPECT_EQ(wire.size(), big.size() + 4 * (2 + kTagSize));
  base::Bytes got;
  // Delivered in odd-sized pieces.
  for (std::size_t off = 0; off < wire.size(); off += 977)
    ASSERT_TRUE(tr.read(base::BytesView(wire).subspan(off, std::min<std::size_t>(977, wire.size() - off)), got));
  EXPECT_EQ(got, big);
  base::Bytes back_wire, back;
  ASSERT_TRUE(tr.write(base::to_bytes("pong"), back_wire));
  ASSERT_TRUE(ti.read(back_wire, back));
  EXPECT_EQ(back, base::to_bytes("pong"));
}

// Frames cut anywhere by the socket: the length prefix split, a frame split,
// many frames in one read. write_to() gives what write() gives.
TEST(Noise, TransportFramesCutAnywhere) {
  const std::size_t pieces[] = {1, 2, 977, 65537, 300000};
  base::Bytes big(200000);
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>(k * 13 + 1);
  for (std::size_t piece : pieces) {
    SCOPED_TRACE(piece);
    auto [ti, tr] = handshaken();
    base::Bytes wire(Transport::sealed_size(big.size()));
    ASSERT_TRUE(ti.write_to(big, wire));
    base::Bytes got;
    for (std::size_t off = 0; off < wire.size(); off += piece) {
      base::Bytes part(wire.begin() + static_cast<std::ptrdiff_t>(off),
                       wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), off + piece)));
      ASSERT_TRUE(tr.read_in_place(part, got));
    }
    EXPECT_EQ(got, big);
  }
}

// open_frames() on a buffer that fills the way a socket fills it: the
// plaintext of each whole frame is a view of the frame's own bytes, a frame
// not yet whole is left untouched for the next call, and a forged frame
// stops the call after the genuine ones before it.
TEST(Noise, TransportOpensFramesWhereTheyLie) {
  const std::size_t reads[] = {1, 2, 977, 65537, 300000};
  base::Bytes big(200000);
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>(k * 11 + 5);
  for (std::size_t step : reads) {
    SCOPED_TRACE(step);
    auto [ti, tr] = handshaken();
    base::Bytes wire(Transport::sealed_size(big.size()));
    ASSERT_TRUE(ti.write_to(big, wire));
    base::Bytes buf = wire, got;
    std::size_t start = 0;
    for (std::size_t end = std::min(step, buf.size());; end = std::min(end + step, buf.size())) {
      std::vector<std::span<const std::uint8_t>> plain;
      auto used = tr.open_frames(std::span(buf).subspan(start, end - start), plain);
      ASSERT_TRUE(used);
      for (auto v : plain) {
        EXPECT_EQ(v.data(), buf.data() + start + 2);
        start += Transport::frame_size(base::BytesView(buf).subspan(start));
        got.insert(got.end(), v.begin(), v.end());
      }
      // What is left is less than a whole frame, and as it came.
      std::size_t left = end - start;
      EXPECT_TRUE(left < 2 || Transport::frame_size(base::BytesView(buf).subspan(start)) > left);
      EXPECT_TRUE(std::equal(buf.begin() + static_cast<std::ptrdiff_t>(start), buf.begin() + static_cast<std::ptrdiff_t>(end),
                             wire.begin() + static_cast<std::ptrdiff_t>(start)));
      if (end == buf.size()) break;
    }
    EXPECT_EQ(start, buf.size());
    EXPECT_EQ(got, big);
  }

  auto [ti, tr] = handshaken();
  base::Bytes wire;
  for (const char* m : {"one", "two", "three"}) ASSERT_TRUE(ti.write(base::to_bytes(m), wire));
  const std::size_t second = Transport::frame_size(wire);
  wire[second + 3] ^= 0x40;
  std::vector<std::span<const std::uint8_t>> plain;
  auto used = tr.open_frames(wire, plain);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error(), Errc::kDecryptFailed);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(base::Bytes(plain[0].begin(), plain[0].end()), base::to_bytes("one"));
  EXPECT_EQ(Transport::frame_size(base::BytesView(wire).first(1)), 0u);
}

TEST(Noise, FixedKeysGiveFixedMessages) {
  // Same keys, same bytes: the handshake is a pure function of its inputs.
  Pair p1, p2;
  Handshake i1(Role::kInitiator, p1.a), i2(Role::kInitiator, p2.a);
  Handshake r1(Role::kResponder, p1.b), r2(Role::kResponder, p2.b);
  auto m1 = i1.take_output(), m2 = i2.take_output();
  EXPECT_EQ(m1, m2);
  ASSERT_EQ(m1.size(), 2u + 32u);  // frame length + e, empty payload in clear
  r1.on_bytes(m1);
  r2.on_bytes(m2);
  EXPECT_EQ(r1.take_output(), r2.take_output());
}

TEST(Noise, WrongPeerIdRefused) {
  Pair p;
  Handshake i(Role::kInitiator, p.a, PeerId::from_public_key(identity(9).public_key()));
  Handshake r(Role::kResponder, p.b);
  run(i, r);
  EXPECT_EQ(i.state(), State::kFailed);
  EXPECT_EQ(i.error(), Errc::kPeerIdMismatch);
}

TEST(Noise, TamperedMessagesFail) {
  struct Case {
    const char* name;
    int message;
    std::size_t offset_from_end;
    bool initiator_fails;
    Errc error;
  } cases[] = {
      {"message 2 payload", 1, 5, true, Errc::kDecryptFailed},
      {"message 2 static key", 1, 130, true, Errc::kDecryptFailed},
      {"message 3 payload", 2, 3, false, Errc::kDecryptFailed},
  };
  for (const auto& c : cases) {
    Pair p;
    Handshake i(Role::kInitiator, p.a);
    Handshake r(Role::kResponder, p.b);
    run(i, r, [&](int n, base::Bytes& m) {
      if (n == c.message) m[m.size() - c.offset_from_end] ^= 0x01;
    });
    Handshake& victim = c.initiator_fails ? i : r;
    EXPECT_EQ(victim.state(), State::kFailed) << c.name;
    EXPECT_EQ(victim.error(), c.error) << c.name;
  }
}

TEST(Noise, BadSignatureRefused) {
  // The responder signs a static key other than the one it uses.
  Pair p;
  auto other = filled(77);
  Config signer(p.b_id, X25519KeyPair::from_secret(other));
  // Build a config whose payload belongs to `signer` but whose static key differs.
  Config liar = fixed_config(p.b_id, 4, 6);
  const_cast<base::Bytes&>(liar.payload()) = signer.payload();
  Handshake i(Role::kInitiator, p.a);
  Handshake r(Role::kResponder, liar);
  run(i, r);
  EXPECT_EQ(i.state(), State::kFailed);
  EXPECT_EQ(i.error(), Errc::kBadSignature);
}

// A frame that fails to decrypt leaves the receiving nonce where it was: the
// genuine frame sent with that nonce still opens, then the one after it.
TEST(Noise, TransportRejectsFlippedFrame) {
  Pair p;
  Handshake i(Role::kInitiator, p.a);
  Handshake r(Role::kResponder, p.b);
  run(i, r);
  ASSERT_EQ(r.state(), State::kDone);
  Transport ti = i.into_transport(), tr = r.into_transport();
  base::Bytes first, second, got;
  ASSERT_TRUE(ti.write(base::to_bytes("secret"), first));
  ASSERT_TRUE(ti.write(base::to_bytes("next"), second));
  base::Bytes flipped = first;
  flipped[4] ^= 0x80;
  auto res = tr.read(flipped, got);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), Errc::kDecryptFailed);
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(tr.read(first, got));
  ASSERT_TRUE(tr.read(second, got));
  EXPECT_EQ(got, base::to_bytes("secretnext"));
  // A replay fails: the nonce moved on with each genuine frame.
  EXPECT_FALSE(tr.read(first, got));

  // The same for the copying decrypt the handshake uses.
  const auto key = filled(9);
  CipherState tx(key), rx(key);
  base::Bytes sealed;
  ASSERT_TRUE(tx.encrypt(base::to_bytes("ad"), base::to_bytes("hello"), sealed));
  base::Bytes bad = sealed;
  bad[0] ^= 1;
  EXPECT_FALSE(rx.decrypt(base::to_bytes("ad"), bad));
  auto opened = rx.decrypt(base::to_bytes("ad"), sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, base::to_bytes("hello"));
}

// ciphertext||tag of `plain` under `key` and nonce `n`, sealed directly with
// the AEAD: our own cipher states refuse to seal with the last nonce.
base::Bytes seal_with_nonce(std::span<const std::uint8_t, 32> key, std::uint64_t n, base::BytesView plain) {
  std::uint8_t nonce[12] = {};
  for (int k = 0; k < 8; ++k) nonce[4 + k] = static_cast<std::uint8_t>(n >> (8 * k));
  base::Bytes out(plain.size() + kTagSize);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr, nonce,
                                            key.data());
  return out;
}

// 2^64-1 is never used as a nonce, so the counter can neither be reused nor wrap.
TEST(Noise, NonceNeverWraps) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const auto key = filled(9);
  CipherState tx(key), rx(key);
  tx.set_nonce(kLast - 1);
  rx.set_nonce(kLast - 1);
  Transport sender(std::move(tx), CipherState(key)), receiver(CipherState(key), std::move(rx));
  base::Bytes wire, got;
  ASSERT_TRUE(sender.write(base::to_bytes("last"), wire));
  ASSERT_TRUE(receiver.read(wire, got));
  EXPECT_EQ(got, base::to_bytes("last"));

  // Both directions are now at 2^64-1.
  base::Bytes more;
  auto w = sender.write(base::to_bytes("x"), more);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), Errc::kNonceExhausted);
  base::Bytes buf(Transport::sealed_size(1));
  auto w2 = sender.write_to(base::to_bytes("x"), buf);
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error(), Errc::kNonceExhausted);

  const base::Bytes body = seal_with_nonce(key, kLast, base::to_bytes("x"));
  base::Bytes frame;
  append_frame(frame, body);
  auto r = receiver.read(frame, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Errc::kNonceExhausted);

  CipherState hs(key);
  hs.set_nonce(kLast);
  base::Bytes out;
  auto e = hs.encrypt({}, base::to_bytes("x"), out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Errc::kNonceExhausted);
  auto d = hs.decrypt({}, body);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), Errc::kNonceExhausted);
}

// Curve25519 points of small order (and their non-canonical forms): X25519
// with any secret gives the all-zero output, which would make that DH add
// nothing to the keys.
constexpr const char* kLowOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(Noise, LowOrderKeysRefused) {
  enum class Key { kInitiatorEphemeral, kResponderEphemeral, kInitiatorStatic, kResponderStatic };
  struct Case {
    const char* name;
    Key key;
    bool initiator_refuses;  // else the responder does
  } cases[] = {
      {"initiator ephemeral", Key::kInitiatorEphemeral, false},
      {"responder ephemeral", Key::kResponderEphemeral, true},
      {"initiator static", Key::kInitiatorStatic, false},
      {"responder static", Key::kResponderStatic, true},
  };
  for (const char* hex : kLowOrderPoints) {
    std::array<std::uint8_t, 32> point{};
    auto bytes = base::hex_decode(hex);
    ASSERT_TRUE(bytes && bytes->size() == 32);
    std::copy(bytes->begin(), bytes->end(), point.begin());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + hex);
      Pair p;
      // A key pair whose public half is the low-order point; a static one is
      // signed as usual, so only the DH can catch it.
      auto low = [&point](std::uint8_t secret) {
        auto kp = X25519KeyPair::from_secret(filled(secret));
        kp.public_key = point;
        return kp;
      };
      if (c.key == Key::kInitiatorEphemeral) p.a.ephemeral_source = [&] { return low(5); };
      if (c.key == Key::kResponderEphemeral) p.b.ephemeral_source = [&] { return low(6); };
      std::optional<Config> a_static, b_static;
      if (c.key == Key::kInitiatorStatic) a_static.emplace(p.a_id, low(3));
      if (c.key == Key::kResponderStatic) b_static.emplace(p.b_id, low(4));
      Handshake i(Role::kInitiator, a_static ? *a_static : p.a);
      Handshake r(Role::kResponder, b_static ? *b_static : p.b);
      run(i, r);
      const Handshake& victim = c.initiator_refuses ? i : r;
      EXPECT_EQ(victim.state(), State::kFailed);
      EXPECT_EQ(victim.error(), Errc::kBadDh);
    }
  }
}

TEST(Noise, PayloadCodec) {
  HandshakePayload p{base::to_bytes("key"), base::to_bytes("sig"), {"/yamux/1.0.0"}};
  auto enc = encode_payload(p);
  auto dec = decode_payload(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->identity_key, p.identity_key);
  EXPECT_EQ(dec->stream_muxers, p.stream_muxers);
  const base::Bytes bad[] = {
      {},                                // no fields
      {0x0a, 0x03, 'k', 'e', 'y'},       // no signature
      {0x0a, 0x10, 'k'},                 // length past end
      {0x0f},                            // wire type 7
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_payload(b));
}

TEST(Noise, ShortHandshakeMessagesRefused) {
  Pair p;
  Handshake r(Role::kResponder, p.b);
  base::Bytes m;
  append_frame(m, base::Bytes(10, 1));
  r.on_bytes(m);
  EXPECT_EQ(r.error(), Errc::kMalformedMessage);
  Handshake i(Role::kInitiator, p.a);
  (void)i.take_output();
  base::Bytes m2;
  append_frame(m2, base::Bytes(40, 1));
  i.on_bytes(m2);
  EXPECT_EQ(i.error(), Errc::kMalformedMessage);
}

}  // namespace
}  // namespace p2p::noise
