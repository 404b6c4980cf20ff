/*
 * Converts handshake payloads to and from protobuf and cuts a byte stream into length-prefixed
 * frames. Payload decoding checks structure only: the key and signature come out as raw bytes for
 * the handshake to verify. FrameDecoder keeps received bytes in buf_ and marks the consumed part
 * with off_, so taking a frame need not shift the rest each time.
 */
#include "p2p/noise/codec.hpp"

#include "p2p/core/protobuf.hpp"

namespace p2p::noise {

const char* to_string(Errc e) {
  switch (e) {
    case Errc::kFrameTooLarge: return "noise frame too large";
    case Errc::kMalformedMessage: return "malformed noise handshake message";
    case Errc::kDecryptFailed: return "noise frame failed to decrypt";
    case Errc::kBadPayload: return "malformed noise handshake payload";
    case Errc::kBadKey: return "bad identity key in noise payload";
    case Errc::kBadSignature: return "bad static key signature in noise payload";
    case Errc::kPeerIdMismatch: return "peer id mismatch";
    case Errc::kBadDh: return "invalid X25519 public key";
    case Errc::kNonceExhausted: return "noise nonce exhausted";
    case Errc::kUnexpectedData: return "unexpected noise data";
  }
  return "unknown error";
}

base::Bytes encode_payload(const HandshakePayload& p) {
  pb::Writer w;
  w.bytes_field(1, p.identity_key);
  w.bytes_field(2, p.identity_sig);
  // The extension is left out when there are no muxers. One 12-character name gives a 14-byte
  // extension: tag, length, text.
  if (!p.stream_muxers.empty()) {
    pb::Writer ext;
    for (const auto& m : p.stream_muxers) ext.string_field(2, m);
    w.bytes_field(4, ext.bytes());
  }
  return w.take();
}

base::Result<HandshakePayload, Errc> decode_payload(base::BytesView in) {
  HandshakePayload p;
  bool have_key = false, have_sig = false;
  pb::Reader r(in);
  while (auto f = r.next()) {
    // Other wire types and unknown numbers are skipped. A repeated key or signature replaces the
    // earlier one, while muxer names add up.
    if (f->type != pb::WireType::kLen) continue;
    if (f->number == 1) {
      p.identity_key.assign(f->bytes.begin(), f->bytes.end());
      have_key = true;
    } else if (f->number == 2) {
      p.identity_sig.assign(f->bytes.begin(), f->bytes.end());
      have_sig = true;
    } else if (f->number == 4) {
      pb::Reader er(f->bytes);
      while (auto ef = er.next())
        if (ef->number == 2 && ef->type == pb::WireType::kLen)
          p.stream_muxers.emplace_back(base::as_chars(ef->bytes));
      if (er.failed()) return base::err(Errc::kBadPayload);
    }
  }
  // next() also stops on malformed input, so failed() tells that from a normal end.
  if (r.failed() || !have_key || !have_sig) return base::err(Errc::kBadPayload);
  return p;
}

void append_frame(base::Bytes& out, base::BytesView body) {
  // A 300-byte body gets the prefix 01 2c; above 65,535 the high bits would be lost.
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size() & 0xff));
  out.insert(out.end(), body.begin(), body.end());
}

std::optional<base::Bytes> FrameDecoder::next() {
  if (buffered() < 2) return std::nullopt;
  std::size_t n = (static_cast<std::size_t>(buf_[off_]) << 8) | buf_[off_ + 1];
  // off_ moves only once the whole frame is here, so the next call looks at an incomplete one
  // afresh.
  if (buffered() < 2 + n) return std::nullopt;
  base::Bytes body(buf_.begin() + static_cast<std::ptrdiff_t>(off_ + 2),
                   buf_.begin() + static_cast<std::ptrdiff_t>(off_ + 2 + n));
  off_ += 2 + n;
  // Compact once the consumed prefix dominates, keeping appends amortised.
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > 65536 && off_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  return body;
}

}  // namespace p2p::noise
