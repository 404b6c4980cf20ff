#pragma once
// A provider outcome from a coroutine: the reputation table is updated at
// once, its snapshot written to the store on the blocking pool.
#include <cstdint>
#include <string>

#include "agent/src/consumer/runtime.hpp"
#include "agent/src/consumer/state.hpp"
#include "base/asio.hpp"

namespace agent::consumer {

boost::asio::awaitable<void> record_outcome(ConsumerState& state, ConsumerRuntime& runtime, std::string peer_id,
                                            std::uint8_t code, std::uint64_t now_ms);

}  // namespace agent::consumer
