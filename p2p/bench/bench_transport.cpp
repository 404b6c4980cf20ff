// Bulk data through the connection stack on one core, against the limit set by
// libsodium's raw ChaCha20-Poly1305 on the same bytes.
//   bulk_send/ours: Yamux framing (16 KiB data frames) + Noise encryption
//   bulk_send/ref:  ChaCha20-Poly1305 seal of 65,519-byte records
//   bulk_recv/ours: Noise decryption + Yamux parsing + credit return
//   bulk_recv/ref:  ChaCha20-Poly1305 open of the same records
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "p2p/noise/core.hpp"
#include "p2p/yamux/core.hpp"

namespace {

constexpr std::size_t kChunk = 1 << 20;

struct Link {
  p2p::Ed25519KeyPair a = p2p::Ed25519KeyPair::generate(), b = p2p::Ed25519KeyPair::generate();
  p2p::noise::Config ca{a}, cb{b};
  std::optional<p2p::noise::Transport> ta, tb;
  Link() {
    p2p::noise::Handshake i(p2p::noise::Role::kInitiator, ca), r(p2p::noise::Role::kResponder, cb);
    r.on_bytes(i.take_output());
    i.on_bytes(r.take_output());
    r.on_bytes(i.take_output());
    ta.emplace(i.into_transport());
    tb.emplace(r.into_transport());
  }
};

// Produces one chunk's worth of wire bytes from a fresh stream of a session.
struct Sender {
  Link link;
  p2p::yamux::Session client{p2p::yamux::Mode::kClient}, server{p2p::yamux::Mode::kServer};
  std::uint32_t id = *client.open_stream();
  base::Bytes data = base::Bytes(kChunk, 0x5a);
  base::Bytes wire;

  // Frames and encrypts kChunk bytes; credit comes back as the receiver would send it.
  void send_chunk() {
    std::size_t off = 0;
    while (off < data.size()) {
      auto n = *client.send(id, base::BytesView(data).subspan(off));
      off += n;
      if (n == 0 || client.send_window(id) == 0) {
        base::Bytes credit;
        p2p::yamux::encode_header({0, p2p::yamux::Type::kWindowUpdate, 0, id, 8u << 20}, credit);
        client.on_bytes(credit);
        while (client.take_event()) {
        }
      }
    }
    wire.clear();
    (void)link.ta->write(client.take_output(), wire);
  }
};

void BM_BulkSendOurs(benchmark::State& st) {
  Sender s;
  for (auto _ : st) {
    s.send_chunk();
    benchmark::DoNotOptimize(s.wire.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kChunk));
}

void BM_BulkRecvOurs(benchmark::State& st) {
  Sender s;
  s.server.on_bytes(s.client.take_output());  // the SYN
  while (s.server.take_event()) {
  }
  // Receiving the same stream over and over needs the sender's nonces in order,
  // so each iteration encrypts outside the timed region.
  for (auto _ : st) {
    st.PauseTiming();
    s.send_chunk();
    st.ResumeTiming();
    base::Bytes plain;
    (void)s.link.tb->read(s.wire, plain);
    s.server.on_bytes(plain);
    while (auto e = s.server.take_event())
      if (auto* d = std::get_if<p2p::yamux::event::Data>(&*e)) s.server.consume(d->id, d->bytes.size());
    (void)s.server.take_output();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kChunk));
}

void BM_BulkSendRef(benchmark::State& st) {
  if (sodium_init() < 0) return;
  unsigned char key[32] = {1}, nonce[12] = {0};
  base::Bytes in(p2p::noise::kMaxPlaintext, 0x5a), out(p2p::noise::kMaxFrame);
  for (auto _ : st) {
    for (std::size_t done = 0; done < kChunk; done += in.size()) {
      unsigned long long n = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, in.data(), in.size(), nullptr, 0, nullptr, nonce, key);
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kChunk));
}

void BM_BulkRecvRef(benchmark::State& st) {
  if (sodium_init() < 0) return;
  unsigned char key[32] = {1}, nonce[12] = {0};
  base::Bytes plain(p2p::noise::kMaxPlaintext, 0x5a), sealed(p2p::noise::kMaxFrame), back(p2p::noise::kMaxFrame);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), plain.size(), nullptr, 0, nullptr, nonce, key);
  for (auto _ : st) {
    for (std::size_t done = 0; done < kChunk; done += plain.size()) {
      unsigned long long m = 0;
      if (crypto_aead_chacha20poly1305_ietf_decrypt(back.data(), &m, nullptr, sealed.data(), n, nullptr, 0, nonce, key) != 0)
        st.SkipWithError("open failed");
      benchmark::DoNotOptimize(back.data());
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kChunk));
}

// One whole XX handshake in memory (both sides), against the floor of its
// public-key operations: two ephemeral keys, six X25519 agreements and two
// signature checks (the static-key signature is made once per Config).
void BM_HandshakeOurs(benchmark::State& st) {
  Link link;
  for (auto _ : st) {
    p2p::noise::Handshake i(p2p::noise::Role::kInitiator, link.ca), r(p2p::noise::Role::kResponder, link.cb);
    r.on_bytes(i.take_output());
    i.on_bytes(r.take_output());
    r.on_bytes(i.take_output());
    if (r.state() != p2p::noise::State::kDone) st.SkipWithError("handshake failed");
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_HandshakeRef(benchmark::State& st) {
  if (sodium_init() < 0) return;
  unsigned char sk[32], pk[32], shared[32], peer[32];
  randombytes_buf(peer, 32);
  crypto_scalarmult_base(peer, peer);
  base::Bytes msg(56, 1);
  unsigned char sig[64], skey[64], pkey[32];
  crypto_sign_keypair(pkey, skey);
  crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), skey);
  for (auto _ : st) {
    for (int k = 0; k < 2; ++k) {
      randombytes_buf(sk, 32);
      crypto_scalarmult_base(pk, sk);
    }
    for (int k = 0; k < 6; ++k) benchmark::DoNotOptimize(crypto_scalarmult(shared, sk, peer));
    for (int k = 0; k < 2; ++k)
      benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg.data(), msg.size(), pkey));
  }
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_HandshakeOurs)->Name("noise_xx_handshake/ours");
BENCHMARK(BM_HandshakeRef)->Name("noise_xx_handshake/ref");
BENCHMARK(BM_BulkSendOurs)->Name("bulk_send/ours");
BENCHMARK(BM_BulkSendRef)->Name("bulk_send/ref");
BENCHMARK(BM_BulkRecvOurs)->Name("bulk_recv/ours");
BENCHMARK(BM_BulkRecvRef)->Name("bulk_recv/ref");
