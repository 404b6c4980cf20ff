#pragma once
// The blocking UPnP IGD calls the upnp behaviour makes, behind an interface so
// tests can stand in for a router. make_miniupnpc_gateway() is the real one
// (SSDP search, then SOAP on the IGD's WANIPConnection service). Every call
// blocks for up to a few seconds: call them on a worker thread, one at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace p2p::upnp {

enum class Protocol { kTcp, kUdp };
const char* to_string(Protocol p);  // "TCP", "UDP"

struct GatewayInfo {
  std::string lan_addr;     // our address on the link to the gateway
  std::string external_ip;  // the gateway's WAN address as it reports it (may be empty)
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  // Finds an Internet Gateway Device; the error says why none was found.
  virtual base::Result<GatewayInfo, base::Error> search() = 0;
  // external_port on the gateway → internal_client:internal_port, for `lease`
  // (0 = as long as the gateway keeps it).
  virtual base::Status<base::Error> add_mapping(Protocol p, std::uint16_t external_port, const std::string& internal_client,
                                                std::uint16_t internal_port, std::chrono::seconds lease,
                                                const std::string& description) = 0;
  virtual base::Status<base::Error> delete_mapping(Protocol p, std::uint16_t external_port) = 0;
};

std::unique_ptr<Gateway> make_miniupnpc_gateway(std::chrono::milliseconds search_timeout);

}  // namespace p2p::upnp
