#pragma once
// PCP MAP messages (RFC 6887): the 60-byte request, the parsed response, the
// server's result codes and the failures of one exchange. Pure functions.
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace network::pcp {

inline constexpr std::uint16_t kServerPort = 5351;
inline constexpr std::size_t kRequestSize = 60;
inline constexpr std::size_t kMaxMessage = 1100;
inline constexpr std::uint32_t kRequestedLifetime = 7200;

using Nonce = std::array<std::uint8_t, 12>;

struct PinholeMapping {
  Nonce nonce{};
  std::uint32_t lifetime = kRequestedLifetime;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;  // suggested
  std::uint8_t protocol = 6;
  boost::asio::ip::address client;             // the host's own global IPv6 address
  boost::asio::ip::address suggested_external;  // the same
};

struct MapResponse {
  std::uint32_t lifetime = 0;  // granted
  std::uint32_t epoch = 0;
  std::uint8_t protocol = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;  // assigned
  std::array<std::uint8_t, 16> external{};  // assigned, IPv6 form (IPv4-mapped for IPv4)
};

enum class ResultCode : std::uint8_t {
  kSuccess = 0,
  kUnsuppVersion = 1,
  kNotAuthorized = 2,
  kMalformedRequest = 3,
  kUnsuppOpcode = 4,
  kNetworkFailure = 7,
  kNoResources = 8,
  kUnsuppProtocol = 9,
  kCannotProvideExternal = 11,
  kAddressMismatch = 12,
};

// The server's result: a known code, or Other with the raw byte.
struct PcpResultCode {
  std::uint8_t raw = 0;
  static PcpResultCode from_byte(std::uint8_t b) { return {b}; }
  bool is_success() const { return raw == 0; }
  // "NoResources", "Other(5)".
  std::string to_string() const;
};

namespace error {
struct ShortResponse { std::size_t bytes; };
struct BadVersion { std::uint8_t version; };
struct NotMapResponse { std::uint8_t opcode; };
struct NonceMismatch {};
struct ServerResult { PcpResultCode code; };
struct Io { std::string text; };
struct Timeout {};
}  // namespace error

struct PcpError {
  std::variant<error::ShortResponse, error::BadVersion, error::NotMapResponse, error::NonceMismatch,
               error::ServerResult, error::Io, error::Timeout>
      v;
  // "pcp: short response (59 bytes)", "pcp: server result NoResources", ...
  std::string to_string() const;
};

std::array<std::uint8_t, kRequestSize> encode_map_request(const PinholeMapping& m);

// Checks one datagram in order: length, version, opcode, nonce, result.
base::Result<MapResponse, PcpError> parse_map_response(base::BytesView datagram, const Nonce& nonce);

// The 16-byte form of an address (IPv4 as ::ffff:a.b.c.d).
std::array<std::uint8_t, 16> address_bytes(const boost::asio::ip::address& a);
bool is_v4_mapped(const std::array<std::uint8_t, 16>& a);

}  // namespace network::pcp
