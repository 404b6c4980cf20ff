// The node's request-response presets as the stack's core reads them.
#include <gtest/gtest.h>

#include "network/src/swarm/protocols.hpp"

namespace network::swarm {
namespace VELTHORNE_UNITY_ID {

TEST(NodeProtocols, RequestResponsePresets) {
  p2p::reqresp::Core proxy(proxy_settings()), registry(registry_settings());
  EXPECT_EQ(proxy.inbound_protocols(), std::vector<std::string>{"/velthorne/tensor/1.0.0"});
  EXPECT_EQ(proxy.outbound_protocols(), std::vector<std::string>{"/velthorne/tensor/1.0.0"});
  EXPECT_EQ(proxy.settings().request_timeout, std::chrono::seconds(120));
  EXPECT_TRUE(registry.inbound_protocols().empty());  // a peer's registry stream fails negotiation
  EXPECT_EQ(registry.outbound_protocols(), std::vector<std::string>{"/velthorne/registry/1.0.0"});
  EXPECT_EQ(registry.settings().request_timeout, std::chrono::seconds(10));
  EXPECT_EQ(registry.settings().max_concurrent_streams, 100u);
}

}  // namespace
}  // namespace network::swarm
