/*
 * Makes a list of borrowed child behaviours act as one. Calls from the swarm fan out to the
 * children or go to a single one, and poll() brings their commands back up. Stream tokens tie the
 * two directions together: poll() swaps a child's token for one of its own and records the pair in
 * tokens_, and the outbound callbacks use that record to find the child again. A child's index
 * must therefore stay the same while its requests are open.
 */
#include "p2p/swarm/composed.hpp"

#include "base/log.hpp"

namespace p2p::swarm {
namespace detail {

void Composition::attach(Context& cx) {
  Behaviour::attach(cx);
  for (auto* c : children_)
    if (c) c->attach(cx);
}

std::vector<std::string> Composition::inbound_protocols() const {
  std::vector<std::string> out;
  for (const auto* c : children_)
    if (c)
      for (auto& p : c->inbound_protocols())
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

bool Composition::handles_inbound(std::string_view protocol) const {
  return std::any_of(children_.begin(), children_.end(), [&](const Behaviour* c) { return c && c->handles_inbound(protocol); });
}

void Composition::on_swarm_event(const FromSwarm& e) {
  for (auto* c : children_)
    if (c) c->on_swarm_event(e);
}

void Composition::on_inbound_stream(const ConnectionInfo& conn, const std::string& p, std::shared_ptr<Stream> s) {
  for (auto* c : children_) {
    if (c && c->handles_inbound(p)) return c->on_inbound_stream(conn, p, std::move(s));
  }
  // No child serves `p`, so nobody would own the stream; resetting it ends it for the remote side
  // too.
  s->reset();
}

void Composition::on_outbound_stream(std::uint64_t token, const ConnectionInfo& conn, const std::string& p,
                                     std::shared_ptr<Stream> s) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return s->reset();
  // Copied out before the erase, which would invalidate a reference into the map. Erasing before
  // the call lets a token be answered once.
  auto [child, t] = it->second;
  tokens_.erase(it);
  children_[child]->on_outbound_stream(t, conn, p, std::move(s));
}

void Composition::on_outbound_stream_failed(std::uint64_t token, const PeerId& peer, const swarm::Error& error) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return;
  auto [child, t] = it->second;
  tokens_.erase(it);
  children_[child]->on_outbound_stream_failed(t, peer, error);
}

std::vector<Multiaddr> Composition::addresses_of_peer(const PeerId& p) {
  std::vector<Multiaddr> out;
  for (auto* c : children_)
    if (c)
      for (auto& a : c->addresses_of_peer(p))
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::optional<ToSwarm> Composition::poll() {
  // Round-robin from the child after the one that last produced: the swarm
  // drains us one command at a time, so always starting at child 0 would let
  // a busy early child (gossip, Kademlia) hold back every later one.
  const std::size_t n = children_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (next_poll_ + k) % n;
    if (!children_[i]) continue;
    auto cmd = children_[i]->poll();
    if (!cmd) continue;
    // With three children, a command from child 1 sets this to 2, and the next call asks 2, 0, 1.
    next_poll_ = (i + 1) % n;
    if (auto* g = std::get_if<to_swarm::GenerateEvent>(&*cmd)) {
      std::any tagged = wrap_event(i, std::move(g->event));
      if (!tagged.has_value()) {
        base::logger("p2p.swarm")->error("{}: event of an undeclared type dropped", children_[i]->name());
        continue;
      }
      return to_swarm::GenerateEvent{std::move(tagged)};
    }
    if (auto* d = std::get_if<to_swarm::ReportDropped>(&*cmd); d && d->source.empty())
      d->source = std::string(children_[i]->name());
    if (auto* o = std::get_if<to_swarm::OpenStream>(&*cmd)) {
      // Children number their requests independently: two may both use token 1, and the swarm then
      // sees, say, 1 and 2.
      std::uint64_t ours = next_token_++;
      tokens_[ours] = {i, o->token};
      o->token = ours;
    }
    return cmd;
  }
  return std::nullopt;
}

}  // namespace detail

ComposedBehaviour::ComposedBehaviour(std::vector<std::unique_ptr<Behaviour>> children) {
  // Nulls go before indices are given out: {A, null, B} makes B child 1.
  for (auto& c : children)
    if (c) owned_.push_back(std::move(c));
  std::vector<Behaviour*> ptrs;
  for (auto& c : owned_) ptrs.push_back(c.get());
  set_children(std::move(ptrs));
}

// `child` lets ComposedEvent::from() tell two children of one type apart.
std::any ComposedBehaviour::wrap_event(std::size_t i, std::any event) {
  return ComposedEvent{i, owned_[i]->name(), owned_[i].get(), std::move(event)};
}

}  // namespace p2p::swarm
