#pragma once
// A stand-in node for provider tests: a real NodeHandle (FakeNode) whose
// announces are accepted (or refused by a rule the test sets), whose
// withdrawals and proxy replies are recorded, and onto whose shared proxy
// queue the test pushes inbound requests as a remote peer would.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/serve/serve_request.hpp"
#include "network/testing/fake_node.hpp"

namespace fakes {

class RecordingNode {
 public:
  using AnnounceRule = std::function<std::optional<std::string>(const protocol::PeerRecord&)>;

  explicit RecordingNode(network::IdentityPtr identity = nullptr);
  ~RecordingNode();

  const network::NodeHandle& handle() const { return node_->handle(); }
  const std::string& peer_id() const { return handle().libp2p_peer_id; }

  // nullopt accepts an announce; a text refuses it with that error.
  void on_announce(AnnounceRule rule);
  std::vector<protocol::PeerRecord> announces() const;
  std::vector<std::string> withdrawals() const;
  // Waits until at least `n` announces arrived in all.
  bool wait_announces(std::size_t n, std::chrono::milliseconds timeout);

  // Pushes one inbound request; returns its id ("proxy-{n}").
  std::string push(const std::string& sender, base::Bytes payload);
  // The first reply to `id`, waiting up to `timeout`.
  std::optional<base::Bytes> wait_reply(const std::string& id,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t replies_for(const std::string& id) const;
  // Pushes one inbound request whose first reply goes to `on_reply` (on the
  // node's thread) instead of the table; returns its id.
  std::string push_then(const std::string& sender, base::Bytes payload, std::function<void(base::Bytes)> on_reply);
  // Sends `payload` and waits for its reply (empty on time-out).
  base::Bytes exchange(const std::string& sender, base::Bytes payload,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void serve(network::SwarmCommand c);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  AnnounceRule rule_;
  std::vector<protocol::PeerRecord> announces_;
  std::vector<std::string> withdrawals_;
  std::map<std::string, std::vector<base::Bytes>> replies_;
  std::map<std::string, std::function<void(base::Bytes)>> on_reply_;
  std::uint64_t next_id_ = 0;
  std::unique_ptr<network::testing::FakeNode> node_;  // last: its thread calls serve()
};

// A serve nonce whose first four bytes are `n` (little-endian).
inline agent::serve::Nonce nonce_of(std::uint32_t n) {
  agent::serve::Nonce out{};
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// A node identity with a fresh key, in `dir`.
network::IdentityPtr make_identity(const std::string& dir);

// A request for `model` from `reply_to` with one user message.
agent::serve::ServeRequest serve_request(std::string reply_to, std::string model, std::uint8_t nonce_tag = 1);
// The kind byte, then the request's JSON.
base::Bytes serve_payload(std::uint8_t kind, const agent::serve::ServeRequest& r);

}  // namespace fakes
