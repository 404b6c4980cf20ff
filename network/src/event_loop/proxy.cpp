// The proxy channel on the loop: forwards to peers (at once when connected,
// after a relay dial otherwise, locally to the own provider), inbound
// requests handed to the provider through the shared queue under a per-peer
// cap, its answers sent back, and the failure streak that evicts a path
// that keeps failing.
#include <algorithm>

#include "network/src/event_loop/core.hpp"
#include "network/src/event_loop/log.hpp"
#include "network/src/event_loop/records.hpp"
#include "network/src/proxy/budget.hpp"
#include "network/src/proxy/local_listener.hpp"

namespace network::event_loop {
namespace {

constexpr std::size_t kPendingRelayForwardsCap = 512;
constexpr std::uint32_t kRelayRedialTries = 3;
constexpr std::size_t kInflightPerPeerCap = 256;
constexpr std::uint32_t kZombieThreshold = 2;

std::optional<std::uint8_t> first_byte(const base::Bytes& b) {
  if (b.empty()) return std::nullopt;
  return b.front();
}

}  // namespace

std::optional<std::string> EventLoopCore::relay_dial(const p2p::PeerId& target) {
  auto addrs = relay_circuit_addrs(relays_, target, st_.ipv6_capable);
  if (addrs.empty()) return std::string("no relay address to dial");
  // The addresses the routing table knows for the target (its DHT answers,
  // identify, mDNS) are tried beside the circuits: a direct path, where
  // there is one, needs no relay and no circuit slot at it.
  auto o = run(act::Dial{target, std::move(addrs), DialCondition::kNotConnected, true});
  return o.error;
}

// The target's reservation may not be in place yet (a provider reserves a
// few seconds after it starts and announces at once) or the relay may be
// restarting: a failed circuit dial is tried again after 1, 2 and 4 s. When
// those fail too, the forwards waiting on it learn so now, not at the sweep.
void EventLoopCore::on_dial_failed(const p2p::PeerId& peer, const Now& now) {
  const bool waiting = std::any_of(st_.pending_relay_forwards.begin(), st_.pending_relay_forwards.end(),
                                   [&](const auto& f) { return f.target == peer; });
  if (!waiting || is_connected(peer)) {
    relay_redials_.erase(peer);
    return;
  }
  auto& r = relay_redials_[peer];
  if (r.due) return;  // a retry is already scheduled
  if (r.tries >= kRelayRedialTries) {
    relay_redials_.erase(peer);
    fail_waiting_forwards(peer, "relay dials kept failing");
    return;
  }
  const auto wait = std::chrono::seconds(1u << r.tries);
  ++r.tries;
  r.due = now.mono + wait;
  log().info("proxy_forward: relay dial failed, trying again peer_id={} try={} in_secs={}", peer.to_string(), r.tries,
             wait.count());
}

void EventLoopCore::relay_redials_due(const Now& now) {
  // Forwards swept or answered meanwhile leave nothing to dial for.
  std::erase_if(relay_redials_, [&](const auto& kv) {
    return std::none_of(st_.pending_relay_forwards.begin(), st_.pending_relay_forwards.end(),
                        [&](const auto& f) { return f.target == kv.first; });
  });
  std::vector<p2p::PeerId> due;
  for (auto& [peer, r] : relay_redials_)
    if (r.due && *r.due <= now.mono) due.push_back(peer);
  for (const auto& peer : due) {
    relay_redials_[peer].due.reset();
    if (auto e = relay_dial(peer)) {
      relay_redials_.erase(peer);
      fail_waiting_forwards(peer, *e);
    }
  }
}

void EventLoopCore::fail_waiting_forwards(const p2p::PeerId& target, const std::string& error) {
  std::size_t failed = 0;
  std::erase_if(st_.pending_relay_forwards, [&](auto& f) {
    if (f.target != target) return false;
    if (f.reply.valid()) f.reply.send(base::err(std::string("proxy_forward: relay dial failed")));
    ++failed;
    return true;
  });
  if (failed) log().warn("proxy_forward: relay dial failed peer_id={} error={} forwards={}", target.to_string(), error, failed);
}

void EventLoopCore::queue_for_provider(InboundProxyRequest r) {
  std::vector<InboundProxyRequest> dropped;
  if (in_.proxy_queue) {
    dropped = in_.proxy_queue->push(std::move(r));
  } else {
    dropped.push_back(std::move(r));
  }
  // A dropped request is answered now, as the provider answers when it is
  // full, and its entry released: left in place it would count against its
  // sender's cap and keep the sender waiting until the sweep.
  for (auto& d : dropped) {
    const auto reply = proxy::overload_reply(first_byte(d.payload));
    if (auto it = st_.inbound_proxy_channels.find(d.request_id); it != st_.inbound_proxy_channels.end()) {
      run(act::SendProxyResponse{it->second.channel, reply});
      forget_inbound(it);
    } else if (auto lt = st_.local_proxy_replies.find(d.request_id); lt != st_.local_proxy_replies.end()) {
      lt->second.send(reply);
      st_.local_proxy_replies.erase(lt);
    }
    log().debug("shared_proxy_queue_overflow: answered overloaded request_id={} bytes={}", d.request_id,
                d.payload.size());
  }
}

base::Result<p2p::PeerId, p2p::Error> EventLoopCore::parse_target(const std::string& text) {
  if (auto it = parsed_targets_.find(text); it != parsed_targets_.end()) return it->second;
  auto pid = p2p::PeerId::parse(text);
  if (!pid) return pid;
  if (parsed_targets_.size() >= kPeerTextCache) parsed_targets_.clear();
  parsed_targets_.emplace(text, *pid);
  return pid;
}

const std::string& EventLoopCore::sender_text(const p2p::PeerId& peer) {
  if (auto it = sender_texts_.find(peer); it != sender_texts_.end()) return it->second;
  if (sender_texts_.size() >= kPeerTextCache) sender_texts_.clear();
  return sender_texts_.emplace(peer, peer.to_string()).first->second;
}

void EventLoopCore::cmd_proxy_forward(cmd::ProxyForward c, const Now& now) {
  auto pid = parse_target(c.peer_id);
  if (!pid) {
    c.reply.send(base::err("invalid peer_id: " + pid.error().to_string()));
    return;
  }
  // The caller stopped waiting while the command was queued: nothing is sent
  // for an answer nobody reads.
  if (c.deadline && now.mono >= *c.deadline) {
    log().debug("proxy_forward: deadline passed before dispatch — not sent peer_id={} bytes={}", c.peer_id,
                c.payload.size());
    return;
  }
  if (*pid == sw_.local_peer()) {
    log().info("proxy_forward: target is self — routing locally");
    const std::string id = "proxy-local-" + std::to_string(++st_.proxy_request_seq);
    // The reply waits first, so a request the queue cannot take is answered.
    st_.local_proxy_replies.insert_or_assign(id, std::move(c.reply));
    queue_for_provider(InboundProxyRequest{id, pid->to_string(), std::move(c.payload)});
    return;
  }
  if (is_connected(*pid)) {
    std::uint32_t direct = 0, relay = 0;
    if (auto it = st_.path_stats.find(*pid); it != st_.path_stats.end()) {
      direct = it->second.quic_direct_v4 + it->second.quic_direct_v6 + it->second.tcp_direct;
      relay = it->second.tcp_relay;
    }
    const char* path = direct > 0 ? (relay > 0 ? "ambiguous(direct+relay)" : "direct") : (relay > 0 ? "relay" : "unknown");
    auto streak = st_.proxy_failure_streaks.find(*pid);
    log().info("proxy_forward dispatch peer_id={} path={} direct_conns={} relay_conns={} failure_streak={} bytes={}",
               c.peer_id, path, direct, relay, streak == st_.proxy_failure_streaks.end() ? 0 : streak->second,
               c.payload.size());
    auto o = run(act::SendProxyRequest{*pid, std::move(c.payload)});
    if (!o.ok()) {
      c.reply.send(base::err("proxy outbound: " + *o.error));
      return;
    }
    st_.pending_proxy_replies[o.id] = std::move(c.reply);
    if (c.deadline) forward_deadlines_[o.id] = *c.deadline;
    return;
  }
  log().info("proxy_forward: peer not connected, dialing via relay peer_id={}", c.peer_id);
  if (st_.pending_relay_forwards.size() >= kPendingRelayForwardsCap) {
    log().warn("proxy_forward: pending_relay_forwards at cap — shedding peer_id={} cap={}", c.peer_id,
               kPendingRelayForwardsCap);
    c.reply.send(base::err(std::string("proxy_forward: relay queue full")));
    return;
  }
  if (auto e = relay_dial(*pid)) {
    log().warn("proxy_forward: relay dial failed peer_id={} error={}", c.peer_id, *e);
    c.reply.send(base::err(std::string("proxy_forward: relay dial failed")));
    return;
  }
  st_.pending_relay_forwards.push_back(
      PendingRelayForward{std::move(c.payload), *pid, std::move(c.reply), now.mono, c.deadline});
}

void EventLoopCore::cmd_proxy_forward_no_wait(cmd::ProxyForwardNoWait c, const Now& now) {
  auto pid = parse_target(c.peer_id);
  if (!pid) {
    log().warn("proxy_forward_no_wait: invalid peer_id: {}", pid.error().to_string());
    return;
  }
  if (*pid == sw_.local_peer()) {
    log().debug("proxy_forward_no_wait: target is self — routing locally (no reply)");
    queue_for_provider(
        InboundProxyRequest{"proxy-local-" + std::to_string(++st_.proxy_request_seq), pid->to_string(), std::move(c.payload)});
    return;
  }
  if (is_connected(*pid)) {
    auto it = st_.path_stats.find(*pid);
    const char* transport = it == st_.path_stats.end() ? "unknown" : it->second.has_direct() ? "direct" : "relay";
    log().debug("proxy_forward_no_wait via request_response peer_id={} transport={} bytes={}", c.peer_id, transport,
                c.payload.size());
    run(act::SendProxyRequest{*pid, std::move(c.payload)});
    return;
  }
  log().info("proxy_forward_no_wait: peer not connected, dialing via relay peer_id={}", c.peer_id);
  if (st_.pending_relay_forwards.size() >= kPendingRelayForwardsCap) {
    log().warn("proxy_forward_no_wait: pending_relay_forwards at cap — dropping peer_id={} cap={}", c.peer_id,
               kPendingRelayForwardsCap);
    return;
  }
  if (auto e = relay_dial(*pid)) {
    log().warn("proxy_forward_no_wait: relay dial failed — data dropped peer_id={} error={}", c.peer_id, *e);
    return;
  }
  st_.pending_relay_forwards.push_back(PendingRelayForward{std::move(c.payload), *pid, {}, now.mono});
}

void EventLoopCore::cmd_proxy_dial(cmd::ProxyDial c) {
  auto pid = p2p::PeerId::parse(c.target);
  if (!pid) {
    c.reply.send(base::err("invalid peer_id: " + pid.error().to_string()));
    return;
  }
  if (auto o = run(act::Dial{*pid, {}, DialCondition::kDisconnectedAndNotDialing, true}); !o.ok()) {
    log().warn("proxy dial failed target={} error={}", pid->to_string(), *o.error);
  }
  // No service stands behind a loopback address here: the dial is refused
  // rather than answered with a port nothing listens on.
  proxy_local_listener(pid->to_string(), std::move(c.reply));
}

void EventLoopCore::cmd_proxy_respond(cmd::ProxyRespond c) {
  if (auto it = st_.local_proxy_replies.find(c.request_id); it != st_.local_proxy_replies.end()) {
    auto reply = std::move(it->second);
    st_.local_proxy_replies.erase(it);
    reply.send(std::move(c.payload));
    return;
  }
  if (auto it = st_.inbound_proxy_channels.find(c.request_id); it != st_.inbound_proxy_channels.end()) {
    const auto channel = it->second.channel;
    forget_inbound(it);
    const std::size_t n = c.payload.size();
    // The id and size say which answer was lost; the bytes themselves (up
    // to a whole inference output) do not belong in the log.
    if (auto o = run(act::SendProxyResponse{channel, std::move(c.payload)}); !o.ok()) {
      log().warn("proxy respond failed: {} request_id={} bytes={}", *o.error, c.request_id, n);
    }
    return;
  }
  log().warn("proxy respond: unknown request_id={}", c.request_id);
}

void EventLoopCore::forget_inbound(std::map<std::string, InboundProxyChannel>::iterator it) {
  if (auto n = st_.inbound_inflight.find(it->second.peer); n != st_.inbound_inflight.end()) {
    if (--n->second == 0) st_.inbound_inflight.erase(n);
  }
  st_.inbound_proxy_channels.erase(it);
}

void EventLoopCore::on_proxy_inbound(in::ProxyInbound e, const Now& now) {
  const auto counted = st_.inbound_inflight.find(e.peer);
  const std::size_t inflight = counted == st_.inbound_inflight.end() ? 0 : counted->second;
  if (inflight >= kInflightPerPeerCap) {
    log().warn("per-peer inflight cap exceeded — shedding proxy request peer={} inflight={} cap={}", e.peer.to_string(),
               inflight, kInflightPerPeerCap);
    // Answered at once with the provider's own overload reply, so the sender
    // learns now instead of at its time-out.
    run(act::SendProxyResponse{e.channel, proxy::overload_reply(first_byte(e.payload))});
    return;
  }
  const std::string id = "proxy-" + std::to_string(++st_.proxy_request_seq);
  std::string peer = sender_text(e.peer);
  log().trace("proxy request queued for the agent peer={} id={} bytes={}", peer, id, e.payload.size());
  // (Ids are never reused: the entry is new.)
  st_.inbound_proxy_channels.insert_or_assign(id, InboundProxyChannel{now.mono, e.channel, e.peer});
  ++st_.inbound_inflight[e.peer];
  queue_for_provider(InboundProxyRequest{id, std::move(peer), std::move(e.payload)});
}

void EventLoopCore::on_proxy_response(in::ProxyResponse e) {
  forward_deadlines_.erase(e.request);
  auto it = st_.pending_proxy_replies.find(e.request);
  if (it == st_.pending_proxy_replies.end()) return;
  auto reply = std::move(it->second);
  st_.pending_proxy_replies.erase(it);
  st_.proxy_failure_streaks.erase(e.peer);
  reply.send(std::move(e.payload));
}

void EventLoopCore::on_proxy_outbound_failure(const in::ProxyOutboundFailure& e) {
  const auto pid = e.peer.to_string();
  log().warn("proxy outbound failure peer={} error={}", pid, e.failure);
  forward_deadlines_.erase(e.request);
  if (auto it = st_.pending_proxy_replies.find(e.request); it != st_.pending_proxy_replies.end()) {
    auto reply = std::move(it->second);
    st_.pending_proxy_replies.erase(it);
    reply.send(base::err("proxy outbound: " + e.failure));
  }
  if (e.unsupported) return;
  if (++st_.proxy_failure_streaks[e.peer] < kZombieThreshold) return;
  st_.proxy_failure_streaks.erase(e.peer);
  log().warn(
      "zombie_evict: consecutive proxy path failures — closing presumed-dead connections and redialing via relay "
      "peer={} threshold={}",
      pid, kZombieThreshold);
  close_all(e.peer);
  if (auto err = relay_dial(e.peer)) log().debug("zombie_evict: relay redial enqueue failed peer={} e={}", pid, *err);
}

void EventLoopCore::forget_abandoned_forwards(const Now& now) {
  auto past = [&](RequestId id) {
    auto d = forward_deadlines_.find(id);
    return d != forward_deadlines_.end() && now.mono >= d->second;
  };
  std::erase_if(st_.pending_proxy_replies, [&](const auto& kv) { return kv.second.receiver_gone() || past(kv.first); });
  std::erase_if(forward_deadlines_, [&](const auto& kv) { return !st_.pending_proxy_replies.contains(kv.first); });
  std::erase_if(st_.local_proxy_replies, [](const auto& kv) { return kv.second.receiver_gone(); });
  // A forward still waiting for its relay connection past its caller's
  // deadline is not sent when the connection comes.
  const auto expired = std::erase_if(st_.pending_relay_forwards,
                                     [&](const auto& f) { return f.deadline && now.mono >= *f.deadline; });
  if (expired) {
    log().debug("proxy_forward: relay forwards past their deadline dropped dropped={} remaining={}", expired,
                st_.pending_relay_forwards.size());
  }
}

}  // namespace network::event_loop
