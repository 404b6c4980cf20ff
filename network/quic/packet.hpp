#pragma once
// What an endpoint needs to route a datagram before any connection owns it:
// the header's connection ids, whether it may start a server connection, and
// the two replies an endpoint sends on its own (version negotiation and
// stateless reset). Pure functions over bytes; thread-safe.
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "network/quic/config.hpp"

namespace network::quic {

// Length of every connection id this node issues; short headers are parsed with it.
inline constexpr std::size_t kCidLength = 16;
// A client Initial must be padded to at least this many bytes (RFC 9000 §14.1).
inline constexpr std::size_t kMinInitialDatagram = 1200;

struct DatagramHeader {
  bool long_header = false;
  std::uint32_t version = 0;  // 0 for a short header
  base::Bytes dcid;
  base::Bytes scid;  // empty for a short header
};

// The first packet's header; nothing when the bytes are not a QUIC packet
// (drop them).
std::optional<DatagramHeader> inspect_datagram(base::BytesView datagram);

// True when `datagram` for an unknown DCID may start a server connection: a
// long-header Initial of QUIC v1, at least 1200 bytes, a DCID of 8..20 bytes.
bool may_start_connection(base::BytesView datagram);

// A Version Negotiation packet offering only v1, answering a long-header
// packet of another version (at least 1200 bytes, per RFC 9000 §6.1); empty
// when none is due.
base::Bytes version_negotiation_reply(base::BytesView datagram);

// A Stateless Reset answering a short-header datagram whose DCID no
// connection knows (RFC 9000 §10.3): shorter than the datagram that caused
// it, with the token of that DCID. Empty when the datagram is too short to
// answer without risking a loop. The endpoint rate-limits these
// (EndpointSettings::min_reset_interval).
base::Bytes stateless_reset_reply(base::BytesView datagram, const StatelessResetKey& key);

}  // namespace network::quic
