/*
 * Merges a node's addresses without repeats, and queues a behaviour's commands so that lost events
 * are reported at the point where they were lost.
 */
#include "p2p/swarm/behaviour.hpp"

#include <algorithm>

namespace p2p::swarm {

std::vector<Multiaddr> Context::advertised_addresses() const {
  auto out = listen_addresses();
  for (auto& a : external_addresses())
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  return out;
}

void Outbox::push_back(ToSwarm c) {
  const bool event = std::holds_alternative<to_swarm::GenerateEvent>(c);
  if (event && events_ >= max_events_) {
    ++pending_drops_;
    return;
  }
  events_ += event;
  // The next accepted command takes over the count: after 3 drops, take() returns ReportDropped
  // with 3, then this command on the following call.
  q_.push_back(Entry{std::move(c), std::exchange(pending_drops_, 0)});
}

std::optional<ToSwarm> Outbox::take() {
  if (q_.empty()) {
    if (pending_drops_ == 0) return std::nullopt;
    return to_swarm::ReportDropped{std::exchange(pending_drops_, 0), {}};
  }
  if (q_.front().dropped_before > 0) return to_swarm::ReportDropped{std::exchange(q_.front().dropped_before, 0), {}};
  ToSwarm c = std::move(q_.front().command);
  q_.pop_front();
  events_ -= std::holds_alternative<to_swarm::GenerateEvent>(c);
  return c;
}

}  // namespace p2p::swarm
