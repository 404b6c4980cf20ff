#pragma once
// Wires a ConsumerRig to a LoopRig as the two nodes would: every forward of
// the consumer to the provider's peer id lands on the provider loop's queue,
// the consumer's peer id as the authenticated sender, and the provider's
// reply goes back as the forward's answer. Any number of exchanges may be in
// flight at once; one the provider never answers ends at the consumer's
// deadline.
#include <string>

#include "agent/tests/fakes/consumer_rig.hpp"
#include "agent/tests/fakes/provider_rig.hpp"

namespace fakes {

inline void bridge(ConsumerRig& consumer, LoopRig& provider) {
  const std::string sender = consumer.state->node.libp2p_peer_id;
  RecordingNode* node = &provider.node;
  consumer.net.peer_async(provider.own(), [node, sender](base::Bytes payload, std::function<void(Action)> answer) {
    node->push_then(sender, std::move(payload), [answer](base::Bytes reply) { answer(Reply{std::move(reply)}); });
  });
}

// The provider as a discovered candidate of model `model`.
inline network::ProviderCandidate candidate_of(const LoopRig& provider, std::string model = "m") {
  network::ProviderCandidate c;
  c.peer_id = provider.provider_id->velthorne_peer_id;
  c.libp2p_peer_id = provider.own();
  c.public_key = provider.provider_id->public_key_hex();
  c.model_id = std::move(model);
  return c;
}

}  // namespace fakes
