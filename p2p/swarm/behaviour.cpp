#include "p2p/swarm/behaviour.hpp"

#include <algorithm>

namespace p2p::swarm {

ComposedBehaviour::ComposedBehaviour(std::vector<std::unique_ptr<Behaviour>> children)
    : children_(std::move(children)) {}

void ComposedBehaviour::attach(Context& cx) {
  Behaviour::attach(cx);
  for (auto& c : children_) c->attach(cx);
}

std::vector<std::string> ComposedBehaviour::inbound_protocols() const {
  std::vector<std::string> out;
  for (const auto& c : children_)
    for (auto& p : c->inbound_protocols())
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

void ComposedBehaviour::on_swarm_event(const FromSwarm& e) {
  for (auto& c : children_) c->on_swarm_event(e);
}

void ComposedBehaviour::on_inbound_stream(const ConnectionInfo& conn, const std::string& p, std::shared_ptr<Stream> s) {
  for (auto& c : children_) {
    auto ps = c->inbound_protocols();
    if (std::find(ps.begin(), ps.end(), p) != ps.end()) return c->on_inbound_stream(conn, p, std::move(s));
  }
  s->reset();
}

void ComposedBehaviour::on_outbound_stream(std::uint64_t token, const ConnectionInfo& conn, const std::string& p,
                                           std::shared_ptr<Stream> s) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return s->reset();
  auto [child, t] = it->second;
  tokens_.erase(it);
  children_[child]->on_outbound_stream(t, conn, p, std::move(s));
}

void ComposedBehaviour::on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const std::string& error) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return;
  auto [child, t] = it->second;
  tokens_.erase(it);
  children_[child]->on_outbound_stream_failed(t, peer, error);
}

std::vector<Multiaddr> ComposedBehaviour::addresses_of_peer(const PeerId& p) {
  std::vector<Multiaddr> out;
  for (auto& c : children_)
    for (auto& a : c->addresses_of_peer(p))
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::optional<ToSwarm> ComposedBehaviour::poll() {
  // Children in field order; each drained before the next is asked.
  for (std::size_t i = 0; i < children_.size(); ++i) {
    auto cmd = children_[i]->poll();
    if (!cmd) continue;
    if (auto* g = std::get_if<to_swarm::GenerateEvent>(&*cmd))
      return to_swarm::GenerateEvent{ComposedEvent{i, children_[i]->name(), std::move(g->event)}};
    if (auto* o = std::get_if<to_swarm::OpenStream>(&*cmd)) {
      std::uint64_t ours = next_token_++;
      tokens_[ours] = {i, o->token};
      o->token = ours;
    }
    return cmd;
  }
  return std::nullopt;
}

}  // namespace p2p::swarm
