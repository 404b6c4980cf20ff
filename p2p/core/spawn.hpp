#pragma once
// Member coroutines of a behaviour, the swarm or a transport read their owner
// as soon as they start, and co_spawn only posts the start: by then the owner
// may be gone. The task's frame is lazy, so wrapping it in this check keeps
// every line of its body from running after the owner's destructor.
#include <memory>
#include <utility>

#include "base/asio.hpp"

namespace p2p {

inline boost::asio::awaitable<void> while_alive(std::shared_ptr<bool> alive, boost::asio::awaitable<void> task) {
  if (*alive) co_await std::move(task);
}

}  // namespace p2p
