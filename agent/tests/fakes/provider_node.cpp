/*
 * Records what a provider does through a node handle and plays the remote peers that send it
 * requests. Commands reach serve() on the node's thread, which stores them under mu_ and wakes the
 * waiting test through cv_. Requests go the other way through push, push_then or exchange, and the
 * id made there ties a later ProxyRespond to its waiter. The helpers at the end build identities,
 * requests and payloads.
 */
#include "agent/tests/fakes/provider_node.hpp"

#include <atomic>
#include <stdexcept>

namespace fakes {

RecordingNode::RecordingNode(network::IdentityPtr identity) {
  node_ = std::make_unique<network::testing::FakeNode>([this](network::SwarmCommand c) { serve(std::move(c)); },
                                                       std::move(identity));
}

// Stops the node while the members that serve() uses still exist.
RecordingNode::~RecordingNode() { node_->stop(); }

void RecordingNode::serve(network::SwarmCommand c) {
  if (auto* a = std::get_if<network::cmd::Announce>(&c)) {
    AnnounceRule rule;
    {
      std::lock_guard<std::mutex> lock(mu_);
      rule = rule_;
    }
    // Called without the lock, so the rule may use this object's own methods.
    auto refusal = rule ? rule(a->record) : std::nullopt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Refused records are left out, so wait_announces counts accepted ones. Storing comes before
      // the reply, so an announcer that has its answer finds the record already in announces().
      if (!refusal) announces_.push_back(a->record);
    }
    cv_.notify_all();
    if (refusal) {
      a->reply.send(base::err(*refusal));
    } else {
      a->reply.send(network::UnitResult{});
    }
  } else if (auto* w = std::get_if<network::cmd::WithdrawModel>(&c)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      withdrawals_.push_back(w->model_id);
    }
    cv_.notify_all();
    w->reply.send(network::UnitResult{});
  } else if (auto* r = std::get_if<network::cmd::ProxyRespond>(&c)) {
    std::function<void(base::Bytes)> then;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = on_reply_.find(r->request_id); it != on_reply_.end()) {
        // The callback takes one reply; a second one for the same id goes to the table.
        then = std::move(it->second);
        on_reply_.erase(it);
      } else {
        replies_[r->request_id].push_back(std::move(r->payload));
      }
    }
    if (then) {
      // Runs with the lock released, so the callback may push the next request.
      then(std::move(r->payload));
    } else {
      cv_.notify_all();
    }
  }
}

void RecordingNode::on_announce(AnnounceRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  rule_ = std::move(rule);
}

std::vector<protocol::PeerRecord> RecordingNode::announces() const {
  std::lock_guard<std::mutex> lock(mu_);
  return announces_;
}

std::vector<std::string> RecordingNode::withdrawals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return withdrawals_;
}

bool RecordingNode::wait_announces(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return announces_.size() >= n; });
}

std::string RecordingNode::push(const std::string& sender, base::Bytes payload) {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = "proxy-" + std::to_string(next_id_++);
  }
  handle().proxy_queue->push(network::InboundProxyRequest{id, sender, std::move(payload)});
  return id;
}

std::string RecordingNode::push_then(const std::string& sender, base::Bytes payload,
                                     std::function<void(base::Bytes)> on_reply) {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = "proxy-" + std::to_string(next_id_++);
    // Registered before the push, or a fast reply would land in the table and the callback would
    // not run.
    on_reply_.emplace(id, std::move(on_reply));
  }
  handle().proxy_queue->push(network::InboundProxyRequest{id, sender, std::move(payload)});
  return id;
}

std::optional<base::Bytes> RecordingNode::wait_reply(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) > 0; })) return std::nullopt;
  // The reply stays in the table, so a second call returns the same one and replies_for still
  // counts it.
  return replies_[id].front();
}

std::size_t RecordingNode::replies_for(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = replies_.find(id);
  return it == replies_.end() ? 0 : it->second.size();
}

base::Bytes RecordingNode::exchange(const std::string& sender, base::Bytes payload, std::chrono::milliseconds timeout) {
  // An empty result means either a time-out or a reply with no bytes.
  return wait_reply(push(sender, std::move(payload)), timeout).value_or(base::Bytes{});
}

network::IdentityPtr make_identity(const std::string& dir) {
  // Counts across the process, so each call gets its own file name: identity-0.key, then
  // identity-1.key.
  static std::atomic<int> n{0};
  auto id = network::load_or_create_identity(dir + "/identity-" + std::to_string(n++) + ".key");
  if (!id) throw std::runtime_error(id.error().message);
  return *id;
}

agent::serve::ServeRequest serve_request(std::string reply_to, std::string model, std::uint8_t nonce_tag) {
  agent::serve::ServeRequest r;
  r.reply_to = std::move(reply_to);
  r.model_ref = std::move(model);
  agent::ChatMessage m;
  m.role = "user";
  m.content = "hello";
  r.messages = {m};
  // The tag fills the whole nonce, so two requests with the same tag share a nonce.
  r.nonce.fill(nonce_tag);
  return r;
}

base::Bytes serve_payload(std::uint8_t kind, const agent::serve::ServeRequest& r) {
  // The kind is byte 0 and the JSON starts at byte 1, with no length or separator.
  base::Bytes out{kind};
  const std::string json = agent::serve::serve_request_to_json(r);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

}  // namespace fakes
