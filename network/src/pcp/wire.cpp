/*
 * Builds PCP MAP requests and reads the answers, with each field at a fixed byte offset and
 * numbers in big-endian order. Request and reply both have a 24-byte header, followed by the MAP
 * fields from the nonce at 24 to the external address at 44. encode_map_request and
 * parse_map_response hold no state, so the caller must pass the parser the nonce it sent. Failures
 * come back as a PcpError variant, which to_string turns into text.
 */
#include "network/src/pcp/wire.hpp"

#include <algorithm>
#include <cstdio>

namespace network::pcp {
namespace {

// High byte first: port 443 (0x01BB) is stored as 01 BB.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// The shifted bytes are widened first, since a shift by 24 in plain int could reach the sign bit.
// The bytes 00 00 1C 20 give 7200.
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kOpMap = 1;
// The MAP opcode with the top bit set, which marks a response: 0x80 | 1.
constexpr std::uint8_t kOpMapResponse = 0x81;

}  // namespace

std::string PcpResultCode::to_string() const {
  // There is no default, so raw bytes without an enumerator, such as 5 or 13, leave the switch and
  // are reported by number.
  switch (static_cast<ResultCode>(raw)) {
    case ResultCode::kSuccess: return "Success";
    case ResultCode::kUnsuppVersion: return "UnsuppVersion";
    case ResultCode::kNotAuthorized: return "NotAuthorized";
    case ResultCode::kMalformedRequest: return "MalformedRequest";
    case ResultCode::kUnsuppOpcode: return "UnsuppOpcode";
    case ResultCode::kNetworkFailure: return "NetworkFailure";
    case ResultCode::kNoResources: return "NoResources";
    case ResultCode::kUnsuppProtocol: return "UnsuppProtocol";
    case ResultCode::kCannotProvideExternal: return "CannotProvideExternal";
    case ResultCode::kAddressMismatch: return "AddressMismatch";
  }
  return "Other(" + std::to_string(raw) + ")";
}

std::string PcpError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, error::ShortResponse>) {
          return "pcp: short response (" + std::to_string(e.bytes) + " bytes)";
        } else if constexpr (std::is_same_v<T, error::BadVersion>) {
          return "pcp: bad version " + std::to_string(e.version);
        } else if constexpr (std::is_same_v<T, error::NotMapResponse>) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", e.opcode);
          return std::string("pcp: not a MAP response (opcode byte ") + hex + ")";
        } else if constexpr (std::is_same_v<T, error::NonceMismatch>) {
          return "pcp: nonce mismatch";
        } else if constexpr (std::is_same_v<T, error::ServerResult>) {
          return "pcp: server result " + e.code.to_string();
        } else if constexpr (std::is_same_v<T, error::Io>) {
          return "pcp: io: " + e.text;
        } else {
          // Only Timeout reaches this branch; a new alternative without a branch of its own would
          // also read as a timeout.
          return "pcp: timeout";
        }
      },
      v);
}

std::array<std::uint8_t, 16> address_bytes(const boost::asio::ip::address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  std::array<std::uint8_t, 16> out{};
  // The IPv4 bytes land at 12 to 15, behind ten zeros and FF FF, the form is_v4_mapped looks for.
  out[10] = out[11] = 0xFF;
  const auto v4 = a.to_v4().to_bytes();
  std::copy(v4.begin(), v4.end(), out.begin() + 12);
  return out;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF &&
         a[11] == 0xFF;
}

std::array<std::uint8_t, kRequestSize> encode_map_request(const PinholeMapping& m) {
  // Zero-filled, so the bytes not written below (2, 3 and 37 to 39) go out as zero.
  std::array<std::uint8_t, kRequestSize> out{};
  out[0] = kVersion;
  out[1] = kOpMap;
  put32(&out[4], m.lifetime);
  const auto client = address_bytes(m.client);
  std::copy(client.begin(), client.end(), out.begin() + 8);
  std::copy(m.nonce.begin(), m.nonce.end(), out.begin() + 24);
  out[36] = m.protocol;
  put16(&out[40], m.internal_port);
  put16(&out[42], m.external_port);
  const auto ext = address_bytes(m.suggested_external);
  std::copy(ext.begin(), ext.end(), out.begin() + 44);
  return out;
}

base::Result<MapResponse, PcpError> parse_map_response(base::BytesView d, const Nonce& nonce) {
  // Makes the fixed offsets below valid: the last byte read is 59. A longer datagram passes and
  // its tail is ignored.
  if (d.size() < kRequestSize) return base::err(PcpError{error::ShortResponse{d.size()}});
  if (d[0] != kVersion) return base::err(PcpError{error::BadVersion{d[0]}});
  if (d[1] != kOpMapResponse) return base::err(PcpError{error::NotMapResponse{d[1]}});
  // The nonce first: a stray answer to another request says nothing about ours.
  if (!std::equal(nonce.begin(), nonce.end(), d.begin() + 24)) return base::err(PcpError{error::NonceMismatch{}});
  const auto code = PcpResultCode::from_byte(d[3]);
  if (!code.is_success()) return base::err(PcpError{error::ServerResult{code}});
  MapResponse r;
  r.lifetime = get32(&d[4]);
  r.epoch = get32(&d[8]);
  r.protocol = d[36];
  r.internal_port = get16(&d[40]);
  r.external_port = get16(&d[42]);
  std::copy(d.begin() + 44, d.begin() + 60, r.external.begin());
  return r;
}

}  // namespace network::pcp
