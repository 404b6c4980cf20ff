#pragma once
// The node's own protocol names and the settings that go with them: the
// stack in p2p/ defaults to the libp2p names, the node passes these in when it
// composes its swarm. Constants and value builders; thread-safe.
#include <chrono>
#include <string_view>

#include "p2p/reqresp/core.hpp"

namespace network::swarm {

inline constexpr std::string_view kKadProtocol = "/velthorne/kad/1.0.0";
inline constexpr std::string_view kProxyProtocol = "/velthorne/tensor/1.0.0";
inline constexpr std::string_view kRegistryProtocol = "/velthorne/registry/1.0.0";
inline constexpr std::string_view kEventsTopic = "velthorne/swarm/v1/events";
// Identify: the protocol version peers check, and our agent text (nobody reads it).
inline constexpr std::string_view kIdentifyProtocolVersion = "velthorne/0.1.0";
inline constexpr std::string_view kAgentVersion = "velthorne-p2p/0.1.0";
// Shown in a router's port-mapping table.
inline constexpr std::string_view kUpnpDescription = "velthorne";

// The proxy protocol: both directions, 120 s per exchange, 100 streams per connection.
inline p2p::reqresp::Settings proxy_settings() {
  return {{{std::string(kProxyProtocol), p2p::reqresp::ProtocolSupport::kFull}}, std::chrono::seconds(120), 100};
}
// The registry protocol: outbound only, so a peer's registry stream fails negotiation.
inline p2p::reqresp::Settings registry_settings() {
  return {{{std::string(kRegistryProtocol), p2p::reqresp::ProtocolSupport::kOutbound}}, std::chrono::seconds(10), 100};
}

}  // namespace network::swarm
