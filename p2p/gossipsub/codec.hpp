#pragma once
// Pubsub RPC wire messages (protobuf, one uvarint-length-prefixed RPC per
// frame), shared by "/meshsub/1.1.0" and "/meshsub/1.0.0":
//   RPC     { subscriptions = 1 (SubOpts); publish = 2 (Message); control = 3 }
//   SubOpts { subscribe = 1; topicid = 2 }
//   Message { from = 1; data = 2; seqno = 3; topic = 4; signature = 5; key = 6 }
//   Control { ihave = 1; iwant = 2; graft = 3; prune = 4 }
//   IHave { topicID = 1; messageIDs = 2 }  IWant { messageIDs = 1 }
//   Graft { topicID = 1 }  Prune { topicID = 1; peers = 2; backoff = 3 }
// Signing: Ed25519 over "libp2p-pubsub:" + the Message encoded without its
// signature and key fields. Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p::gossipsub {

inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";
inline constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

enum class Errc {
  kMalformed,         // protobuf or length prefix broken
  kTooLarge,          // frame above the maximum transmit size
  kMissingSignature,  // strict validation: no signature
  kMissingAuthor,     // strict validation: no or invalid `from`
  kMissingSeqno,      // strict validation: no 8-byte sequence number
  kBadKey,            // `key` does not decode or does not match `from`
  kBadSignature,      // signature does not verify
};
const char* to_string(Errc e);

struct Message {
  std::optional<base::Bytes> from;
  base::Bytes data;
  std::optional<base::Bytes> seqno;
  std::string topic;
  std::optional<base::Bytes> signature;
  std::optional<base::Bytes> key;
  bool operator==(const Message&) const = default;
};

struct SubOpts {
  bool subscribe = false;
  std::string topic;
  bool operator==(const SubOpts&) const = default;
};

struct IHave {
  std::string topic;
  std::vector<base::Bytes> message_ids;
  bool operator==(const IHave&) const = default;
};
struct IWant {
  std::vector<base::Bytes> message_ids;
  bool operator==(const IWant&) const = default;
};
struct Graft {
  std::string topic;
  bool operator==(const Graft&) const = default;
};
struct Prune {
  std::string topic;
  std::vector<base::Bytes> peers;  // peer ids of the exchange (we send none)
  std::optional<std::uint64_t> backoff;  // seconds
  bool operator==(const Prune&) const = default;
};

struct Control {
  std::vector<IHave> ihave;
  std::vector<IWant> iwant;
  std::vector<Graft> graft;
  std::vector<Prune> prune;
  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
  bool operator==(const Control&) const = default;
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> publish;
  std::optional<Control> control;
  bool empty() const { return subscriptions.empty() && publish.empty() && (!control || control->empty()); }
  bool operator==(const Rpc&) const = default;
};

base::Bytes encode(const Rpc& rpc);
base::Bytes encode_prefixed(const Rpc& rpc);
base::Result<Rpc, Errc> decode(base::BytesView rpc);

// The bytes a signature covers.
base::Bytes signing_bytes(const Message& m);
// Fills from, seqno (8 bytes big-endian), signature; key stays empty since an
// Ed25519 peer id carries its key.
void sign(Message& m, const Ed25519KeyPair& key, std::uint64_t seqno);
// Strict validation: author, 8-byte seqno, signature by the author's key.
// Returns the author.
base::Result<PeerId, Errc> validate_strict(const Message& m);

// The sequence number as an integer (big-endian bytes; nullopt unless 8 bytes).
std::optional<std::uint64_t> seqno_value(const Message& m);

}  // namespace p2p::gossipsub
