#pragma once
// The requests other threads send to the node thread, in the order the
// event loop dispatches on. A request with an answer carries the sending end
// of a one-shot reply channel; the event loop sends exactly one reply or
// drops the sender (which wakes the caller with "swarm dropped reply channel").
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "network/src/handle/oneshot.hpp"
#include "network/src/handle/types.hpp"
#include "p2p/core/peer_id.hpp"
#include "protocol/src/peer_record.hpp"

namespace network {

// Replies that may fail carry the node's error text.
using UnitResult = base::Result<void, std::string>;
using TextResult = base::Result<std::string, std::string>;
using BytesResult = base::Result<base::Bytes, std::string>;
using CandidatesResult = base::Result<std::vector<ProviderCandidate>, std::string>;
struct Ack {};

template <typename T>
using Reply = OneShotSender<T>;

namespace cmd {
struct Announce { protocol::PeerRecord record; Reply<UnitResult> reply; };
struct DiscoverProviders { std::string model_id; Reply<CandidatesResult> reply; };
struct WithdrawModel { std::string model_id; Reply<UnitResult> reply; };
struct ForgetDiscovery { std::string model_id; Reply<Ack> reply; };
struct QueryRegistry { std::string model_id; Reply<CandidatesResult> reply; };
struct NodeInfo { Reply<NatInfo> reply; };
struct NetworkStatus { Reply<NetworkStatusRecord> reply; };
struct ListNetworkModels { Reply<std::vector<std::string>> reply; };
struct ListServedModels { Reply<std::vector<ServedModel>> reply; };
struct CachedPeerRecord { std::string peer_id; Reply<TextResult> reply; };
// `deadline`: when the caller stops waiting; the node may forget the request then.
struct ProxyForward {
  std::string peer_id;
  base::Bytes payload;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Reply<BytesResult> reply;
};
struct ProxyForwardNoWait { std::string peer_id; base::Bytes payload; };
struct ProxyDial { std::string target; Reply<TextResult> reply; };
struct ProxyRespond { std::string request_id; base::Bytes payload; };
struct PeerConnected { std::string peer_id; Reply<bool> reply; };
struct ConnectionCounters { Reply<ConnectionCountersValue> reply; };
struct PathStatsQuery { Reply<PathStatsValue> reply; };
struct Publish { std::string payload; Reply<UnitResult> reply; };
struct HolePunchDial { std::string peer_id; Reply<UnitResult> reply; };
struct AddAddress { std::string peer_id; std::string multiaddr; Reply<UnitResult> reply; };
struct PopQueuedEvent { Reply<std::optional<GossipQueueEntry>> reply; };
struct OpenTunnel { std::string target; Reply<TextResult> reply; };
struct CloseTunnel { std::string tunnel_id; };
struct PopQueuedItemA { Reply<std::optional<std::string>> reply; };
struct PopQueuedItemB { Reply<std::optional<std::string>> reply; };
struct DialAddress { std::string multiaddr; Reply<UnitResult> reply; };
struct PeerQuery { std::string peer_id; Reply<std::optional<PeerPathInfo>> reply; };
struct Repunch { p2p::PeerId peer; };
struct Shutdown { Reply<Ack> reply; };
}  // namespace cmd

using SwarmCommand =
    std::variant<cmd::Announce, cmd::DiscoverProviders, cmd::WithdrawModel, cmd::ForgetDiscovery,
                 cmd::QueryRegistry, cmd::NodeInfo, cmd::NetworkStatus, cmd::ListNetworkModels,
                 cmd::CachedPeerRecord, cmd::ProxyForward, cmd::ProxyForwardNoWait, cmd::ProxyDial,
                 cmd::ProxyRespond, cmd::PeerConnected, cmd::ConnectionCounters, cmd::PathStatsQuery,
                 cmd::Publish, cmd::HolePunchDial, cmd::AddAddress, cmd::PopQueuedEvent, cmd::OpenTunnel,
                 cmd::CloseTunnel, cmd::PopQueuedItemA, cmd::PopQueuedItemB, cmd::DialAddress,
                 cmd::PeerQuery, cmd::Repunch, cmd::Shutdown, cmd::ListServedModels>;
static_assert(std::variant_size_v<SwarmCommand> == 29);

inline constexpr std::size_t kCommandChannelCapacity = 256;

}  // namespace network
