#pragma once
// AutoNAT v2 messages (proto3), each in one uvarint-length-prefixed frame:
//   Message { oneof msg { DialRequest = 1, DialResponse = 2,
//                         DialDataRequest = 3, DialDataResponse = 4 } }
//   DialRequest { repeated bytes addrs = 1; fixed64 nonce = 2 }
//   DialResponse { status = 1; uint32 addrIdx = 2; DialStatus dialStatus = 3 }
//   DialDataRequest { uint32 addrIdx = 1; uint64 numBytes = 2 }
//   DialDataResponse { bytes data = 1 }
//   DialBack { fixed64 nonce = 1 }   DialBackResponse { status = 1 }
// on "/libp2p/autonat/2/dial-request" and "/libp2p/autonat/2/dial-back".
// Zero values are left out when writing (proto3); enum values the spec does
// not list are kept as read. Addresses stay bytes: the client compares them
// with what it sent. Pure functions.
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace p2p::autonat {

inline constexpr std::string_view kDialRequestProtocolId = "/libp2p/autonat/2/dial-request";
inline constexpr std::string_view kDialBackProtocolId = "/libp2p/autonat/2/dial-back";
inline constexpr std::size_t kMaxMessageSize = 8192;
inline constexpr std::size_t kMaxDialDataChunk = 4096;  // data per DialDataResponse

enum class ResponseStatus : std::uint32_t {
  kInternalError = 0,
  kRequestRejected = 100,
  kDialRefused = 101,
  kOk = 200,
};
enum class DialStatus : std::uint32_t {
  kUnused = 0,
  kDialError = 100,
  kDialBackError = 101,
  kOk = 200,
};

enum class Errc { kMalformed };
const char* to_string(Errc e);

struct DialRequest {
  std::vector<base::Bytes> addrs;  // binary multiaddrs, in priority order
  std::uint64_t nonce = 0;
  bool operator==(const DialRequest&) const = default;
};
struct DialResponse {
  ResponseStatus status = ResponseStatus::kInternalError;
  std::uint32_t addr_idx = 0;
  DialStatus dial_status = DialStatus::kUnused;
  bool operator==(const DialResponse&) const = default;
};
struct DialDataRequest {
  std::uint32_t addr_idx = 0;
  std::uint64_t num_bytes = 0;
  bool operator==(const DialDataRequest&) const = default;
};
struct DialDataResponse {
  base::Bytes data;
  bool operator==(const DialDataResponse&) const = default;
};

using Message = std::variant<DialRequest, DialResponse, DialDataRequest, DialDataResponse>;

struct DialBack {
  std::uint64_t nonce = 0;
  bool operator==(const DialBack&) const = default;
};
struct DialBackResponse {
  std::uint32_t status = 0;  // OK = 0
  bool operator==(const DialBackResponse&) const = default;
};

base::Bytes encode(const Message& m);  // bodies, no length prefix
base::Bytes encode(const DialBack& m);
base::Bytes encode(const DialBackResponse& m);
// A Message must carry exactly one of its alternatives (the last one wins when
// several are sent, as protobuf oneof readers do).
base::Result<Message, Errc> decode_message(base::BytesView message);
base::Result<DialBack, Errc> decode_dial_back(base::BytesView message);
base::Result<DialBackResponse, Errc> decode_dial_back_response(base::BytesView message);

}  // namespace p2p::autonat
