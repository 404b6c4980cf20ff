#pragma once
// Kademlia DHT wire messages (protobuf, one uvarint-length-prefixed message
// per frame):
//   Record  { key = 1; value = 2; timeReceived = 5 }
//   Peer    { id = 1; addrs = 2 (repeated); connection = 3 }
//   Message { type = 1; key = 2; record = 3; closerPeers = 8; providerPeers = 9;
//             clusterLevelRaw = 10 }
// Peers whose id is not a valid peer id are dropped; addresses that do not
// parse are skipped. Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::kad {

// The public DHT's protocol; a private DHT names its own in Settings::protocol.
inline constexpr std::string_view kDefaultProtocol = "/ipfs/kad/1.0.0";
inline constexpr std::size_t kDefaultMaxMessageSize = 16384;

enum class Errc {
  kMalformed,       // protobuf or length prefix broken
  kTooLarge,        // frame above the size limit
  kUnknownType,     // message type outside the enum
  kMissingField,    // a field the message type needs is absent
};
const char* to_string(Errc e);

enum class MessageType : std::uint8_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

enum class ConnectionType : std::uint8_t { kNotConnected = 0, kConnected = 1, kCanConnect = 2, kCannotConnect = 3 };

struct Record {
  base::Bytes key;
  base::Bytes value;
  std::string time_received;
  bool operator==(const Record&) const = default;
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::kNotConnected;
  bool operator==(const PeerInfo&) const = default;
};

struct Message {
  // Protobuf's default: a peer leaves out a zero type (PUT_VALUE) entirely.
  MessageType type = MessageType::kPutValue;
  base::Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> closer_peers;
  std::vector<PeerInfo> provider_peers;
  std::int32_t cluster_level = 0;
  bool operator==(const Message&) const = default;
};

base::Bytes encode(const Message& m);            // message only
base::Bytes encode_prefixed(const Message& m);   // uvarint length + message
base::Result<Message, Errc> decode(base::BytesView message);

// Incremental frame splitter for a stream: feed bytes, take whole messages.
// A length above `max_size` fails before the body is buffered.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_size = kDefaultMaxMessageSize) : max_(max_size) {}
  // Appends input; returns an error once the stream is broken (sticky).
  base::Status<Errc> feed(base::BytesView in);
  // The next complete frame body, if any.
  std::optional<base::Bytes> next();

 private:
  std::size_t max_;
  base::Bytes buf_;
  bool failed_ = false;
};

}  // namespace p2p::kad
