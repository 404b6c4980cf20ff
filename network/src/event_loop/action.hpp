#pragma once
// What the event loop asks of the swarm, as values, and the swarm as the
// loop sees it: a port that carries out one action at once (reporting
// whether the swarm took it, and the id of what it started) and answers a
// few questions about its current state. The driver implements the port
// over the node's swarm; tests implement it with a recorder. The port only
// carries out and reports: which connections are live, which relay
// listeners stay, which addresses become external and which peers test our
// reachability are the loop's decisions, made from the swarm's events.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "network/src/event_loop/state.hpp"
#include "network/src/routing_cache/routing_cache.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/peer_id.hpp"
#include "protocol/src/peer_record.hpp"

namespace network::event_loop {

using RoutingEntry = routing_cache::RoutingContact;

enum class DialCondition : std::uint8_t {
  kAlways,                    // even when connected or being dialled
  kNotConnected,              // only when no connection is established
  kDisconnectedAndNotDialing, // the stack's default
};

enum class KadMode : std::uint8_t { kClient, kServer };

namespace act {
// `peer` absent: an address dial (the swarm reads the peer from a trailing
// /p2p/ component). `extend_addrs`: the behaviours may add addresses they
// know for the peer.
struct Dial {
  std::optional<p2p::PeerId> peer;
  std::vector<p2p::Multiaddr> addrs;
  DialCondition condition = DialCondition::kDisconnectedAndNotDialing;
  bool extend_addrs = true;
  bool operator==(const Dial&) const = default;
};
// Outcome id: the listener id.
struct Listen { p2p::Multiaddr addr; bool operator==(const Listen&) const = default; };
// Closes a listener; refused when the swarm has no such listener. Its
// address and closing events may still follow.
struct RemoveListener { ListenerId listener = 0; bool operator==(const RemoveListener&) const = default; };
struct AddExternalAddr { p2p::Multiaddr addr; bool operator==(const AddExternalAddr&) const = default; };
struct RemoveExternalAddr { p2p::Multiaddr addr; bool operator==(const RemoveExternalAddr&) const = default; };
// An address a peer (`observer`) says it sees us at: worth a reachability
// test while it still does, not trusted.
struct AddExternalCandidate {
  p2p::Multiaddr addr;
  std::optional<p2p::PeerId> observer = std::nullopt;
  bool operator==(const AddExternalCandidate&) const = default;
};
struct CloseConnection { ConnectionId conn = 0; bool operator==(const CloseConnection&) const = default; };
// A peer that may test our addresses' reachability (an AutoNAT v2 server), or no longer.
struct AddAutonatServer { p2p::PeerId peer; bool operator==(const AddAutonatServer&) const = default; };
struct RemoveAutonatServer { p2p::PeerId peer; bool operator==(const RemoveAutonatServer&) const = default; };
struct KadBootstrap { bool operator==(const KadBootstrap&) const = default; };
// Outcome detail: the routing table's verdict ("inserted", "updated", ...).
struct KadAddAddress { p2p::PeerId peer; p2p::Multiaddr addr; bool operator==(const KadAddAddress&) const = default; };
struct KadRemovePeer { p2p::PeerId peer; bool operator==(const KadRemovePeer&) const = default; };
// Turns automatic mode selection off.
struct KadSetMode { KadMode mode = KadMode::kClient; bool operator==(const KadSetMode&) const = default; };
// Outcome id: the query id.
struct KadGetProviders { base::Bytes key; bool operator==(const KadGetProviders&) const = default; };
struct Publish { std::string topic; base::Bytes data; bool operator==(const Publish&) const = default; };
// Outcome id: the outbound request id.
struct SendRegistryQuery { p2p::PeerId peer; std::string model_id; bool operator==(const SendRegistryQuery&) const = default; };
struct SendProxyRequest { p2p::PeerId peer; base::Bytes payload; bool operator==(const SendProxyRequest&) const = default; };
// Refused when the exchange is gone (the requester left, or it timed out).
struct SendProxyResponse { ResponseChannelId channel = 0; base::Bytes payload; bool operator==(const SendProxyResponse&) const = default; };
struct SendRegistryReply {
  ResponseChannelId channel = 0;
  std::vector<protocol::PeerRecord> records;
  bool operator==(const SendRegistryReply&) const = default;
};
// Stored locally first (refused with the store's text), then replicated;
// expires `ttl` after now. Outcome id: the query id.
struct KadPutRecord {
  base::Bytes key;
  base::Bytes value;
  std::chrono::seconds ttl{300};
  bool operator==(const KadPutRecord&) const = default;
};
// Outcome id: the query id; refused with the store's text.
struct KadStartProviding { base::Bytes key; bool operator==(const KadStartProviding&) const = default; };
// Outcome id: the query id.
struct KadGetRecord { base::Bytes key; bool operator==(const KadGetRecord&) const = default; };
// Into the local store only (a record another peer asked us to keep, once checked).
struct KadStoreRecord {
  base::Bytes key;
  base::Bytes value;
  bool operator==(const KadStoreRecord&) const = default;
};
// The own record and provider entry leave the local store (not republished).
struct KadForgetOwn {
  base::Bytes record_key;
  base::Bytes provider_key;
  bool operator==(const KadForgetOwn&) const = default;
};
struct KadStoreProvider {
  base::Bytes key;
  p2p::PeerId provider;
  std::vector<p2p::Multiaddr> addrs;
  bool operator==(const KadStoreProvider&) const = default;
};
// Off the loop thread; the result comes back as an OffThreadResult.
struct LoadRoutingCache { std::filesystem::path path; bool operator==(const LoadRoutingCache&) const = default; };
struct SaveRoutingCache {
  std::filesystem::path path;
  std::vector<RoutingEntry> entries;
  bool operator==(const SaveRoutingCache&) const = default;
};
struct ProbeIpv6 { bool rebootstrap = false; bool operator==(const ProbeIpv6&) const = default; };
struct StartPcp { PcpSettings settings; };
}  // namespace act

using Action = std::variant<act::Dial, act::Listen, act::RemoveListener, act::AddExternalAddr,
                            act::RemoveExternalAddr, act::AddExternalCandidate, act::CloseConnection,
                            act::AddAutonatServer, act::RemoveAutonatServer, act::KadBootstrap, act::KadAddAddress,
                            act::KadRemovePeer, act::KadSetMode, act::KadGetProviders, act::Publish,
                            act::SendRegistryQuery, act::SendProxyRequest, act::SendProxyResponse,
                            act::SendRegistryReply, act::KadPutRecord, act::KadStartProviding,
                            act::KadGetRecord, act::KadStoreRecord, act::KadStoreProvider, act::KadForgetOwn, act::LoadRoutingCache,
                            act::SaveRoutingCache, act::ProbeIpv6, act::StartPcp>;

struct Outcome {
  std::optional<std::string> error;  // refused at once: the swarm's text
  std::uint64_t id = 0;              // the query or request the action started
  std::string detail;                // e.g. the routing table's verdict
  bool ok() const { return !error.has_value(); }
  static Outcome refused(std::string e) { return Outcome{std::move(e), 0, {}}; }
};

class SwarmPort {
 public:
  virtual ~SwarmPort() = default;
  virtual Outcome execute(Action a) = 0;

  virtual p2p::PeerId local_peer() const = 0;
  virtual std::vector<p2p::Multiaddr> listen_addrs() const = 0;
  virtual std::vector<p2p::Multiaddr> external_addrs() const = 0;
  // The Kademlia routing table, bucket by bucket (due pending entries applied first).
  virtual std::vector<RoutingEntry> routing_entries() = 0;
  virtual std::size_t routing_peer_count() = 0;
  // The value the local record store holds under `key` (none when absent or expired).
  virtual std::optional<base::Bytes> local_record(const base::Bytes&) { return std::nullopt; }
};

}  // namespace network::event_loop
