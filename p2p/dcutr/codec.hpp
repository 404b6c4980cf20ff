#pragma once
// DCUtR message: HolePunch { required Type type = 1 (CONNECT 100, SYNC 300);
// repeated bytes ObsAddrs = 2 } in one uvarint-length-prefixed frame.
// A missing or unknown type or broken protobuf is malformed; addresses that do
// not parse are skipped. Pure functions.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/core/multiaddr.hpp"

namespace p2p::dcutr {

inline constexpr std::string_view kProtocolId = "/libp2p/dcutr";
inline constexpr std::size_t kMaxMessageSize = 4096;

enum class Type : std::uint32_t { kConnect = 100, kSync = 300 };

enum class Errc { kMalformed };
const char* to_string(Errc e);

struct HolePunch {
  Type type = Type::kConnect;
  std::vector<Multiaddr> obs_addrs;
  bool operator==(const HolePunch&) const = default;
};

base::Bytes encode(const HolePunch& m);  // body, no length prefix
base::Result<HolePunch, Errc> decode(base::BytesView message);

}  // namespace p2p::dcutr
