#pragma once
// The identify message (protobuf):
//   protocolVersion = 5, agentVersion = 6, publicKey = 1, listenAddrs = 2 (repeated),
//   observedAddr = 4, protocols = 3 (repeated)
// sent as one uvarint-length-prefixed message. Addresses that do not parse
// (unknown or unsupported protocols) are skipped, not fatal. Pure functions.
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/multiaddr.hpp"

namespace p2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";

enum class Errc {
  kMalformed,       // protobuf or length prefix broken
  kTooLarge,        // above the size limit
  kBadPublicKey,    // publicKey does not decode
  kKeyMismatch,     // publicKey is not the connection's peer
};
const char* to_string(Errc e);

struct Info {
  std::optional<Ed25519PublicKey> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
  bool operator==(const Info&) const = default;
};

base::Bytes encode(const Info& info);                     // message only
base::Bytes encode_prefixed(const Info& info);            // uvarint length + message
base::Result<Info, Errc> decode(base::BytesView message);
// `framed` must hold exactly one length-prefixed message.
base::Result<Info, Errc> decode_prefixed(base::BytesView framed, std::size_t max_size);

}  // namespace p2p::identify
