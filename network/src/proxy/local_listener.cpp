/*
 * Refuses each dial command at once, logging the target and replying with a fixed error text.
 */
#include "network/src/proxy/local_listener.hpp"

#include "base/log.hpp"

namespace network {

void proxy_local_listener(std::string target, Reply<TextResult> reply) {
  base::logger("velthorne_network::proxy")->info("{} target={}", kProxyDialUnsupported, target);
  reply.send(base::err(std::string(kProxyDialUnsupported)));
}

}  // namespace network
