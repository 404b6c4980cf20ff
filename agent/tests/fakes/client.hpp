#pragma once
// The HTTP client the adapter tests point at the fake servers: time-outs
// short enough that a stall shows within a test's time.
#include <chrono>

#include "agent/src/adapter/http.hpp"

namespace fakes {

inline agent::HttpClient test_client(std::chrono::milliseconds stream_timeout) {
  agent::HttpClientOptions o;
  o.connect_timeout = std::chrono::milliseconds(1000);
  o.get_timeout = o.post_timeout = std::chrono::milliseconds(2000);
  o.stream_timeout = stream_timeout;
  return agent::HttpClient(o);
}

}  // namespace fakes
