#pragma once
// Circuit relay v2 hop and stop messages (protobuf, proto2-compatible proto3):
//   HopMessage  { type = 1, peer = 2, reservation = 3, limit = 4, status = 5 }
//   StopMessage { type = 1, peer = 2, limit = 3, status = 4 }
//   Peer { id = 1, addrs = 2 (repeated) }
//   Reservation { expire = 1, addrs = 2 (repeated), voucher = 3 }
//   Limit { duration = 1, data = 2 }
// each sent as one uvarint-length-prefixed frame (relay/framing.hpp).
// Unknown fields are skipped; a missing or unknown message type, a peer id
// that does not parse, or broken protobuf is malformed. Addresses that do not
// parse are skipped. Pure functions.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::relay {

inline constexpr std::string_view kHopProtocolId = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocolId = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::size_t kMaxMessageSize = 4096;

// Status codes on the wire. Values the spec does not list are kept as read.
enum class Status : std::uint32_t {
  kUnused = 0,
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
const char* to_string(Status s);

enum class HopType : std::uint32_t { kReserve = 0, kConnect = 1, kStatus = 2 };
enum class StopType : std::uint32_t { kConnect = 0, kStatus = 1 };

enum class Errc { kMalformed };
const char* to_string(Errc e);

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  bool operator==(const PeerInfo&) const = default;
};

struct Reservation {
  std::uint64_t expire = 0;  // Unix seconds (UTC)
  std::vector<Multiaddr> addrs;
  std::optional<base::Bytes> voucher;  // signed envelope, relay/voucher.hpp
  bool operator==(const Reservation&) const = default;
};

struct Limit {
  std::optional<std::uint32_t> duration;  // seconds
  std::optional<std::uint64_t> data;      // bytes
  bool operator==(const Limit&) const = default;
};

struct HopMessage {
  HopType type = HopType::kStatus;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const HopMessage&) const = default;
};

// A STATUS message with nothing else set.
inline HopMessage status_reply(Status s) { return HopMessage{HopType::kStatus, {}, {}, {}, s}; }

struct StopMessage {
  StopType type = StopType::kStatus;
  std::optional<PeerInfo> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const StopMessage&) const = default;
};

base::Bytes encode(const HopMessage& m);   // message body, no length prefix
base::Bytes encode(const StopMessage& m);
base::Result<HopMessage, Errc> decode_hop(base::BytesView message);
base::Result<StopMessage, Errc> decode_stop(base::BytesView message);

}  // namespace p2p::relay
