#pragma once
// The event loop's logger. Messages are a fixed text followed by its fields
// as `name=value`.
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "p2p/core/multiaddr.hpp"

namespace network::event_loop {

inline spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> l = base::logger("network.event_loop");
  return *l;
}

inline std::string addrs_text(const std::vector<p2p::Multiaddr>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += v[i].to_string();
  }
  return s + "]";
}

}  // namespace network::event_loop
