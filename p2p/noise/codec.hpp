#pragma once
// Noise wire pieces for libp2p: frames (2-byte big-endian length, at most
// 65,535 bytes) and the handshake payload protobuf
//   message NoiseHandshakePayload { bytes identity_key = 1; bytes identity_sig = 2;
//                                   NoiseExtensions extensions = 4; }
// Pure functions; thread-safe.
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::size_t kMaxFrame = 65535;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPlaintext = kMaxFrame - kTagSize;
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

enum class Errc {
  kFrameTooLarge,       // a message or frame above 65,535 bytes
  kMalformedMessage,    // a handshake message of the wrong size
  kDecryptFailed,       // AEAD tag mismatch
  kBadPayload,          // payload protobuf malformed or missing fields
  kBadKey,              // identity key malformed or of an unsupported type
  kBadSignature,        // identity_sig does not sign the static key
  kPeerIdMismatch,      // the proven peer id is not the one dialled
  kBadDh,               // X25519 gave the all-zero output (low-order point)
  kNonceExhausted,      // 2^64-1 messages on one cipher state
  kUnexpectedData,      // bytes after the handshake's last message, or out of turn
};
const char* to_string(Errc e);
// All Noise errors end the connection.
inline bool is_fatal(Errc) { return true; }

struct HandshakePayload {
  base::Bytes identity_key;
  base::Bytes identity_sig;
  std::vector<std::string> stream_muxers;  // extensions.stream_muxers, informational
};

base::Bytes encode_payload(const HandshakePayload& p);
base::Result<HandshakePayload, Errc> decode_payload(base::BytesView in);

// Appends a length-prefixed frame; `body` must be at most kMaxFrame bytes.
void append_frame(base::Bytes& out, base::BytesView body);

// Frame splitter over a byte stream.
class FrameDecoder {
 public:
  void on_bytes(base::BytesView in) { buf_.insert(buf_.end(), in.begin(), in.end()); }
  // The next complete frame body, or nullopt when more bytes are needed.
  std::optional<base::Bytes> next();
  std::size_t buffered() const { return buf_.size() - off_; }
  // Every byte not yet returned as a frame, partial frames included.
  base::Bytes take_buffered() {
    base::Bytes b(buf_.begin() + static_cast<std::ptrdiff_t>(off_), buf_.end());
    buf_.clear();
    off_ = 0;
    return b;
  }

 private:
  base::Bytes buf_;
  std::size_t off_ = 0;
};

}  // namespace p2p::noise
