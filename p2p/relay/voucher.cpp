/*
 * Seals a reservation voucher into a signed envelope and opens one again. seal_voucher encodes the
 * payload, signs the buffer from signing_buffer and wraps key, type, payload and signature;
 * open_voucher rebuilds the same buffer from the received parts, verifies it and then decodes the
 * payload. Both sides must build that buffer byte for byte alike, so a change to signing_buffer
 * makes existing vouchers fail to verify.
 */
#include "p2p/relay/voucher.hpp"

#include <algorithm>
#include <optional>

#include "base/varint.hpp"
#include "p2p/core/protobuf.hpp"

namespace p2p::relay {

const char* to_string(VoucherErrc e) {
  switch (e) {
    case VoucherErrc::kMalformed: return "malformed reservation voucher";
    case VoucherErrc::kWrongPayloadType: return "envelope is not a reservation voucher";
    case VoucherErrc::kBadSignature: return "reservation voucher signature does not verify";
    case VoucherErrc::kWrongSigner: return "reservation voucher not signed by its relay";
  }
  return "unknown error";
}

namespace {

// The length before each part fixes where it ends, so bytes cannot move from one part to the next
// under the same signature. For a 70-byte payload the buffer is 1+17 bytes of domain, 1+2 of type
// and 1+70 of payload, 92 in total.
base::Bytes signing_buffer(base::BytesView payload) {
  base::Bytes buf;
  base::varint_append(buf, kVoucherDomain.size());
  auto d = base::as_bytes(kVoucherDomain);
  buf.insert(buf.end(), d.begin(), d.end());
  base::varint_append(buf, sizeof kVoucherPayloadType);
  buf.insert(buf.end(), std::begin(kVoucherPayloadType), std::end(kVoucherPayloadType));
  base::varint_append(buf, payload.size());
  buf.insert(buf.end(), payload.begin(), payload.end());
  return buf;
}

}  // namespace

base::Bytes encode_voucher_payload(const Voucher& v) {
  pb::Writer w;
  w.bytes_field(1, v.relay.to_bytes());
  w.bytes_field(2, v.peer.to_bytes());
  w.varint_field(3, v.expiration);
  return w.take();
}

base::Result<Voucher, VoucherErrc> decode_voucher_payload(base::BytesView payload) {
  std::optional<PeerId> relay, peer;
  std::optional<std::uint64_t> expiration;
  pb::Reader r(payload);
  // Unknown fields and known numbers with another wire type are skipped; if a field repeats, the
  // last one counts.
  while (auto f = r.next()) {
    if ((f->number == 1 || f->number == 2) && f->type == pb::WireType::kLen) {
      auto id = PeerId::from_bytes(f->bytes);
      if (!id) return base::err(VoucherErrc::kMalformed);
      (f->number == 1 ? relay : peer) = std::move(*id);
    } else if (f->number == 3 && f->type == pb::WireType::kVarint) {
      expiration = f->varint;
    }
  }
  // The loop ends on broken input as well as at the end, so failed() has to be asked before the
  // fields are used.
  if (r.failed() || !relay || !peer || !expiration) return base::err(VoucherErrc::kMalformed);
  return Voucher{std::move(*relay), std::move(*peer), *expiration};
}

base::Bytes seal_voucher(const Voucher& v, const Ed25519KeyPair& relay_key) {
  base::Bytes payload = encode_voucher_payload(v);
  auto sig = relay_key.sign(signing_buffer(payload));
  pb::Writer w;
  w.bytes_field(1, key_to_protobuf(relay_key.public_key()));
  w.bytes_field(2, base::BytesView(kVoucherPayloadType, sizeof kVoucherPayloadType));
  w.bytes_field(3, payload);
  w.bytes_field(5, base::BytesView(sig.data(), sig.size()));
  return w.take();
}

base::Result<Voucher, VoucherErrc> open_voucher(base::BytesView envelope) {
  // Views into envelope, not copies, so its bytes must stay put during the call.
  std::optional<base::BytesView> key, type, payload, sig;
  pb::Reader r(envelope);
  while (auto f = r.next()) {
    if (f->type != pb::WireType::kLen) continue;
    switch (f->number) {
      case 1: key = f->bytes; break;
      case 2: type = f->bytes; break;
      case 3: payload = f->bytes; break;
      case 5: sig = f->bytes; break;
      default: break;
    }
  }
  if (r.failed() || !key || !type || !payload || !sig) return base::err(VoucherErrc::kMalformed);
  // Compares length as well as content, and runs before the signature check so that another kind
  // of envelope gets its own error.
  if (!std::equal(type->begin(), type->end(), std::begin(kVoucherPayloadType), std::end(kVoucherPayloadType)))
    return base::err(VoucherErrc::kWrongPayloadType);
  auto pk = key_from_protobuf(*key);
  if (!pk) return base::err(VoucherErrc::kMalformed);
  // Verifies the payload bytes as received rather than a re-encoding, so the field order chosen by
  // the sender does not matter.
  if (!pk->verify(signing_buffer(*payload), *sig)) return base::err(VoucherErrc::kBadSignature);
  auto v = decode_voucher_payload(*payload);
  if (!v) return base::err(v.error());
  // The signature alone shows just that the enclosed key signed. This ties that key to the relay
  // named in the payload. The expiration is not compared with a clock here.
  if (PeerId::from_public_key(*pk) != v->relay) return base::err(VoucherErrc::kWrongSigner);
  return std::move(*v);
}

}  // namespace p2p::relay
