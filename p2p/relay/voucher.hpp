#pragma once
// The reservation voucher: a signed envelope (domain "libp2p-relay-rsvp",
// payload type = multicodec 0x0302 as the two bytes 03 02, as js-libp2p and
// go-libp2p write it) around
//   Voucher { relay = 1, peer = 2, expiration = 3 }
// written canonically (field order, no unknown fields).
// Envelope { public_key = 1, payload_type = 2, payload = 3, signature = 5 };
// the signature covers uvarint(len) || part for the domain, the payload type
// and the payload. Pure functions.
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::relay {

inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline constexpr std::uint8_t kVoucherPayloadType[] = {0x03, 0x02};

struct Voucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration = 0;  // Unix seconds (UTC)
  bool operator==(const Voucher&) const = default;
};

enum class VoucherErrc {
  kMalformed,        // envelope or payload protobuf broken, fields missing
  kWrongPayloadType, // not a reservation voucher
  kBadSignature,     // signature does not verify with the enclosed key
  kWrongSigner,      // signed by someone other than the relay it names
};
const char* to_string(VoucherErrc e);

base::Bytes encode_voucher_payload(const Voucher& v);
base::Result<Voucher, VoucherErrc> decode_voucher_payload(base::BytesView payload);

// Signs `v` with the relay's key. `v.relay` should be that key's peer id.
base::Bytes seal_voucher(const Voucher& v, const Ed25519KeyPair& relay_key);
// Checks the envelope and that its key is the relay named inside.
base::Result<Voucher, VoucherErrc> open_voucher(base::BytesView envelope);

}  // namespace p2p::relay
