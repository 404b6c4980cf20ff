#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256 for libp2p, without I/O.
//
//   Config     the node's identity key, a random X25519 static key and the
//              payload that signs it; made once, shared by every handshake.
//   Handshake  one XX exchange: on_bytes() takes the peer's framed bytes,
//              take_output() gives framed bytes to send. When state() is
//              kDone, remote_peer() is the proven peer id and
//              into_transport() yields the cipher pair.
//   Transport  frames application bytes (≤ 65,535-byte frames) both ways.
// Single-threaded; Config is immutable after creation and may be shared.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/noise/codec.hpp"

namespace p2p::noise {

struct X25519KeyPair {
  base::SecretArray<32> secret;
  std::array<std::uint8_t, 32> public_key{};
  static X25519KeyPair generate();
  static X25519KeyPair from_secret(std::span<const std::uint8_t, 32> secret);
  X25519KeyPair clone() const { return from_secret(secret.view()); }
};

class Config {
 public:
  // Fresh random static key signed by `identity`.
  explicit Config(const Ed25519KeyPair& identity);
  // Fixed static key (tests).
  Config(const Ed25519KeyPair& identity, X25519KeyPair static_key);

  const PeerId& local_peer() const { return peer_; }
  const X25519KeyPair& static_key() const { return static_; }
  const base::Bytes& payload() const { return payload_; }
  // Replaces the ephemeral-key source (tests pin ephemerals for fixed vectors).
  std::function<X25519KeyPair()> ephemeral_source = &X25519KeyPair::generate;

 private:
  PeerId peer_;
  X25519KeyPair static_;
  base::Bytes payload_;
};

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(std::span<const std::uint8_t, 32> key) : key_(key), has_key_(true) {}
  CipherState(CipherState&&) = default;
  CipherState& operator=(CipherState&&) = default;
  bool has_key() const { return has_key_; }
  // Appends ciphertext||tag to `out`.
  base::Status<Errc> encrypt(base::BytesView ad, base::BytesView plain, base::Bytes& out);
  base::Result<base::Bytes, Errc> decrypt(base::BytesView ad, base::BytesView cipher);
  // Decrypts ciphertext||tag where it lies; returns the plaintext length.
  base::Result<std::size_t, Errc> decrypt_in_place(base::BytesView ad, std::span<std::uint8_t> cipher);
  // Encrypts into `out` (plain.size() + kTagSize bytes).
  base::Status<Errc> encrypt_to(base::BytesView ad, base::BytesView plain, std::uint8_t* out);
  void set_nonce(std::uint64_t n) { n_ = n; }

 private:
  base::SecretArray<32> key_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class Transport {
 public:
  Transport(CipherState send, CipherState recv) : send_(std::move(send)), recv_(std::move(recv)) {}
  // Encrypts `plain` into as many frames as needed, appended to `out`.
  base::Status<Errc> write(base::BytesView plain, base::Bytes& out);
  // The wire size of `n` plaintext bytes.
  static std::size_t sealed_size(std::size_t n);
  // Like write(), into `out` (at least sealed_size(plain.size()) bytes).
  base::Status<Errc> write_to(base::BytesView plain, std::span<std::uint8_t> out);
  // Feeds received bytes; decrypted application bytes are appended to `plain`.
  base::Status<Errc> read(base::BytesView in, base::Bytes& plain);
  // The same, decrypting whole frames where they lie in `in` (which it
  // overwrites): only a frame cut by the end of `in` is copied.
  base::Status<Errc> read_in_place(std::span<std::uint8_t> in, base::Bytes& plain);
  // Decrypts the whole frames at the front of `in` where they lie and
  // appends each one's plaintext, a part of `in`, to `plain`; keeps nothing.
  // Returns the bytes those frames took: a frame cut by the end of `in` is
  // left as it is, for the caller to complete and pass again. A frame that
  // fails to authenticate fails the call (the frames before it are given).
  // Call take_partial() first when read() or read_in_place() came before.
  base::Result<std::size_t, Errc> open_frames(std::span<std::uint8_t> in,
                                              std::vector<std::span<const std::uint8_t>>& plain);
  // The wire size of the frame that `in` starts with; 0 while `in` holds
  // less than its 2-byte length.
  static std::size_t frame_size(base::BytesView in);
  // The start of a frame that read() or read_in_place() kept from an
  // earlier call, to be continued with open_frames().
  base::Bytes take_partial() { return std::exchange(partial_, {}); }

 private:
  base::Status<Errc> open_frame(std::span<std::uint8_t> body, base::Bytes& plain);
  CipherState send_, recv_;
  base::Bytes partial_;  // a frame begun in an earlier read, length prefix included
};

enum class Role { kInitiator, kResponder };
enum class State { kInProgress, kDone, kFailed };

class Handshake {
 public:
  // `expected` is the peer id the dialler meant to reach, if known.
  Handshake(Role role, const Config& config, std::optional<PeerId> expected = std::nullopt);

  void on_bytes(base::BytesView in);
  base::Bytes take_output() { return std::move(out_); }
  State state() const { return state_; }
  Errc error() const { return error_; }
  const std::optional<PeerId>& remote_peer() const { return remote_peer_; }
  const HandshakePayload& remote_payload() const { return remote_payload_; }
  // Bytes received after the last handshake message (already transport frames).
  base::Bytes take_remaining() { return remaining_; }
  // Call once, when state() is kDone.
  Transport into_transport();

 private:
  void fail(Errc e);
  void write_message_1();
  void write_message_2();
  void write_message_3();
  base::Status<Errc> read_message(const base::Bytes& msg);
  base::Status<Errc> check_payload(base::BytesView plain);

  // SymmetricState
  void mix_hash(base::BytesView data);
  void mix_key(base::BytesView ikm);
  base::Status<Errc> encrypt_and_hash(base::BytesView plain, base::Bytes& out);
  base::Result<base::Bytes, Errc> decrypt_and_hash(base::BytesView cipher);
  base::Status<Errc> dh_mix(const base::SecretArray<32>& secret, const std::array<std::uint8_t, 32>& pub);

  Role role_;
  const Config& config_;
  std::optional<PeerId> expected_;
  X25519KeyPair e_;
  std::array<std::uint8_t, 32> re_{}, rs_{};
  std::array<std::uint8_t, 32> h_{};
  base::SecretArray<32> ck_;
  CipherState cs_;
  int step_ = 0;  // messages processed so far (sent or received)
  FrameDecoder frames_;
  base::Bytes out_, remaining_;
  State state_ = State::kInProgress;
  Errc error_ = Errc::kUnexpectedData;
  std::optional<PeerId> remote_peer_;
  HandshakePayload remote_payload_;
  CipherState c1_, c2_;
};

}  // namespace p2p::noise
